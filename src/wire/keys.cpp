/*
 * Creates shares and random values, turns link text into a share and back, and derives the keys
 * that depend on a share. DeriveKeys mixes the share's secret and an optional password into Auth
 * and Root; Root is then meant for DeriveSession with both nonces, while Proof and VerifyProof
 * work from an auth key. The functions keep no state between calls, so the caller carries each
 * result to the next step. Bad link text and a failing random source come back as errors; a
 * failure while expanding a key or normalising text goes to Fatal.
 */
#include "wire/keys.h"

#include <openssl/rand.h>
#include <utf8proc.h>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <cctype>
#include <cstdlib>

#include "base/encoding.h"
#include "crypto/crypto.h"
#include "wire/labels.h"
#include "wire/utf8.h"

namespace qf::wire {

namespace {

// Both sides must use the same count, since another value turns the same password into other Auth
// and Root keys.
constexpr int kPasswordRounds = 600000;

// Unlike crypto::RandomFill, hands a failing random source back to the caller.
Status randomFill(std::span<uint8_t> out) {
  if (RAND_bytes(out.data(), int(out.size())) != 1) return Fail("random source failed");
  return {};
}

// '=' is not in the set, so padded base64 text is refused.
bool isB64Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// ^[A-Za-z0-9_-]{n}$
bool matchesB64(std::string_view s, size_t n) {
  if (s.size() != n) return false;
  for (char c : s)
    if (!isB64Char(c)) return false;
  return true;
}

void append(Bytes& out, std::string_view s) { out.insert(out.end(), s.begin(), s.end()); }
void append(Bytes& out, ByteView b) { out.insert(out.end(), b.begin(), b.end()); }

// Keys expanded from one prk differ only through info, so each key needs its own label. The size
// is checked before the copy because k has room for exactly 32 bytes.
Key expand(const crypto::Digest& prk, std::string_view info) {
  Bytes out = crypto::HkdfExpand(prk, AsBytes(info), 32);
  if (out.size() != 32) Fatal(Format("hkdf expand: got %zu bytes", out.size()));
  Key k;
  std::copy(out.begin(), out.end(), k.begin());
  return k;
}

bool isUnicodeSpace(int32_t cp) {
  switch (cp) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::string_view trimSpace(std::string_view s) {
  size_t b = 0;
  while (b < s.size()) {
    utf8::Rune r = utf8::DecodeRune(s, b);
    if (r.cp < 0 || !isUnicodeSpace(r.cp)) break;
    b += r.len;
  }
  s.remove_prefix(b);
  while (!s.empty()) {
    // Steps back over at most three continuation bytes to the start of the last character, so
    // U+3000 (E3 80 80) is decoded from its E3.
    size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && utf8::IsContinuation(s[start])) --start;
    utf8::Rune r = utf8::DecodeRune(s, start);
    // The length test stops at a stray byte after a space: in "a", 20, 80 the scan lands on the
    // 20, whose one byte does not reach the end, so nothing is removed.
    if (r.cp < 0 || start + r.len != s.size() || !isUnicodeSpace(r.cp)) break;
    s.remove_suffix(r.len);
  }
  return s;
}

// Percent-encodes the bytes that RFC 3986 never allows but that pasted links carry (non-ASCII
// text, a stray brace, a second "#"), so that such a link fails the check of the part it sits
// in, as a lenient parser would report it, instead of not parsing at all. Control characters
// stay and make the text fail to parse.
std::string escapeLoose(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  bool fragment = false;
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    // '%' is not in the set, so escapes already in the link stay as they are. A byte such as C3
    // becomes "%C3".
    bool loose = c >= 0x80 || std::string_view(" \"<>\\^`{|}").find(ch) != std::string_view::npos || (c == '#' && fragment);
    if (c == '#') fragment = true;
    if (loose) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

// Composes one valid run. utf8proc_map allocates the result with malloc, hence the free after
// copying it.
std::string nfcRun(std::string_view run) {
  if (run.empty()) return {};
  utf8proc_uint8_t* out = nullptr;
  utf8proc_ssize_t n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(run.data()),
                                    utf8proc_ssize_t(run.size()), &out, utf8proc_option_t(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
  if (n < 0) {
    // The run was checked as valid UTF-8; only running out of memory gets here.
    Fatal(Format("nfc: %s", utf8proc_errmsg(n)));
  }
  std::string s(reinterpret_cast<const char*>(out), size_t(n));
  std::free(out);
  return s;
}

}  // namespace

std::string Share::IDString() const { return Base64URLEncode(ID); }
std::string Share::SecretString() const { return Base64URLEncode(Secret); }

// The secret goes after '#' because browsers do not send the fragment to the server.
std::string Share::Link(std::string_view host) const {
  return "https://" + std::string(host) + "/s/" + IDString() + "#" + SecretString();
}

std::string Share::DeepLink(std::string_view host) const {
  return "quillfen://" + std::string(host) + "/s/" + IDString() + "#" + SecretString();
}

Result<Share> NewShare() {
  Share s;
  if (auto st = randomFill(s.ID); !st) return std::unexpected(st.error());
  if (auto st = randomFill(s.Secret); !st) return std::unexpected(st.error());
  return s;
}

Result<Key> NewRegKey() {
  Key k;
  if (auto st = randomFill(k); !st) return std::unexpected(st.error());
  return k;
}

Result<Nonce> NewNonce() {
  Nonce n;
  if (auto st = randomFill(n); !st) return std::unexpected(st.error());
  return n;
}

Result<std::string> NewFID() {
  auto n = NewNonce();
  if (!n) return std::unexpected(n.error());
  return Base64URLEncode(*n);
}

// 22 characters carry 132 bits and an ID has 128, so the last character has four spare bits. Only
// A, Q, g and w leave them zero and can end an ID.
Result<ShareID> ParseShareID(std::string_view text) {
  static const char* kMalformed = "malformed share id";
  if (!matchesB64(text, 22)) return Fail(kMalformed);
  auto b = Base64URLDecode(text);
  if (!b || b->size() != 16) return Fail(kMalformed);
  // Rejects a last character whose unused low bits are set, so each ID has one text form.
  if (Base64URLEncode(*b) != text) return Fail(kMalformed);
  ShareID id;
  std::copy(b->begin(), b->end(), id.begin());
  return id;
}

Result<ParsedLink> ParseLink(std::string_view text) {
  std::string escaped = escapeLoose(trimSpace(text));
  // The parsed view points into escaped, and so does host below; escaped must live until the host
  // is copied into the result.
  auto parsed = boost::urls::parse_uri_reference(boost::core::string_view(escaped.data(), escaped.size()));
  if (!parsed) return Fail("not a link");
  const boost::urls::url_view& u = *parsed;

  // A URI reference may lack a scheme, so text such as "/s/abc" parses and is turned away here
  // with an empty scheme.
  std::string scheme(u.scheme());
  for (char& c : scheme) c = char(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "https" && scheme != "quillfen") return Fail("not a Quillfen link");

  std::string_view host(u.encoded_host_and_port());
  if (!u.has_authority() || u.encoded_host().empty()) return Fail("link has no host");
  // Percent escapes in a host would be decoded differently by every consumer of the host text.
  if (host.find('%') != std::string_view::npos) return Fail("not a link");

  // path() decodes percent escapes, so "%2F" counts as a slash in the checks below. "/s/ID/" is
  // trimmed to "s/ID", while a further segment is refused.
  std::string path = u.path();
  std::string_view p(path);
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  size_t slash = p.find('/');
  if (slash == std::string_view::npos || p.substr(0, slash) != "s") return Fail("not a Quillfen link");
  std::string_view idText = p.substr(slash + 1);
  if (idText.find('/') != std::string_view::npos) return Fail("not a Quillfen link");

  auto id = ParseShareID(idText);
  if (!id) return std::unexpected(id.error());

  // The fragment is decoded too, so an escaped stray character becomes its raw byte again and
  // fails the alphabet check.
  std::string frag = u.has_fragment() ? std::string(u.fragment()) : std::string();
  if (!matchesB64(frag, 43)) return Fail("link is missing its key (the part after #)");
  auto secret = Base64URLDecode(frag);
  if (!secret || secret->size() != 32) return Fail("link key is malformed");

  ParsedLink out;
  out.Host = std::string(host);
  out.Share.ID = *id;
  std::copy(secret->begin(), secret->end(), out.Share.Secret.begin());
  return out;
}

// Splits the text at invalid bytes and composes each valid run alone, so a letter and an accent
// with a bad byte between them never join. The restart at i + 1 relies on DecodeRune giving a bad
// byte length 1.
std::string NormalizeNFC(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t runStart = 0;
  for (size_t i = 0; i < text.size();) {
    utf8::Rune r = utf8::DecodeRune(text, i);
    if (r.cp < 0) {
      out += nfcRun(text.substr(runStart, i - runStart));
      out += text[i];
      runStart = i + 1;
    }
    i += r.len;
  }
  out += nfcRun(text.substr(runStart));
  return out;
}

Keys DeriveKeys(const ShareID& id, const Key& secret, std::string_view password) {
  // w is appended with or without a password, so ikm is 64 bytes in both cases.
  Key w{};
  if (!password.empty()) {
    // One password can be typed as different bytes, "é" as C3 A9 or as 65 CC 81; composing first
    // makes both give the same key.
    std::string p = NormalizeNFC(password);
    Bytes salt;
    append(salt, labels::kPasswordSalt);
    append(salt, ByteView(id));
    Bytes d = crypto::Pbkdf2Sha256(AsBytes(p), salt, kPasswordRounds, 32);
    std::copy(d.begin(), d.end(), w.begin());
  }
  Bytes ikm;
  append(ikm, ByteView(secret));
  append(ikm, ByteView(w));
  Bytes salt;
  append(salt, labels::kShareSalt);
  append(salt, ByteView(id));
  crypto::Digest prk = crypto::HkdfExtract(salt, ikm);
  return Keys{expand(prk, labels::kAuthInfo), expand(prk, labels::kRootInfo)};
}

SessionKeys DeriveSession(const Key& root, ByteView senderNonce, ByteView receiverNonce) {
  Bytes salt;
  append(salt, labels::kSessionSalt);
  // The nonce order is part of the salt, so swapping them gives unrelated session keys.
  append(salt, senderNonce);
  append(salt, receiverNonce);
  crypto::Digest prk = crypto::HkdfExtract(salt, root);
  return SessionKeys{expand(prk, labels::kSessionSigInfo), expand(prk, labels::kSessionFileInfo),
                     expand(prk, labels::kSessionCodeInfo)};
}

std::string MatchingCode(const Key& sas, ByteView codeNonce) {
  Bytes msg;
  append(msg, labels::kMatchingCode);
  append(msg, codeNonce);
  crypto::Digest m = crypto::HmacSha256(sas, msg);
  // Bytes 00 0F 42 47 read as 1000007, which leaves 7 and prints as "000007".
  uint32_t n = GetU32BE(m.data());
  return Format("%06u", n % 1000000u);
}

Key Proof(const Key& auth, uint8_t version, bool password, ByteView senderNonce, ByteView receiverNonce) {
  Bytes msg;
  append(msg, labels::kProof);
  // Version and password flag are authenticated, so peers that disagree on either compute
  // different proofs.
  msg.push_back(version);
  msg.push_back(password ? 1 : 0);
  append(msg, senderNonce);
  append(msg, receiverNonce);
  return crypto::HmacSha256(auth, msg);
}

bool VerifyProof(const Key& auth, uint8_t version, bool password, ByteView senderNonce, ByteView receiverNonce,
                 ByteView proof) {
  Key want = Proof(auth, version, password, senderNonce, receiverNonce);
  // Must come before the loop, which indexes proof by the size of want.
  if (proof.size() != want.size()) return false;
  uint8_t diff = 0;
  // Collects differing bits from the whole proof, so the time taken does not show where the first
  // mismatch is.
  for (size_t i = 0; i < want.size(); ++i) diff |= uint8_t(want[i] ^ proof[i]);
  return diff == 0;
}

}  // namespace qf::wire
