/*
 * Converts session descriptions to and from SdpInfo and vets single candidate lines. parseSdp goes
 * through the text line by line; ICE and fingerprint values standing before the first m= line are
 * held as session-wide defaults and fill in at the end where the data section gave none. buildSdp
 * writes the fields back under attribute names that parseSdp reads. Nothing is shared between
 * calls.
 */
#include "rtc/sdp.h"

#include <charconv>

#include "net/candidate.h"
#include "net/text.h"

namespace qf::rtc {
namespace {

// Browsers and other engines pass over attributes they do not know.
constexpr const char* kMaxDatagramAttr = "quillfen-max-datagram";

// The whole of s must be the number: "5000" passes, "5000x" fails because r.ptr stops before the
// end. With no digits, or a value too large for T, out keeps its old value, so a default set
// beforehand survives.
template <typename T>
bool parseNum(std::string_view s, T& out) {
  if (s.empty()) return false;
  auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

}  // namespace

Result<net::Candidate> parseCandidateLine(std::string_view line) {
  auto p = net::ParseCandidate(line);
  if (!p) return Fail(p.error());
  if (p->foundation.empty()) return Fail("candidate: bad foundation");
  if (p->transport != "udp" && p->transport != "tcp") return Fail("candidate: unsupported transport");
  if (p->address.empty()) return Fail("candidate: bad address");
  if (p->type != "host" && p->type != "srflx" && p->type != "prflx" && p->type != "relay") {
    return Fail("candidate: unknown type");
  }
  if (p->transport == "tcp" && p->tcptype.empty()) p->tcptype = "passive";
  return std::move(*p);
}

std::string fingerprintText(ByteView digest) {
  static const char* hex = "0123456789ABCDEF";
  std::string s;
  for (size_t i = 0; i < digest.size(); ++i) {
    // The colon goes before each byte but the first, so {0x0A, 0xFF} gives "0A:FF" with no colon
    // at the end, which parseFingerprint would refuse.
    if (i) s += ':';
    s += hex[digest[i] >> 4];
    s += hex[digest[i] & 15];
  }
  return s;
}

std::optional<Bytes> parseFingerprint(std::string_view text) {
  Bytes out;
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  size_t i = 0;
  while (i < text.size()) {
    // A lone digit at the end, as in "AB:C", stops here, before text[i + 1] could be read past the
    // end.
    if (i + 2 > text.size()) return std::nullopt;
    int hi = val(text[i]), lo = val(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(uint8_t(hi * 16 + lo));
    i += 2;
    if (i < text.size()) {
      if (text[i] != ':') return std::nullopt;
      ++i;
      // "AB:" gets here with i at 3, the size: a colon promises another pair.
      if (i == text.size()) return std::nullopt;
    }
  }
  if (out.empty()) return std::nullopt;
  return out;
}

Result<SdpInfo> parseSdp(std::string_view sdp) {
  SdpInfo info;
  // inData is true while inside the chosen section, doneData once a later m= line has closed it,
  // so a second data section is passed over.
  bool sawSection = false, inData = false, doneData = false;
  std::string sessUfrag, sessPwd, sessSetup, sessFpAlg;
  Bytes sessFp;
  bool haveUfrag = false, havePwd = false, haveFp = false, haveSetup = false;
  size_t pos = 0;
  while (pos <= sdp.size()) {
    size_t nl = sdp.find('\n', pos);
    std::string_view line = sdp.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    // After the last line pos becomes size + 1, which ends the loop; size itself would yield an
    // empty line for ever.
    pos = nl == std::string_view::npos ? sdp.size() + 1 : nl + 1;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    if (line.size() < 2 || line[1] != '=') continue;
    if (line.starts_with("m=")) {
      sawSection = true;
      if (inData) doneData = true;
      inData = false;
      auto t = net::Fields(line.substr(2));
      if (!doneData && t.size() >= 3 && t[0] == "application" && t[2].find("SCTP") != std::string_view::npos) {
        inData = true;
        if (t.size() >= 4 && t[2] == "DTLS/SCTP") parseNum(t[3], info.sctpPort);  // older form
      }
      continue;
    }
    if (!line.starts_with("a=")) continue;
    std::string_view attr = line.substr(2);
    // A flag such as "end-of-candidates" has no colon: find gives npos, name takes the whole
    // attribute and value stays empty.
    std::string_view name = attr.substr(0, attr.find(':'));
    std::string_view value = attr.size() > name.size() ? net::TrimSpace(attr.substr(name.size() + 1)) : std::string_view();
    bool session = !sawSection;
    if (!session && !inData) continue;
    if (name == "ice-ufrag") {
      (session ? sessUfrag : info.ufrag) = std::string(value);
      if (!session) haveUfrag = true;
    } else if (name == "ice-pwd") {
      (session ? sessPwd : info.pwd) = std::string(value);
      if (!session) havePwd = true;
    } else if (name == "fingerprint") {
      auto t = net::Fields(value);
      if (t.size() != 2) continue;
      auto fp = parseFingerprint(t[1]);
      if (!fp) return Fail("sdp: bad fingerprint");
      if (session) {
        sessFpAlg = net::LowerASCII(t[0]);
        sessFp = *fp;
      } else if (!haveFp || net::LowerASCII(t[0]) == "sha-256") {
        // The first fingerprint of the section stands unless a later one is sha-256: sha-1 then
        // sha-256 ends with sha-256, and the reverse order does too.
        info.fingerprintAlg = net::LowerASCII(t[0]);
        info.fingerprint = *fp;
        haveFp = true;
      }
    } else if (name == "setup") {
      (session ? sessSetup : info.setup) = net::LowerASCII(value);
      if (!session) haveSetup = true;
    } else if (session) {
      continue;
    } else if (name == "mid") {
      info.mid = std::string(value);
    } else if (name == "sctp-port") {
      if (!parseNum(value, info.sctpPort)) return Fail("sdp: bad sctp-port");
    } else if (name == "sctpmap") {
      auto t = net::Fields(value);
      if (!t.empty()) parseNum(t[0], info.sctpPort);
    } else if (name == "max-message-size") {
      size_t v = 0;
      // A size of 0 means no limit in SDP, hence SIZE_MAX; an unreadable value keeps the earlier
      // one.
      if (parseNum(value, v)) info.maxMessageSize = v == 0 ? SIZE_MAX : v;
    } else if (name == kMaxDatagramAttr) {
      size_t v = 0;
      if (parseNum(value, v)) info.maxDatagram = v;
    } else if (name == "candidate") {
      info.candidates.push_back(std::string(attr));
    } else if (name == "end-of-candidates") {
      info.endOfCandidates = true;
    }
  }
  if (!inData && !doneData) return Fail("sdp: no data channel section");
  // The flags, not empty strings, decide: an empty ice-ufrag in the section still hides the
  // session's and then fails the check below.
  if (!haveUfrag) info.ufrag = sessUfrag;
  if (!havePwd) info.pwd = sessPwd;
  if (!haveSetup) info.setup = sessSetup.empty() ? "actpass" : sessSetup;
  if (!haveFp) {
    info.fingerprintAlg = sessFpAlg;
    info.fingerprint = sessFp;
  }
  if (info.ufrag.empty() || info.pwd.empty()) return Fail("sdp: missing ICE credentials");
  if (info.fingerprint.empty()) return Fail("sdp: missing fingerprint");
  // The m= line and sctpmap store their port without a range check, so 0, -1 or 70000 from there
  // is caught here.
  if (info.sctpPort <= 0 || info.sctpPort > 65535) return Fail("sdp: bad sctp-port");
  return info;
}

std::string buildSdp(const SdpInfo& info, uint64_t sessionID) {
  std::string s;
  s += "v=0\r\n";
  s += "o=- " + std::to_string(sessionID) + " 2 IN IP4 127.0.0.1\r\n";
  s += "s=-\r\nt=0 0\r\n";
  s += "a=group:BUNDLE " + info.mid + "\r\n";
  s += "a=msid-semantic: WMS\r\n";
  s += "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n";
  s += "c=IN IP4 0.0.0.0\r\n";
  s += "a=ice-ufrag:" + info.ufrag + "\r\n";
  s += "a=ice-pwd:" + info.pwd + "\r\n";
  s += "a=ice-options:trickle\r\n";
  s += "a=fingerprint:" + info.fingerprintAlg + " " + fingerprintText(info.fingerprint) + "\r\n";
  s += "a=setup:" + info.setup + "\r\n";
  s += "a=mid:" + info.mid + "\r\n";
  s += "a=sctp-port:" + std::to_string(info.sctpPort) + "\r\n";
  s += "a=max-message-size:" + std::to_string(info.maxMessageSize) + "\r\n";
  if (info.maxDatagram > 0) s += std::string("a=") + kMaxDatagramAttr + ":" + std::to_string(info.maxDatagram) + "\r\n";
  for (const auto& c : info.candidates) s += "a=" + c + "\r\n";
  if (info.endOfCandidates) s += "a=end-of-candidates\r\n";
  return s;
}

}  // namespace qf::rtc
