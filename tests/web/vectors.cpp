// Prints, as JSON, what the program's wire code makes of fixed inputs: the key schedule, proofs,
// matching codes, envelopes, chunk frames, padded offers and a streamed archive. The page's
// unit tests must reproduce every byte.
#include <cstdio>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "sanitize/sanitize.h"
#include "wire/chunk.h"
#include "wire/envelope.h"
#include "wire/files.h"
#include "wire/keys.h"
#include "wire/meta.h"
#include "wire/msg.h"
#include "crypto/crypto.h"
#include "zipstream/layout.h"
#include "zipstream/stream.h"

namespace {

using namespace qf;

// Byte i is seed + 7 * i modulo 256, so each value can be rebuilt from its seed alone. With seed
// 200 the bytes run 200, 207, 214 and wrap to 0 at index 8.
template <size_t N>
std::array<uint8_t, N> pattern(uint8_t seed) {
  std::array<uint8_t, N> a{};
  for (size_t i = 0; i < N; ++i) a[i] = uint8_t(seed + i * 7);
  return a;
}

// Encodes one code point with no range check of its own: the caller must skip surrogates and stay
// at or below 0x10FFFF. Each byte after the first carries six bits under the mark 0x80. For
// U+00E9, 0xE9 >> 6 is 3 and the low six bits are 0x29, which gives C3 A9.
std::string utf8(uint32_t cp) {
  std::string s;
  if (cp < 0x80) {
    s += char(cp);
  } else if (cp < 0x800) {
    s += char(0xC0 | (cp >> 6));
    s += char(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    s += char(0xE0 | (cp >> 12));
    s += char(0x80 | ((cp >> 6) & 0x3F));
    s += char(0x80 | (cp & 0x3F));
  } else {
    s += char(0xF0 | (cp >> 18));
    s += char(0x80 | ((cp >> 12) & 0x3F));
    s += char(0x80 | ((cp >> 6) & 0x3F));
    s += char(0x80 | (cp & 0x3F));
  }
  return s;
}

// i * 131 repeats every 256 bytes in its low byte; mixing in i >> 8 makes neighbouring blocks of
// 256 differ. The whole pattern starts again at 65536, so that byte equals byte 0, the seed
// itself.
Bytes content(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(seed ^ (i * 131) ^ (i >> 8));
  return b;
}

// Borrows the message encoder to get a JSON string literal, quotes and escapes included. The cut
// takes five bytes off the front and the closing brace off the end, so it holds only while t comes
// first and unset fields are left out. For ab the encoder gives 10 bytes and the 4 bytes "ab" with
// its quotes remain.
std::string str(const std::string& s) {
  wire::Msg m;
  m.T = s;
  std::string j = m.Encode();  // {"t":"..."}
  return j.substr(5, j.size() - 6);
}

// Serves one archive entry from its own copy of the bytes, so it does not depend on the buffer it
// was made from.
class MemReader : public zipstream::Reader {
 public:
  explicit MemReader(Bytes b) : b_(std::move(b)) {}
  Result<size_t> Read(std::span<uint8_t> buf) override {
    // at_ never passes b_.size(), so the subtraction cannot wrap. Once everything has been handed
    // out n is 0, which is how the end of the data is told.
    size_t n = std::min(buf.size(), b_.size() - at_);
    std::copy_n(b_.begin() + long(at_), n, buf.begin());
    at_ += n;
    return n;
  }
  Status Close() override { return {}; }

 private:
  Bytes b_;
  size_t at_ = 0;
};

// Builds one JSON object as text. The closing brace is not added here; main appends it after the
// last value.
struct JsonOut {
  std::string s = "{";
  // A length above 1 means something follows the opening brace, so a comma is due. The name is
  // written unescaped, and the caller must add exactly one value before the next key.
  void key(const char* k) {
    if (s.size() > 1) s += ",\n";
    s += "\"";
    s += k;
    s += "\":";
  }
  void hex(const char* k, ByteView v) {
    key(k);
    s += "\"" + HexEncode(v) + "\"";
  }
  void text(const char* k, const std::string& v) {
    key(k);
    s += str(v);
  }
  // The text goes in as it stands, so it must already be complete JSON, such as an array built
  // with str.
  void raw(const char* k, const std::string& json) {
    key(k);
    s += json;
  }
};

}  // namespace

int main() {
  JsonOut o;
  wire::Share share{pattern<16>(1), pattern<32>(40)};
  auto hn = pattern<16>(100);
  auto rn = pattern<16>(200);
  auto cn = pattern<16>(33);
  o.text("link", share.Link("127.0.0.1:8443"));
  o.hex("id", share.ID);
  o.hex("secret", share.Secret);
  o.hex("senderNonce", hn);
  o.hex("receiverNonce", rn);
  o.hex("codeNonce", cn);

  // An empty password gives the keys of a share without one. The session below starts from this
  // root, not from the password's.
  wire::Keys plain = wire::DeriveKeys(share.ID, share.Secret, "");
  o.hex("auth", plain.Auth);
  o.hex("root", plain.Root);
  // A combining accent; the page must compose it as the program does.
  const std::string password = "cafe\xCC\x81 horse";
  wire::Keys pw = wire::DeriveKeys(share.ID, share.Secret, password);
  o.text("password", password);
  o.hex("pwAuth", pw.Auth);
  o.hex("pwRoot", pw.Root);
  o.hex("proof", wire::Proof(plain.Auth, 1, false, hn, rn));
  // Made over the same nonces as the proof above, so the two differ only in the key and the third
  // argument.
  o.hex("pwProof", wire::Proof(pw.Auth, 1, true, hn, rn));

  // Both nonces go into the session keys. Everything sealed further down uses Sig for envelopes or
  // File for chunks, so a reader that gets this step wrong fails all of those too.
  wire::SessionKeys sk = wire::DeriveSession(plain.Root, hn, rn);
  o.hex("sig", sk.Sig);
  o.hex("file", sk.File);
  o.hex("sas", sk.MatchKey);
  o.text("code", wire::MatchingCode(sk.MatchKey, cn));
  // Codes with leading zeros: the first nonce whose code starts with "0".
  for (uint8_t seed = 0;; ++seed) {
    auto n = pattern<16>(seed);
    std::string c = wire::MatchingCode(sk.MatchKey, n);
    if (c[0] == '0') {
      // The nonce goes out with its code so that the reader can derive it again. Printing the code
      // as a plain number would lose the zero and fail here.
      o.hex("zeroCodeNonce", n);
      o.text("zeroCode", c);
      break;
    }
  }

  // Envelopes the sender seals (direction 0), in order, and one the receiver seals.
  wire::Msg meta;
  meta.T = "meta";
  meta.Name = "3 files.zip";
  meta.Mime = "application/zip";
  meta.Chunk = 65536;
  meta.From = "Ann";
  meta.Approval = true;
  meta.MatchNonce = Base64URLEncode(cn);
  meta.Files = 3;
  // The sizes cover an entry longer than one 65536-byte chunk, an empty one and one a byte short
  // of a chunk. The names bring in quotes to escape and a two-byte character.
  std::vector<wire::FileEntry> list = {{"a.bin", 70000}, {"B \"quoted\".txt", 0}, {"c\xC3\xA9.dat", 65535}};
  // This is the length of the whole archive, headers included, and not the 135535 bytes of the
  // three files. It must be set before the message is padded.
  meta.Size = zipstream::Size(list);
  auto metaText = wire::PadMeta(meta);
  // Output is collected in o and written once at the end, so a failure exits with 1 and leaves
  // nothing half printed.
  if (!metaText) return 1;
  auto filesTexts = wire::PadFiles(list);
  if (!filesTexts) return 1;
  wire::EnvelopeSealer fromSender(sk.Sig, wire::kFromSender);
  std::string envs = "[";
  std::vector<std::string> plains = {*metaText};
  // Seal is given no index, so the order of this list is what places each envelope: meta, the file
  // messages, then go. Moving one would change the sealed texts.
  for (const auto& f : *filesTexts) plains.push_back(f);
  wire::Msg go;
  go.T = "go";
  go.ICE = {wire::ICEServer{{"stun:127.0.0.1:3478"}, "", ""}};
  plains.push_back(go.Encode());
  for (size_t i = 0; i < plains.size(); ++i) {
    if (i) envs += ",";
    envs += "{\"plain\":" + str(plains[i]) + ",\"sealed\":" + str(fromSender.Seal(AsBytes(plains[i]))) + "}";
  }
  envs += "]";
  o.raw("fromSender", envs);
  wire::Msg offer;
  offer.T = "offer";
  offer.SDP = "v=0\r\n";
  offer.Start = 0;
  // The receiver's direction has a sealer of its own under the same Sig key; only the direction
  // constant tells the two apart.
  wire::EnvelopeSealer fromReceiver(sk.Sig, wire::kFromReceiver);
  o.text("offerPlain", offer.Encode());
  o.text("offerSealed", fromReceiver.Seal(AsBytes(offer.Encode())));
  o.raw("fileList", "[" + wire::EncodeFileEntry(list[0]) + "," + wire::EncodeFileEntry(list[1]) + "," +
                        wire::EncodeFileEntry(list[2]) + "]");
  o.key("zipSize");
  o.s += std::to_string(*meta.Size);

  // Chunk frames of a 65537-byte content, and of an empty one.
  wire::ChunkSealer sealer(sk.File);
  // One full chunk and a single byte more, the smallest content that needs two frames.
  Bytes data = content(65537, 9);
  o.hex("content", data);
  auto f0 = sealer.Seal(0, 0, ByteView(data).first(65536));
  auto f1 = sealer.Seal(1, wire::kLastChunk, ByteView(data).subspan(65536));
  // Empty content still makes one frame: index 0, the last flag and no data.
  auto fe = sealer.Seal(0, wire::kLastChunk, {});
  if (!f0 || !f1 || !fe) return 1;
  o.hex("frame0", *f0);
  o.hex("frame1", *f1);
  o.hex("emptyFrame", *fe);

  // The streamed archive of the list above.
  std::vector<zipstream::Source> sources;
  for (size_t i = 0; i < list.size(); ++i) {
    // The length must match the size declared in the list. The seeds 3, 4 and 5 keep the contents
    // apart.
    Bytes c = content(size_t(list[i].size), uint8_t(i + 3));
    // The lambda is called after this loop pass has ended, so it holds c by value; a reference
    // would dangle. Each call makes a new reader that starts at byte 0.
    sources.push_back({list[i], [c] { return Result<std::unique_ptr<zipstream::Reader>>(std::make_unique<MemReader>(c)); }});
  }
  auto stream = zipstream::Stream::New(std::move(sources));
  Bytes zip;
  Bytes buf(4096);
  for (;;) {
    auto n = stream.Read(buf);
    if (!n) return 1;
    if (*n == 0) break;
    // A read may fill only part of buf, so just the first *n bytes are taken; a count of zero has
    // already ended the loop.
    zip.insert(zip.end(), buf.begin(), buf.begin() + long(*n));
  }
  o.hex("zip", zip);

  // The program's rule for names and labels from a sender: every code point it drops from what
  // it shows (as ranges), and what it shows and saves for names that test the rest of the rule.
  std::string ranges = "[";
  for (uint32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    // Surrogates have no valid UTF-8 form, so they are left out here and in the inner loop. No
    // printed range reaches across them.
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    if (!sanitize::Display(utf8(cp), 8).empty()) continue;
    uint32_t last = cp;
    while (last + 1 <= 0x10FFFF && !(last + 1 >= 0xD800 && last + 1 <= 0xDFFF) &&
           sanitize::Display(utf8(last + 1), 8).empty()) {
      ++last;
    }
    if (ranges.size() > 1) ranges += ",";
    ranges += "[" + std::to_string(cp) + "," + std::to_string(last) + "]";
    // The outer loop adds one more, so the search goes on just after the range. If 5, 6 and 7 were
    // dropped, the range is [5,7] and the next code point tried is 8.
    cp = last;
  }
  ranges += "]";
  o.raw("dropped", ranges);
  std::vector<std::string> names = {
      "invoice\u202Efdp.exe", "\u202EknaB morF", "Ann\u2066\u2067\u2068\u2069\u061C\u200E\u200F", "a\u200Bb\u200Dc\u00AD\uFEFFd",
      "tab\there\r\n\x7F\xC2\x85\xC2\x9F", "a/b\\c.txt", "con.txt", "nul .txt", "what?.txt", " report. ", "...", "",
      "<>:\"|?*", "CONIN$", "conout$.log", "com1", "COM0", "lpt9.x", "con\u0131n$.txt", "\u00A0\u3000 spaced \u2003",
      ".env", "\u2060\uFFFD\xEF\xBF\xBDx", "e\u0301t\u00E9", "\xF0\x9F\x93\x81 folder", std::string(300, 'a') + ".pdf",
      std::string(300, 'b') + ".extensionof20bytes", std::string(239, 'c') + "\xC3\xA9\xC3\xA9.verylongextension!",
      std::string(100, 'x') + "\u202E" + std::string(200, 'y'), std::string(250, 'd') + ". . .", std::string("\0nul\x01", 5)};
  std::string cases = "[";
  for (const auto& n : names) {
    if (cases.size() > 1) cases += ",\n";
    // The small limit of 5 makes even ordinary names such as con.txt run into the cut, while 255
    // does so only for the long ones.
    cases += "{\"in\":" + str(n) + ",\"display255\":" + str(sanitize::Display(n, 255)) +
             ",\"display5\":" + str(sanitize::Display(n, 5)) + ",\"safe\":" + str(sanitize::SafeFileName(n)) + "}";
  }
  cases += "]";
  o.raw("names", cases);

  // The sending side's writers: padded offers, canonical names, file lists, the zip64 layout.
  {
    struct MetaCase {
      std::string name, from, mime, fid;
      int64_t size;
      int64_t files;
      bool approval;
    };
    std::string twoByte;
    for (int i = 0; i < 150; ++i) twoByte += "\xC3\xA9";
    // Each control character takes six bytes when escaped, so this name alone would need 1530
    // bytes of a 1024-byte message and must be shortened.
    std::string controls(255, '\x01');
    std::string fromControls(64, '\x02');
    // 9007199254740991 is 2^53 - 1, the largest integer up to which a JavaScript number is exact.
    std::vector<MetaCase> cases = {
        {"report.pdf", "", "application/pdf", Base64URLEncode(pattern<16>(5)), 1234567, 0, false},
        {twoByte, "Ann \xF0\x9F\x98\x80 Lee with a long label that goes on and on until it is cut", "text/plain; charset=utf-8", "", 0, 0, true},
        {controls, fromControls, "", Base64URLEncode(pattern<16>(6)), 9007199254740991, 0, true},
        {"say \"hi\"\\ and\nnewline\t\xE2\x80\xAE.txt", "B\"ob", "image/svg+xml", "", 65537, 0, false},
        {"12 files.zip", "Zoë", "application/zip", "", 4096, 12, true},
    };
    std::string arr = "[";
    for (size_t i = 0; i < cases.size(); ++i) {
      const MetaCase& c = cases[i];
      wire::Msg m;
      m.T = "meta";
      m.Name = c.name;
      m.Size = c.size;
      m.Mime = c.mime;
      m.From = c.from;
      m.Approval = c.approval;
      m.MatchNonce = Base64URLEncode(cn);
      m.Files = c.files;
      m.FID = c.fid;
      m.Chunk = 65536;
      auto padded = wire::PadMeta(m);
      if (!padded) return 1;
      if (i) arr += ",";
      // The fields are printed as given, before any shortening, so the reader has to repeat the
      // cuts itself to arrive at the padded text.
      arr += "{\"name\":" + str(c.name) + ",\"from\":" + str(c.from) + ",\"mime\":" + str(c.mime) + ",\"fid\":" +
             str(c.fid) + ",\"size\":" + std::to_string(c.size) + ",\"files\":" + std::to_string(c.files) +
             ",\"approval\":" + (c.approval ? "true" : "false") + ",\"sas\":" + str(m.MatchNonce) +
             ",\"padded\":" + str(*padded) + "}";
    }
    o.raw("metaCases", arr + "]");

    std::vector<std::string> raw = {
        "C:\\Users\\ann\\Desktop\\Report.pdf", "report.PDF", "Report.pdf", "   ", "evil\xE2\x80\xAEgpj.exe",
        std::string(290, 'x') + ".tar.gz", std::string(280, 'y') + "." + std::string(19, 'z'), twoByte + twoByte,
        "noext", "NOEXT", "dir/sub/.hidden", "..", "tab\there"};
    // The names go in together because a number depends on the names before it: the first three
    // all come down to report.pdf but for case, so the second and third get numbers. canon[i]
    // belongs to raw[i].
    auto canon = wire::CanonicalNames(raw);
    std::string rj = "[", cj = "[";
    for (size_t i = 0; i < raw.size(); ++i) {
      // The comma operator keeps both appends under the one if.
      if (i) rj += ",", cj += ",";
      rj += str(raw[i]);
      cj += str(canon[i]);
    }
    o.raw("rawNames", rj + "]");
    o.raw("canonicalNames", cj + "]");

    std::vector<wire::FileEntry> many;
    for (int i = 0; i < 1000; ++i) {
      // Lengths and letters vary so that messages break at uneven places: i = 27 gives 47 times b.
      // Each quote takes two bytes once escaped, so splitting must count encoded bytes.
      std::string n = "file \"" + std::to_string(i) + "\" " + std::string(size_t(20 + i % 200), 'a' + char(i % 26)) + ".bin";
      many.push_back({n, int64_t(i) * 1000003});
    }
    auto parts = wire::PadFiles(many);
    if (!parts) return 1;
    std::string lj = "[", pj = "[";
    for (size_t i = 0; i < many.size(); ++i) {
      if (i) lj += ",";
      lj += wire::EncodeFileEntry(many[i]);
    }
    for (size_t i = 0; i < parts->size(); ++i) {
      if (i) pj += ",";
      pj += str((*parts)[i]);
    }
    o.raw("manyFiles", lj + "]");
    o.raw("manyParts", pj + "]");
    auto few = wire::PadFiles(list);
    if (!few) return 1;
    // Three short entries fit in one message, so the first part is the whole result.
    o.raw("fewParts", "[" + str((*few)[0]) + "]");

    // A zip64 archive, too large to write out: the digest of its steps, each fixed record as its
    // bytes and each data segment as its count (8 bytes, little-endian). No data: CRCs are 0.
    std::vector<wire::FileEntry> big = {{"big.bin", 5000000000LL}, {"small \xC3\xA9", 3}};
    auto lay = zipstream::newLayout(big);
    crypto::Sha256Hasher h;
    int64_t steps = 0;
    for (;;) {
      auto st = lay.next();
      if (st.kind == zipstream::Step::finished) break;
      ++steps;
      if (st.kind == zipstream::Step::fixed) {
        h.Update(st.bytes);
      } else {
        uint8_t le[8];
        // Shifting fixes the byte order whatever the machine uses: 5000000000 becomes 00 F2 05 2A
        // 01 00 00 00.
        for (int k = 0; k < 8; ++k) le[k] = uint8_t(uint64_t(st.count) >> (8 * k));
        h.Update(ByteView(le, 8));
      }
    }
    o.raw("zip64List", "[" + wire::EncodeFileEntry(big[0]) + "," + wire::EncodeFileEntry(big[1]) + "]");
    o.key("zip64Steps");
    // The step count helps to tell a missing or extra step from a wrong byte, which the digest
    // alone cannot do.
    o.s += std::to_string(steps);
    o.hex("zip64Digest", h.Final());
    o.key("zip64Size");
    o.s += std::to_string(zipstream::Size(big));
  }
  o.s += "}\n";
  std::fwrite(o.s.data(), 1, o.s.size(), stdout);
  return 0;
}
