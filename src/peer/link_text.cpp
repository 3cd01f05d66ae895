// The text side of the link layer: ICE servers, candidate lines and descriptions.
#include <cctype>
#include <cstdlib>

#include "net/addr.h"
#include "net/candidate.h"
#include "net/text.h"
#include "peer/link.h"

namespace qf::peer {
namespace {

// The fields as strings of their own, for lines rewritten in place.
std::vector<std::string> ownedFields(std::string_view s) {
  auto f = net::Fields(s);
  return {f.begin(), f.end()};
}

}  // namespace

bool loopbackEnabled(const char* value) { return value != nullptr && std::string_view(value) == "1"; }

API newAPI(const std::function<void(Settings&)>& hook) {
  Settings s;
  s.maxMessageSize = kMaxMessageSize;
  s.udp4 = s.udp6 = s.tcp4 = true;
  s.tcp6 = false;
  s.loopback = loopbackEnabled(std::getenv("QUILLFEN_ICE_LOOPBACK"));
  // The hook runs last, so it can override each value set above, loopback included.
  if (hook) hook(s);
  return API(s);
}

std::vector<IceServerURLs> stunServers(const std::vector<wire::ICEServer>& servers) {
  std::vector<IceServerURLs> out;
  for (const auto& s : servers) {
    IceServerURLs e;
    for (const auto& u : s.URLs) {
      // The lower-case copy serves the test alone: "STUN:host" passes in its own spelling,
      // "turn:host" does not, and a server left without URLs gets no entry.
      std::string l = net::LowerASCII(u);
      if (l.starts_with("stun:") || l.starts_with("stuns:")) e.urls.push_back(u);
    }
    if (!e.urls.empty()) out.push_back(std::move(e));
  }
  return out;
}

std::string candidateType(std::string_view line) {
  auto t = net::Fields(line);
  for (size_t i = 0; i < t.size(); ++i) {
    if (t[i] == "typ") return i + 1 < t.size() ? std::string(t[i + 1]) : std::string();
  }
  return {};
}

std::pair<std::string, bool> hideIPCandidate(std::string_view line) {
  const std::string type = candidateType(line);
  if (type == "host") {
    // A global IPv6 address is the device's public one, as a reflexive address is; only local
    // ones (link-local, unique local, private IPv4) stay hidden.
    auto c = net::ParseCandidate(line);
    auto ip = c ? net::ParseIP(c->address) : std::nullopt;
    if (ip && !net::Unmap4(*ip) && net::PublicIP6(*ip)) return {net::Join(net::Fields(line), " "), true};
    return {std::string(), false};
  }
  if (type != "srflx") return {std::string(), false};
  auto t = ownedFields(line);
  // Only the attributes after "typ <type>", found as candidateType finds it: an earlier field
  // that reads "raddr" or "rport" is no attribute and must not hide the type.
  size_t from = 0;
  while (from < t.size() && t[from] != "typ") ++from;
  for (size_t i = from + 2; i + 1 < t.size(); ++i) {
    if (t[i] == "raddr") {
      t[i + 1] = t[i + 1].find(':') != std::string::npos ? "::" : "0.0.0.0";
      ++i;
    } else if (t[i] == "rport") {
      t[i + 1] = "0";
      ++i;
    }
  }
  return {net::Join(t, " "), true};
}

std::string hideIPSDP(std::string_view sdp) {
  std::vector<std::string> kept;
  size_t pos = 0;
  while (true) {
    size_t end = sdp.find("\r\n", pos);
    std::string_view line = sdp.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    if (line.starts_with("a=candidate:")) {
      auto [c, ok] = hideIPCandidate(line.substr(2));
      if (ok) kept.push_back("a=" + c);
    } else if (line.starts_with("c=IN IP6 ")) {
      // Tested before the general "c=" below, which would turn an IPv6 line into an IPv4 one.
      kept.emplace_back("c=IN IP6 ::");
    } else if (line.starts_with("c=")) {
      kept.emplace_back("c=IN IP4 0.0.0.0");
    } else if (line.starts_with("a=rtcp:")) {
      // dropped: it carries an address
    } else if (line.starts_with("m=") && net::Fields(line).size() >= 2) {
      auto t = ownedFields(line);
      std::string_view port = t[1];
      // The port may carry a count: "5000/2" is tested as "5000" and the whole field becomes "9",
      // while "0/2" is tested as "0" and its line stays as it was.
      port = port.substr(0, port.find('/'));
      if (port != "0") {
        t[1] = "9";
        kept.push_back(net::Join(t, " "));
      } else {
        kept.emplace_back(line);
      }
    } else {
      kept.emplace_back(line);
    }
    // The check comes after the line is handled, so the last piece counts too. Text that ends in
    // CRLF leaves an empty last piece, and keeping it makes Join put the final CRLF back.
    if (end == std::string_view::npos) break;
    pos = end + 2;
  }
  return net::Join(kept, "\r\n");
}

std::string keepCandidates(std::string_view sdp, const std::function<bool(std::string_view)>& keep) {
  std::string out;
  size_t pos = 0;
  while (pos < sdp.size()) {
    size_t nl = sdp.find('\n', pos);
    size_t end = nl == std::string_view::npos ? sdp.size() : nl + 1;
    std::string_view line = sdp.substr(pos, end - pos);
    // The test sees the line without its ending but the output gets the line with it, so kept
    // lines pass unchanged whether they end in CRLF, LF or, for the last one, nothing.
    std::string_view bare = line;
    while (!bare.empty() && (bare.back() == '\r' || bare.back() == '\n')) bare.remove_suffix(1);
    bool drop = false;
    if (bare.starts_with("a=")) {
      std::string_view rest = bare.substr(2);
      // `keep` gets the text from "candidate:" on, without the "a="; other lines never reach it.
      if (rest.size() >= 10 && rest.starts_with("candidate:")) drop = !keep(rest);
    }
    if (!drop) out += line;
    pos = end;
  }
  return out;
}

std::optional<wire::Msg> candidateMsg(const ICECandidate& cand, bool hideIP) {
  std::string line = cand.line;
  // The message carries the bare "candidate:" form, so a leading "a=" is cut when the engine's
  // line has one.
  if (line.starts_with("a=")) line.erase(0, 2);
  if (hideIP) {
    auto [hidden, ok] = hideIPCandidate(line);
    if (!ok) return std::nullopt;
    line = std::move(hidden);
  }
  wire::Msg m;
  m.SetType(wire::MsgType::Ice);
  m.Cand = std::move(line);
  m.Mid = cand.mid;
  m.MLine = cand.mlineIndex;
  return m;
}

}  // namespace qf::peer
