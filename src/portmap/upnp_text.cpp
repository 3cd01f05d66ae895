#include "portmap/upnp.h"

// Text handling of UPnP: SSDP, descriptions, SOAP envelopes; no sockets.

#include <boost/url.hpp>
#include <pugixml.hpp>

#include <cstring>

#include "net/text.h"

namespace qf::portmap {

// The order is a preference: chooseService looks for the first type among all services before it
// considers the next.
const char* const kServiceTypes[3] = {
    "urn:schemas-upnp-org:service:WANIPConnection:2",
    "urn:schemas-upnp-org:service:WANIPConnection:1",
    "urn:schemas-upnp-org:service:WANPPPConnection:1",
};
const char* const kSearchTargets[2] = {
    "urn:schemas-upnp-org:device:InternetGatewayDevice:1",
    "urn:schemas-upnp-org:device:InternetGatewayDevice:2",
};

Error makeUpnpError(int code) { return Error::WithPayload(Format("upnp: error %d", code), UpnpError{code}); }

// Errors without this payload, such as a plain HTTP status or a transport failure, give nullopt;
// upnpAddDoor then checks whether the add took effect anyway.
std::optional<int> upnpErrorCode(const Error& err) {
  if (const auto* e = As<UpnpError>(err)) return e->code;
  return std::nullopt;
}

namespace {

// Drops a namespace prefix, which each device may choose freely: "u:errorCode" becomes
// "errorCode". The view points into the given name and must not outlive it.
std::string_view localName(const char* name) {
  std::string_view n(name);
  auto colon = n.rfind(':');
  return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

std::string xmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      // Tab and line breaks become character references because XML parsers may normalize the raw
      // characters.
      case '\t': out += "&#x9;"; break;
      case '\n': out += "&#xA;"; break;
      case '\r': out += "&#xD;"; break;
      default: out += c;
    }
  }
  return out;
}

// The text directly inside an element before its first child element.
std::string leadingText(const pugi::xml_node& n) {
  std::string t;
  for (auto c = n.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_element) break;
    if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) t += c.value();
  }
  return t;
}

pugi::xml_parse_result loadXML(pugi::xml_document& doc, std::string_view xml) {
  // load_buffer works on its own copy, so the caller's text need not outlive the document.
  return doc.load_buffer(xml.data(), xml.size(), pugi::parse_default);
}

}  // namespace

// MX: 1 lets a device delay its answer by up to a second, which still fits the 1200 ms that
// findIGD waits.
std::string ssdpSearch(std::string_view st) {
  return "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 1\r\nST: " + std::string(st) +
         "\r\n\r\n";
}

std::string ssdpLocation(std::string_view answer) {
  std::vector<std::string_view> lines;
  while (true) {
    auto e = answer.find("\r\n");
    // Without a further line break e is npos, so substr takes the whole rest as the last line.
    lines.push_back(answer.substr(0, e));
    if (e == std::string_view::npos) break;
    answer.remove_prefix(e + 2);
  }
  if (lines.empty() || lines[0].substr(0, 7) != "HTTP/1." || lines[0].find(" 200") == std::string_view::npos) return "";
  for (size_t i = 1; i < lines.size(); ++i) {
    auto colon = lines[i].find(':');
    if (colon == std::string_view::npos) continue;
    // Header names match in any case. Splitting at the first colon keeps those inside the URL.
    if (net::EqualFold(net::TrimSpace(lines[i].substr(0, colon)), "location"))
      return std::string(net::TrimSpace(lines[i].substr(colon + 1)));
  }
  return "";
}

// Compares the literal address in the URL, so a host name is refused even if it would resolve to
// the gateway.
bool onRouter(std::string_view url, const IP4& gateway) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return false;
  if (u->scheme() != "http") return false;
  if (u->host_type() != boost::urls::host_type::ipv4) return false;
  auto b = u->host_ipv4_address().to_bytes();
  return IP4{b[0], b[1], b[2], b[3]} == gateway;
}

UpnpDescription parseDescription(std::string_view xml) {
  UpnpDescription d;
  pugi::xml_document doc;
  loadXML(doc, xml);
  // Walks whatever was read, as a streaming reader would before a syntax error.
  struct Walker : pugi::xml_tree_walker {
    UpnpDescription* d;
    bool for_each(pugi::xml_node& n) override {
      // Returning true continues the traversal, so services are found at whatever depth embedded
      // devices place them.
      if (n.type() != pugi::node_element) return true;
      auto name = localName(n.name());
      if (name == "URLBase") {
        d->URLBase = std::string(net::TrimSpace(leadingText(n)));
      } else if (name == "service") {
        UpnpService s;
        for (auto c = n.first_child(); c; c = c.next_sibling()) {
          if (c.type() != pugi::node_element) continue;
          auto cn = localName(c.name());
          if (cn == "serviceType") s.ServiceType = std::string(net::TrimSpace(c.child_value()));
          if (cn == "controlURL") s.ControlURL = std::string(net::TrimSpace(c.child_value()));
        }
        // Entries lacking a type or control URL are kept here; chooseService skips them.
        d->services.push_back(std::move(s));
      }
      return true;
    }
  } w;
  w.d = &d;
  doc.traverse(w);
  return d;
}

std::optional<Igd> chooseService(const UpnpDescription& d, std::string_view location, const IP4& gateway) {
  std::string base(location);
  // A URLBase that is malformed or points away from the gateway is ignored, and the description's
  // own location serves as the base.
  if (!d.URLBase.empty() && boost::urls::parse_uri(d.URLBase) && onRouter(d.URLBase, gateway)) base = d.URLBase;
  auto baseURL = boost::urls::parse_uri(base);
  if (!baseURL) return std::nullopt;
  for (const char* type : kServiceTypes) {
    for (const auto& s : d.services) {
      if (s.ServiceType != type || s.ControlURL.empty()) continue;
      auto ref = boost::urls::parse_uri_reference(s.ControlURL);
      if (!ref) continue;
      boost::urls::url dest;
      if (!boost::urls::resolve(*baseURL, *ref, dest)) continue;
      std::string resolved(dest.buffer());
      // An absolute control URL replaces the base's host, so the resolved result is checked again.
      // A service that fails is passed over and the search goes on.
      if (onRouter(resolved, gateway)) return Igd{resolved, type};
    }
  }
  return std::nullopt;
}

std::string soapEnvelope(std::string_view service, std::string_view action, const SoapArgs& args) {
  std::string b = "<?xml version=\"1.0\"?>";
  b += "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
       "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>";
  b += "<u:" + std::string(action) + " xmlns:u=\"" + xmlEscape(service) + "\">";
  // Only values are escaped. Argument names and the action are written as they stand, so they must
  // be valid XML names; the arguments keep the order of the vector.
  for (const auto& [name, value] : args) b += "<" + name + ">" + xmlEscape(value) + "</" + name + ">";
  b += "</u:" + std::string(action) + "></s:Body></s:Envelope>";
  return b;
}

std::map<std::string, std::string> soapFields(std::string_view xml) {
  std::map<std::string, std::string> fields;
  pugi::xml_document doc;
  loadXML(doc, xml);
  struct Walker : pugi::xml_tree_walker {
    std::map<std::string, std::string>* f;
    bool for_each(pugi::xml_node& n) override {
      if (n.type() != pugi::node_element) return true;
      std::string raw = leadingText(n);
      auto text = net::TrimSpace(raw);
      // Elements without text of their own, such as the envelope, are left out. If a name occurs
      // twice, the later non-empty value wins.
      if (!text.empty()) (*f)[std::string(localName(n.name()))] = std::string(text);
      return true;
    }
  } w;
  w.f = &fields;
  doc.traverse(w);
  return fields;
}

}  // namespace qf::portmap
