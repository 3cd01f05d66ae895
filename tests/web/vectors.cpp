// Prints, as JSON, what the program's wire code makes of fixed inputs: the key schedule, proofs,
// matching codes, envelopes, chunk frames, padded offers and a streamed archive. The page's
// unit tests must reproduce every byte.
#include <cstdio>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "wire/chunk.h"
#include "wire/envelope.h"
#include "wire/files.h"
#include "wire/keys.h"
#include "wire/meta.h"
#include "wire/msg.h"
#include "zipstream/stream.h"

namespace {

using namespace qf;

template <size_t N>
std::array<uint8_t, N> pattern(uint8_t seed) {
  std::array<uint8_t, N> a{};
  for (size_t i = 0; i < N; ++i) a[i] = uint8_t(seed + i * 7);
  return a;
}

Bytes content(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(seed ^ (i * 131) ^ (i >> 8));
  return b;
}

std::string str(const std::string& s) {
  wire::Msg m;
  m.T = s;
  std::string j = m.Encode();  // {"t":"..."}
  return j.substr(5, j.size() - 6);
}

class MemReader : public zipstream::Reader {
 public:
  explicit MemReader(Bytes b) : b_(std::move(b)) {}
  Result<size_t> Read(std::span<uint8_t> buf) override {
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

struct JsonOut {
  std::string s = "{";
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
  o.hex("pwProof", wire::Proof(pw.Auth, 1, true, hn, rn));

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
  std::vector<wire::FileEntry> list = {{"a.bin", 70000}, {"B \"quoted\".txt", 0}, {"c\xC3\xA9.dat", 65535}};
  meta.Size = zipstream::Size(list);
  auto metaText = wire::PadMeta(meta);
  if (!metaText) return 1;
  auto filesTexts = wire::PadFiles(list);
  if (!filesTexts) return 1;
  wire::EnvelopeSealer fromSender(sk.Sig, wire::kFromSender);
  std::string envs = "[";
  std::vector<std::string> plains = {*metaText};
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
  wire::EnvelopeSealer fromReceiver(sk.Sig, wire::kFromReceiver);
  o.text("offerPlain", offer.Encode());
  o.text("offerSealed", fromReceiver.Seal(AsBytes(offer.Encode())));
  o.raw("fileList", "[" + wire::EncodeFileEntry(list[0]) + "," + wire::EncodeFileEntry(list[1]) + "," +
                        wire::EncodeFileEntry(list[2]) + "]");
  o.key("zipSize");
  o.s += std::to_string(*meta.Size);

  // Chunk frames of a 65537-byte content, and of an empty one.
  wire::ChunkSealer sealer(sk.File);
  Bytes data = content(65537, 9);
  o.hex("content", data);
  auto f0 = sealer.Seal(0, 0, ByteView(data).first(65536));
  auto f1 = sealer.Seal(1, wire::kLastChunk, ByteView(data).subspan(65536));
  auto fe = sealer.Seal(0, wire::kLastChunk, {});
  if (!f0 || !f1 || !fe) return 1;
  o.hex("frame0", *f0);
  o.hex("frame1", *f1);
  o.hex("emptyFrame", *fe);

  // The streamed archive of the list above.
  std::vector<zipstream::Source> sources;
  for (size_t i = 0; i < list.size(); ++i) {
    Bytes c = content(size_t(list[i].size), uint8_t(i + 3));
    sources.push_back({list[i], [c] { return Result<std::unique_ptr<zipstream::Reader>>(std::make_unique<MemReader>(c)); }});
  }
  auto stream = zipstream::Stream::New(std::move(sources));
  Bytes zip;
  Bytes buf(4096);
  for (;;) {
    auto n = stream.Read(buf);
    if (!n) return 1;
    if (*n == 0) break;
    zip.insert(zip.end(), buf.begin(), buf.begin() + long(*n));
  }
  o.hex("zip", zip);
  o.s += "}\n";
  std::fwrite(o.s.data(), 1, o.s.size(), stdout);
  return 0;
}
