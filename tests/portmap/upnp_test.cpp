// UPnP IGD fallback of mapPort against a fake device on loopback: SSDP, description, SOAP rules.
#include <gtest/gtest.h>

#include <set>

#include "portmap/fakes.h"
#include "portmap/portmap.h"

namespace qf::portmap {
namespace {

using namespace std::chrono_literals;
using testing::FakeHttp;
using testing::FakeUdp;
using testing::HttpCall;
using testing::HttpReply;
using testing::kLoopback;

const char* kV1 = "urn:schemas-upnp-org:service:WANIPConnection:1";
const char* kV2 = "urn:schemas-upnp-org:service:WANIPConnection:2";

// Both arguments go into the XML unescaped, so they must not contain markup characters such as &
// or <. The control URL may be relative or absolute; the cases below use both.
std::string service(const std::string& type, const std::string& control) {
  return "<service><serviceType>" + type + "</serviceType><serviceId>x</serviceId><controlURL>" + control +
         "</controlURL><eventSubURL>/evt</eventSubURL><SCPDURL>/scpd.xml</SCPDURL></service>";
}

// The services sit in the third nested device, so the parser has to descend to find them. An empty
// urlBase leaves the element out altogether instead of writing an empty one.
std::string description(const std::string& services, const std::string& urlBase = "") {
  return "<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\"><specVersion><major>1</major></specVersion>" +
         (urlBase.empty() ? std::string() : "<URLBase>" + urlBase + "</URLBase>") +
         "<device><deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:2</deviceType><deviceList><device>"
         "<deviceType>urn:schemas-upnp-org:device:WANDevice:2</deviceType><deviceList><device>"
         "<deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:2</deviceType><serviceList>" +
         services + "</serviceList></device></deviceList></device></deviceList></device></root>";
}

std::string envelope(const std::string& inner) {
  return "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
         "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>" +
         inner + "</s:Body></s:Envelope>";
}

// UPnP reports an action error as HTTP 500 with the real code inside the SOAP fault: fault(718)
// carries 718 in errorCode while the HTTP status stays 500.
HttpReply fault(int code) {
  return {500, envelope("<s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>"
                        "<UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>" +
                        std::to_string(code) + "</errorCode><errorDescription>e</errorDescription></UPnPError></detail></s:Fault>")};
}

// One POST as the device received it. soapAction keeps the raw header with its quotes, while
// action is just the name after the '#'. args is sorted by name, so comparing it says nothing
// about the order of arguments in the request.
struct SoapCall {
  std::string target, action, soapAction, contentType;
  std::map<std::string, std::string> args;
};

// A gateway whose PCP and NAT-PMP refuse at once, with a scripted UPnP IGD behind SSDP.
class FakeIGD {
 public:
  // 0 grants; a positive number is a UPnP error; -1 is an HTTP 500 without a fault code.
  std::function<int(uint16_t ext, uint32_t lease, int call)> onAdd = [](uint16_t, uint32_t, int) { return 0; };
  std::string externalIP = "203.0.113.9";
  // What GetSpecificPortMappingEntry returns, as element name and text. While it is empty the
  // device answers with error 714 instead.
  std::map<std::string, std::string> entry;
  std::string desc;
  std::atomic<bool> foreignSSDP{false};

  FakeIGD() { desc = description(service(kV1, "/ctl/IPConn")); }

  // Gateway and SSDP carry the ports of two separate fake sockets, and the HTTP port reaches
  // mapPort through the LOCATION header alone. A test that needs another PCP gateway replaces
  // Gateway afterwards.
  Options options(Clock* clock = nullptr) {
    Options o;
    o.Gateway = pcp.Addr();
    o.Local = kLoopback;
    o.UPnP = true;
    o.SSDP = ssdp.Addr();
    o.clock = clock;
    return o;
  }
  std::string location() { return Format("http://127.0.0.1:%u/rootDesc.xml", unsigned(http.Port())); }

  // Rebuilds the calls from the HTTP log in the log's order, leaving out the GET that fetches the
  // description. An empty action selects all POSTs. A missing header becomes an empty string, so a
  // comparison in the test fails instead of at() throwing.
  std::vector<SoapCall> soapCalls(const std::string& action = "") {
    std::vector<SoapCall> out;
    for (const auto& c : http.Calls()) {
      if (c.method != "POST") continue;
      SoapCall s{c.target, actionOf(c), c.headers.count("soapaction") ? c.headers.at("soapaction") : "",
                 c.headers.count("content-type") ? c.headers.at("content-type") : "", testing::soapArgsOf(c.body)};
      if (action.empty() || s.action == action) out.push_back(s);
    }
    return out;
  }
  // Lists the ports asked for, not the ports granted: an AddPortMapping refused with 718 is in
  // here too. The tests use the size as the number of attempts.
  std::vector<uint16_t> addedPorts() {
    std::vector<uint16_t> out;
    for (const auto& c : soapCalls("AddPortMapping")) out.push_back(uint16_t(std::stoi(c.args.at("NewExternalPort"))));
    return out;
  }
  std::vector<uint16_t> deletedPorts() {
    std::vector<uint16_t> out;
    for (const auto& c : soapCalls("DeletePortMapping")) out.push_back(uint16_t(std::stoi(c.args.at("NewExternalPort"))));
    return out;
  }

 private:
  static std::string actionOf(const HttpCall& c) {
    auto it = c.headers.find("soapaction");
    if (it == c.headers.end()) return "";
    auto hash = it->second.find('#');
    // The header reads "<service type>#<action>" in quotes, so the name runs from after the '#' to
    // the closing quote, which the next line removes. Without a '#', npos + 1 wraps to 0 and the
    // whole value is kept; it then matches no action and serve answers 401.
    std::string a = it->second.substr(hash + 1);
    if (!a.empty() && a.back() == '"') a.pop_back();
    return a;
  }

  // Answers by method and action name and does not look at the path or service type of a POST. A
  // call to the wrong control URL would therefore succeed here, which is why
  // MapsThroughTheChosenService compares target and soapAction itself.
  HttpReply serve(const HttpCall& c) {
    if (c.method == "GET") return c.target == "/rootDesc.xml" ? HttpReply{200, desc} : HttpReply{404, ""};
    std::string action = actionOf(c);
    auto args = testing::soapArgsOf(c.body);
    if (action == "AddPortMapping") {
      // The call number starts at 1 and counts refused attempts as well, so a script such as "call
      // <= 2" covers the first two tries whatever port they name.
      int code = onAdd(uint16_t(std::stoi(args["NewExternalPort"])), uint32_t(std::stoul(args["NewLeaseDuration"])), ++adds_);
      if (code == -1) return {500, ""};
      if (code != 0) return fault(code);
      // The reply names version 1 even when the client called the version 2 service, and the
      // version 2 case still has to end in a mapping.
      return {200, envelope("<u:AddPortMappingResponse xmlns:u=\"" + std::string(kV1) + "\"/>")};
    }
    if (action == "GetExternalIPAddress")
      return {200, envelope("<u:GetExternalIPAddressResponse xmlns:u=\"x\"><NewExternalIPAddress>" + externalIP +
                            "</NewExternalIPAddress></u:GetExternalIPAddressResponse>")};
    // The requested port is not compared with the entry: whatever the test put there is returned.
    // The test checks the port in the logged call instead.
    if (action == "GetSpecificPortMappingEntry") {
      if (entry.empty()) return fault(714);
      std::string inner;
      for (const auto& [k, v] : entry) inner += "<" + k + ">" + v + "</" + k + ">";
      return {200, envelope("<u:GetSpecificPortMappingEntryResponse xmlns:u=\"x\">" + inner + "</u:GetSpecificPortMappingEntryResponse>")};
    }
    // Deleting succeeds even for a port that was not added and leaves entry as it is; the request
    // log is the sole record of it.
    if (action == "DeletePortMapping") return {200, envelope("<u:DeletePortMappingResponse xmlns:u=\"x\"/>")};
    return fault(401);
  }

  int adds_ = 0;
  // Members are built in this order and destroyed in reverse. The SSDP handler uses http (through
  // location()) and foreign, so both must be declared before ssdp; the scripted state above them
  // outlives all the servers.
  FakeHttp http{[this](const HttpCall& c) { return serve(c); }};
  FakeUdp foreign{nullptr, IP4{127, 0, 0, 2}};
  FakeUdp ssdp{[this](const Bytes& p, const Addr4& from) -> std::vector<Bytes> {
    std::string s = ToString(p);
    // rfind from position 0 is a prefix test: a datagram that does not start with this request
    // line gets no answer.
    if (s.rfind("M-SEARCH * HTTP/1.1\r\n", 0) != 0) return {};
    auto st = s.find("ST: ");
    std::string target = s.substr(st + 4, s.find("\r\n", st) - st - 4);
    Bytes answer = ToBytes("HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nST: " + target + "\r\nUSN: uuid:1::" + target +
                           "\r\nEXT:\r\nSERVER: test\r\nLOCATION: " + location() + "\r\n\r\n");
    if (foreignSSDP) {
      foreign.Conn().SendTo(answer, from);
      return {};
    }
    return {answer};
  }};
  FakeUdp pcp{[](const Bytes& p, const Addr4&) -> std::vector<Bytes> {
    // Version 0 with result 1 is how a NAT-PMP-only gateway turns down PCP. Refusing, rather than
    // staying silent, spares the tests the wait for a second pass.
    if (p.size() == 60 && p[0] == 2) return {Bytes{0, 0x81, 0, 1, 0, 0, 0, 0}};
    // Result 2 in bytes 2-3, with the internal port copied back to bytes 8-9 so that the refusal
    // matches the request; opcode 1 is answered as 0x81 and 2 as 0x82. The two-byte address
    // request falls through and gets no answer.
    if (p.size() == 12 && p[0] == 0) return {Bytes{0, uint8_t(0x80 | p[1]), 0, 2, 0, 0, 0, 0, p[4], p[5], 0, 0, 0, 0, 0, 0}};
    return {};
  }};
};

TEST(UPnP, MapsThroughTheChosenService) {
  struct Case {
    const char* name;
    std::function<std::string(FakeIGD&)> desc;
    const char* path;
    const char* type;
  } cases[] = {
      {"one service", [](FakeIGD&) { return description(service(kV1, "/ctl/IPConn")); }, "/ctl/IPConn", kV1},
      {"version 2 preferred",
       [](FakeIGD&) { return description(service(kV1, "/ctl/IPConn1") + service(kV2, "/ctl/IPConn2")); }, "/ctl/IPConn2", kV2},
      {"URLBase on another host",
       [](FakeIGD& d) { return description(service(kV1, "ctl/IPConn"), d.location().replace(11, 1, "2")); }, "/ctl/IPConn", kV1},
      {"control URL on another host or HTTPS skipped",
       [](FakeIGD& d) {
         std::string other = d.location().replace(11, 1, "2");
         std::string https = "https" + d.location().substr(4);
         // The two unusable services are version 2 and come first, so neither list order nor the
         // preference for version 2 may win over the check of the control URL.
         return description(service(kV2, other) + service(kV2, https) + service(kV1, "/ctl/IPConn"));
       },
       "/ctl/IPConn", kV1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeIGD igd;
    // The description depends on the HTTP port, which is known once igd exists, and it has to be
    // in place before mapPort fetches it.
    igd.desc = c.desc(igd);
    auto out = mapPort(Context::Background(), igd.options(), MapRequest::UDP());
    ASSERT_EQ(out.text, "upnp:mapped");
    auto& m = *out.mapping;
    uint16_t local = m.LocalAddr().port;
    EXPECT_EQ(m.Proto, "upnp");
    EXPECT_EQ(m.External, (Addr4{IP4{203, 0, 113, 9}, local}));
    ASSERT_EQ(m.upnpDoors, (std::vector<UpnpDoor>{{local, 120}}));
    auto calls = igd.soapCalls();
    ASSERT_EQ(calls.size(), 2u);
    for (const auto& call : calls) {
      EXPECT_EQ(call.target, c.path);
      EXPECT_EQ(call.soapAction, "\"" + std::string(c.type) + "#" + call.action + "\"");
      EXPECT_EQ(call.contentType, "text/xml; charset=\"utf-8\"");
    }
    EXPECT_EQ(calls[0].action, "AddPortMapping");
    EXPECT_EQ(calls[0].args, (std::map<std::string, std::string>{{"NewExternalPort", std::to_string(local)},
                                                                 {"NewProtocol", "UDP"},
                                                                 {"NewInternalPort", std::to_string(local)},
                                                                 {"NewInternalClient", "127.0.0.1"},
                                                                 {"NewEnabled", "1"},
                                                                 {"NewPortMappingDescription", "Quillfen"},
                                                                 {"NewLeaseDuration", "120"}}));
    EXPECT_EQ(calls[1].action, "GetExternalIPAddress");
    m.Close();
    EXPECT_EQ(igd.deletedPorts(), std::vector<uint16_t>{local});
  }
}

TEST(UPnP, AnswerFromAnotherHostIsIgnored) {
  FakeIGD igd;
  igd.foreignSSDP = true;
  auto out = mapPort(Context::Background(), igd.options(), MapRequest::UDP());
  EXPECT_EQ(out.text, "none");
  EXPECT_TRUE(igd.soapCalls().empty());
}

TEST(UPnP, PermanentOnlyDeviceGetsLeaseZeroAndNoRenewal) {
  FakeClock clock;
  FakeIGD igd;
  // The device refuses any limited lease with 725, so the first add with 120 fails and the second,
  // with 0, is granted.
  igd.onAdd = [](uint16_t, uint32_t lease, int) { return lease != 0 ? 725 : 0; };
  auto out = mapPort(Context::Background(), igd.options(&clock), MapRequest::UDP());
  ASSERT_EQ(out.text, "upnp:mapped");
  auto adds = igd.soapCalls("AddPortMapping");
  ASSERT_EQ(adds.size(), 2u);
  EXPECT_EQ(adds[0].args["NewLeaseDuration"], "120");
  EXPECT_EQ(adds[1].args["NewLeaseDuration"], "0");
  EXPECT_EQ(out.mapping->upnpDoors[0].lease, 0u);
  EXPECT_EQ(out.mapping->lifetime, Duration(0));
  // A renewal task would arm its timer a moment after mapPort returns, so checking Pending() at
  // once could pass too early.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(clock.Pending(), 0u) << "nothing to renew";
  out.mapping->Close();
  EXPECT_EQ(igd.soapCalls("AddPortMapping").size(), 2u);
  EXPECT_EQ(igd.deletedPorts().size(), 1u);
}

TEST(UPnP, ConflictsMoveToInternalThenRandomPort) {
  const uint16_t internal = 31000;
  FakeIGD igd;
  // The first two adds conflict whatever their port: 443, then 31000. The third try, on a random
  // port, is granted.
  igd.onAdd = [](uint16_t, uint32_t, int call) { return call <= 2 ? 718 : 0; };
  auto out = mapPort(Context::Background(), igd.options(), MapRequest::TCP(internal, 443));
  ASSERT_EQ(out.text, "upnp:mapped");
  auto ports = igd.addedPorts();
  ASSERT_EQ(ports.size(), 3u);
  EXPECT_EQ(ports[0], 443);
  EXPECT_EQ(ports[1], internal);
  EXPECT_GE(ports[2], 20000);
  EXPECT_LE(ports[2], 59999);
  EXPECT_EQ(out.mapping->External.port, ports[2]);
  EXPECT_EQ(out.mapping->upnpDoors.size(), 1u) << "no second door off the suggested port";
  EXPECT_EQ(igd.soapCalls("AddPortMapping")[0].args["NewProtocol"], "TCP");
  out.mapping->Close();
}

TEST(UPnP, RandomPortIsUniformRangeAndNeverTheInternalPort) {
  std::set<uint16_t> seen;
  // 2000 draws from the 39999 ports left after excluding 20000 should give about 1950 different
  // ones, so the bound of 1900 leaves room for chance. The excluded port is the lower end of the
  // range, where an off-by-one would show.
  for (int i = 0; i < 2000; ++i) {
    uint16_t p = randomPort(20000);
    ASSERT_GE(p, 20000);
    ASSERT_LE(p, 59999);
    ASSERT_NE(p, 20000);
    seen.insert(p);
  }
  EXPECT_GT(seen.size(), 1900u);
}

TEST(UPnP, TCPDoorOnSuggestedPortGetsASecondDoor) {
  const uint16_t internal = 31000;
  struct Case {
    const char* name;
    std::function<int(uint16_t, uint32_t, int)> onAdd;
    // Main door first, each as external port and lease. The candidate lines follow the same order,
    // with the priority one lower for the second door (1677721855, then 1677721854).
    std::vector<UpnpDoor> doors;
    std::vector<std::string> lines;
  } cases[] = {
      {"443 granted", [](uint16_t, uint32_t, int) { return 0; }, {{443, 120}, {internal, 120}},
       {"candidate:qfmaptcp 1 tcp 1677721855 203.0.113.9 443 typ host tcptype passive generation 0",
        "candidate:qfmaptcp 1 tcp 1677721854 203.0.113.9 31000 typ host tcptype passive generation 0"}},
      {"443 in conflict", [](uint16_t ext, uint32_t, int) { return ext == 443 ? 718 : 0; }, {{internal, 120}},
       {"candidate:qfmaptcp 1 tcp 1677721855 203.0.113.9 31000 typ host tcptype passive generation 0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeIGD igd;
    igd.onAdd = c.onAdd;
    auto out = mapPort(Context::Background(), igd.options(), MapRequest::TCP(internal, 443));
    ASSERT_EQ(out.text, "upnp:mapped");
    EXPECT_EQ(out.mapping->upnpDoors, c.doors);
    EXPECT_EQ(out.mapping->Candidates(), c.lines);
    out.mapping->Close();
    std::vector<uint16_t> want;
    for (const auto& d : c.doors) want.push_back(d.ext);
    EXPECT_EQ(igd.deletedPorts(), want) << "every door removed, main door first";
  }
}

TEST(UPnP, PrivateExternalAddressIsNotPublic) {
  FakeIGD igd;
  igd.externalIP = "192.168.0.1";
  auto out = mapPort(Context::Background(), igd.options(), MapRequest::UDP());
  EXPECT_EQ(out.text, "not-public");
  EXPECT_FALSE(out.mapping);
  EXPECT_EQ(igd.deletedPorts(), igd.addedPorts());
  // Two empty lists would also be equal, so the count pins down that one door was opened and
  // removed again.
  EXPECT_EQ(igd.deletedPorts().size(), 1u);
}

TEST(UPnP, UnknownAddOutcomeIsCheckedAndCleanedUp) {
  struct Case {
    const char* name;
    std::string client;
    bool deleted;
  } cases[] = {{"entry points here", "127.0.0.1", true}, {"entry points elsewhere", "127.0.0.9", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeIGD igd;
    // An HTTP 500 without a fault code leaves open whether the device made the mapping, so mapPort
    // has to look the entry up before deciding on a delete.
    igd.onAdd = [](uint16_t, uint32_t, int) { return -1; };
    igd.entry = {{"NewInternalClient", c.client}, {"NewInternalPort", "31000"}, {"NewEnabled", "1"}};
    auto out = mapPort(Context::Background(), igd.options(), MapRequest::TCP(31000, 443));
    EXPECT_EQ(out.text, "none");
    EXPECT_EQ(igd.addedPorts().size(), 1u) << "an unknown failure is not retried";
    auto checks = igd.soapCalls("GetSpecificPortMappingEntry");
    ASSERT_EQ(checks.size(), 1u);
    EXPECT_EQ(checks[0].args["NewExternalPort"], "443");
    EXPECT_EQ(igd.deletedPorts(), c.deleted ? std::vector<uint16_t>{443} : std::vector<uint16_t>{});
  }
}

TEST(UPnP, NotPublicFromPCPSurvivesUPnPNone) {
  FakeIGD igd;
  igd.onAdd = [](uint16_t, uint32_t, int) { return 501; };
  FakeUdp gw([](const Bytes& p, const Addr4&) -> std::vector<Bytes> {
    // NAT-PMP requests are shorter and get no answer, so the PCP grant is the sole source of the
    // private address.
    if (p.size() != 60) return {};
    Bytes b(60, 0);
    b[0] = 2;
    b[1] = 0x81;
    // Echoing the lifetime serves both uses: a request for 120 is granted for 120, and the delete,
    // which asks for 0, is confirmed with 0.
    PutU32BE(&b[4], GetU32BE(&p[4]));
    // Copies the nonce, protocol and internal port, and with bytes 42-43 also the suggested port.
    // The granted port must therefore be written after this copy, or it would be overwritten.
    std::copy(p.begin() + 24, p.begin() + 44, b.begin() + 24);
    PutU16BE(&b[42], 40000);
    auto m = mapped4({10, 1, 2, 3});
    std::copy(m.begin(), m.end(), b.begin() + 44);
    return {b};
  });
  Options o = igd.options();
  o.Gateway = gw.Addr();
  auto out = mapPort(Context::Background(), o, MapRequest::UDP());
  // UPnP alone would end in "none" here because its add fails with 501; the more telling result
  // from PCP has to be kept.
  EXPECT_EQ(out.text, "not-public");
  EXPECT_EQ(igd.addedPorts().size(), 1u);
}

TEST(UPnP, RenewsEveryLeasedDoorAndCloseDeletesThem) {
  FakeClock clock;
  FakeIGD igd;
  std::atomic<bool> failing{false};
  igd.onAdd = [&](uint16_t, uint32_t, int) { return failing ? 501 : 0; };
  auto out = mapPort(Context::Background(), igd.options(&clock), MapRequest::TCP(31000, 443));
  ASSERT_EQ(out.text, "upnp:mapped");
  ASSERT_EQ(out.mapping->upnpDoors.size(), 2u);
  // Waits up to 2 s of real time (400 times 5 ms) for the renewal task to sleep on the fake clock.
  // The counts read after it rely on a pass arming its next timer once its calls are done.
  auto armed = [&] {
    for (int i = 0; i < 400 && clock.Pending() == 0; ++i) std::this_thread::sleep_for(5ms);
    return clock.Pending() == 1;
  };
  ASSERT_TRUE(armed());
  clock.Advance(59s);
  EXPECT_EQ(clock.Pending(), 1u) << "the renewal is not due yet";
  EXPECT_EQ(igd.addedPorts().size(), 2u);
  // 59 s and 1 s make 60 s, half of the 120 s lease.
  clock.Advance(1s);
  ASSERT_TRUE(armed());
  EXPECT_EQ(igd.addedPorts(), (std::vector<uint16_t>{443, 31000, 443, 31000}));
  EXPECT_EQ(igd.soapCalls("AddPortMapping")[3].args["NewLeaseDuration"], "120");

  // A failed pass retries after a quarter of the lease, at most 5 s.
  failing = true;
  clock.Advance(60s);
  ASSERT_TRUE(armed());
  // Refused renewals are logged too: two first adds, two renewals and two failed tries make 6.
  EXPECT_EQ(igd.addedPorts().size(), 6u);
  clock.Advance(4900ms);
  EXPECT_EQ(clock.Pending(), 1u) << "the renewal is not due yet";
  EXPECT_EQ(igd.addedPorts().size(), 6u);
  // A quarter of 120 s would be 30 s, so the cap of 5 s applies: 4.9 s is too early and 0.1 s more
  // sets off the retry.
  clock.Advance(100ms);
  ASSERT_TRUE(armed());
  EXPECT_EQ(igd.addedPorts().size(), 8u);

  out.mapping->Close();
  // Both doors are still deleted although the last two passes failed, since a failed renewal does
  // not show that the device has dropped the mapping.
  EXPECT_EQ(igd.deletedPorts(), (std::vector<uint16_t>{443, 31000}));
  EXPECT_EQ(clock.Pending(), 0u);
}

}  // namespace
}  // namespace qf::portmap
