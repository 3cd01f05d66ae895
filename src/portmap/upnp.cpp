/*
 * Finds a gateway's UPnP control URL and runs SOAP actions against it. findIGD sends SSDP searches
 * over UDP and passes each new location the gateway reports to describe, which fetches the XML and
 * lets chooseService pick a service. The resulting Igd is what soap later posts to. Both HTTP
 * paths build their request with httpRequestFor, which takes only IPv4 literal hosts, so no name
 * has to be looked up.
 */
#include "portmap/upnp.h"

#include <boost/url.hpp>

#include <algorithm>

#include "net/text.h"

namespace qf::portmap {

Result<HttpRequest> httpRequestFor(std::string_view url) {
  auto u = boost::urls::parse_uri(url);
  if (!u || u->scheme() != "http" || u->host_type() != boost::urls::host_type::ipv4) return Fail("upnp: bad URL");
  auto b = u->host_ipv4_address().to_bytes();
  HttpRequest r;
  r.server = Addr4{IP4{b[0], b[1], b[2], b[3]}, u->has_port() ? u->port_number() : uint16_t(80)};
  if (r.server.port == 0) return Fail("upnp: bad URL");
  r.host = std::string(u->encoded_host());
  if (u->has_port()) r.host += ":" + std::string(u->port());
  r.target = std::string(u->encoded_path());
  if (r.target.empty()) r.target = "/";
  if (u->has_query()) r.target += "?" + std::string(u->encoded_query());
  return r;
}

std::optional<Igd> describe(const Context& ctx, std::string_view location, const IP4& gateway) {
  // The location comes from a datagram, so it is checked against the gateway's address before any
  // connection is made.
  if (!onRouter(location, gateway)) return std::nullopt;
  auto req = httpRequestFor(location);
  if (!req) return std::nullopt;
  auto resp = httpDo(ctx, *req);
  if (!resp || resp->status != 200) return std::nullopt;
  return chooseService(parseDescription(resp->body), location, gateway);
}

std::optional<Igd> findIGD(const Context& ctx, const IP4& local, const IP4& gateway, std::optional<Addr4> ssdp) {
  auto conn = UdpConn::Open(Addr4{local, 0});
  if (!conn) return std::nullopt;
  auto& c = **conn;
  TimePoint end = SystemClock().Now() + std::chrono::milliseconds(1200);
  if (auto d = ctx.Deadline(); d && *d < end) end = *d;
  DoneGuard stop(ctx, [&c] { c.SetReadDeadline(SystemClock().Now()); });

  std::vector<Addr4> targets;
  // A given SSDP address replaces both usual targets, the gateway itself and the multicast group.
  if (ssdp) {
    targets.push_back(*ssdp);
  } else {
    targets.push_back(Addr4{gateway, kSSDPPort});
    targets.push_back(Addr4{kSSDPGroup, kSSDPPort});
  }
  auto sendAll = [&] {
    for (const char* st : kSearchTargets) {
      auto msg = ssdpSearch(st);
      for (const auto& t : targets) c.SendTo(AsBytes(msg), t);
    }
  };
  sendAll();
  TimePoint resendAt = SystemClock().Now() + std::chrono::milliseconds(300);
  bool resent = false;

  std::vector<std::string> tried;
  std::vector<uint8_t> buf(2048);
  for (;;) {
    if (ctx.Done()) return std::nullopt;
    // The first wait stops after 300 ms so the searches can go out once more, as UDP may lose
    // them. After that the wait lasts until `end`, at most 1200 ms from the start.
    c.SetReadDeadline(resent ? end : std::min(end, resendAt));
    auto r = c.ReadFrom(buf);
    if (r.status == ReadStatus::Timeout) {
      if (!resent && SystemClock().Now() >= resendAt && SystemClock().Now() < end && !ctx.Done()) {
        sendAll();
        resent = true;
        continue;
      }
      return std::nullopt;
    }
    if (r.status == ReadStatus::Closed) return std::nullopt;
    if (r.status == ReadStatus::Error) {
      if (ctx.Done()) return std::nullopt;
      continue;
    }
    // A multicast search can be answered by other devices too; only the gateway's replies count.
    if (r.from.ip != gateway) continue;
    auto loc = ssdpLocation(AsString(ByteView(buf.data(), r.n)));
    // Two search targets, sent up to twice, can bring the same location several times. It is
    // fetched once, even if that fetch failed.
    if (loc.empty() || std::find(tried.begin(), tried.end(), loc) != tried.end()) continue;
    tried.push_back(loc);
    if (auto g = describe(ctx, loc, gateway)) return g;
  }
}

Result<std::map<std::string, std::string>> soap(const Igd& g, const Context& ctx, std::string_view action, const SoapArgs& args) {
  auto req = httpRequestFor(g.control);
  if (!req) return Fail(req.error());
  req->method = "POST";
  req->headers = {{"Content-Type", "text/xml; charset=\"utf-8\""},
                  {"SOAPAction", "\"" + g.service + "#" + std::string(action) + "\""}};
  req->body = soapEnvelope(g.service, action, args);
  auto resp = httpDo(ctx, *req);
  if (!resp) return Fail(Error::Context("upnp", resp.error()));
  // The fields are read before the status is judged, because a fault carries its errorCode in the
  // body of a non-200 answer.
  auto fields = soapFields(resp->body);
  if (resp->status == 200) return fields;
  if (auto it = fields.find("errorCode"); it != fields.end()) {
    if (auto code = net::ParseDecimal(it->second, 999999999)) return Fail(makeUpnpError(int(*code)));
  }
  return Failf("upnp: HTTP %d", resp->status);
}

}  // namespace qf::portmap
