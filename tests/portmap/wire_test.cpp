// Packets, parsers, address tests, candidate lines, route choice and UPnP text handling.
#include <gtest/gtest.h>

#include "portmap/gateway.h"
#include "portmap/http.h"
#include "portmap/upnp.h"
#include "portmap/candidates.h"
#include "portmap/natpmp.h"
#include "portmap/pcp.h"

namespace qf::portmap {
namespace {

// Twelve distinct bytes, so a nonce copied to the wrong offset or in the wrong order shows up in a
// byte comparison. It is also the default nonce of pcpResponse, which lets the parser tests pass
// the same value as the expected one.
const Bytes kNonce{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

TEST(PCP, MapRequestLayout) {
  Bytes b = pcpMapRequest(IP4{192, 168, 1, 20}, kNonce, false, 0x1234, 0x5678, 120);
  Bytes want{2, 1, 0, 0, 0, 0, 0, 120,                                   // version, opcode, reserved, lifetime
             0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 168, 1, 20,  // client address
             1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12,                      // nonce
             17, 0, 0, 0, 0x12, 0x34, 0x56, 0x78,                        // protocol, internal and suggested port
             0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0, 0, 0};      // no preferred external address
  EXPECT_EQ(b, want);
  // A lifetime of 0 is how PCP asks for a mapping to be removed. The MAP part starts after the
  // 24-byte header, so the protocol byte sits at 24 + 12 = 36, after the nonce, and the two ports
  // at 40 and 42. Protocol 6 is TCP, chosen here by the true argument.
  Bytes del = pcpMapRequest(IP4{192, 168, 1, 20}, kNonce, true, 80, 443, 0);
  EXPECT_EQ(del[36], 6);
  EXPECT_EQ(GetU32BE(&del[4]), 0u);
  EXPECT_EQ(GetU16BE(&del[40]), 80);
  EXPECT_EQ(GetU16BE(&del[42]), 443);
}

// Builds an answer that parsePCPMapResponse accepts when asked for kNonce, UDP and internal port
// 0x1234. The defaults hold those values, so a test can override one of them and know that a
// refusal comes from that field alone.
Bytes pcpResponse(uint8_t result, uint32_t lifetime, uint16_t port, std::array<uint8_t, 16> ext, uint16_t internal = 0x1234,
                  uint8_t proto = 17, Bytes nonce = kNonce) {
  // 24 header bytes plus 36 for the MAP part. Filling with zeros first takes care of the reserved
  // bytes, which are not written below.
  Bytes b(60, 0);
  b[0] = 2;
  // The response bit 0x80 together with opcode 1, MAP. Without that bit the packet would read as a
  // request.
  b[1] = 0x81;
  b[3] = result;
  PutU32BE(&b[4], lifetime);
  // The epoch is fixed at 99, and ParseResponse expects that number back.
  PutU32BE(&b[8], 99);
  std::copy(nonce.begin(), nonce.end(), b.begin() + 24);
  b[36] = proto;
  PutU16BE(&b[40], internal);
  PutU16BE(&b[42], port);
  std::copy(ext.begin(), ext.end(), b.begin() + 44);
  return b;
}

TEST(PCP, ParseResponse) {
  auto r = parsePCPMapResponse(pcpResponse(0, 7200, 40000, mapped4({203, 0, 113, 9})), kNonce, false, 0x1234);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Result, 0);
  EXPECT_EQ(r->Lifetime, 7200u);
  EXPECT_EQ(r->Epoch, 99u);
  EXPECT_EQ(r->Port, 40000);
  ASSERT_TRUE(r->IP);
  EXPECT_EQ(*r->IP, (IP4{203, 0, 113, 9}));

  // The other twelve bytes are zero, which gives 2001:db8::, an address without the ::ffff: prefix
  // of a mapped IPv4 one. The answer as a whole must still parse, with only IP left empty, so
  // callers have to test IP separately.
  std::array<uint8_t, 16> v6{0x20, 0x01, 0x0d, 0xb8};
  auto r6 = parsePCPMapResponse(pcpResponse(0, 7200, 40000, v6), kNonce, false, 0x1234);
  ASSERT_TRUE(r6);
  EXPECT_FALSE(r6->IP);
}

TEST(PCP, ResponsesThatDoNotMatch) {
  // The baseline for the cases below, which each spoil one thing. "short" drops just the last of
  // the 60 bytes, and "request opcode" clears only the response bit.
  auto ok = pcpResponse(0, 60, 1, mapped4({1, 2, 3, 4}));
  struct Case {
    const char* name;
    Bytes b;
  } cases[] = {
      {"short", Bytes(ok.begin(), ok.begin() + 59)},
      {"other nonce", pcpResponse(0, 60, 1, mapped4({1, 2, 3, 4}), 0x1234, 17, Bytes(12, 7))},
      {"other protocol", pcpResponse(0, 60, 1, mapped4({1, 2, 3, 4}), 0x1234, 6)},
      {"other internal port", pcpResponse(0, 60, 1, mapped4({1, 2, 3, 4}), 0x1235)},
      {"request opcode", [&] { Bytes b = ok; b[1] = 0x01; return b; }()},
      {"version 1", [&] { Bytes b = ok; b[0] = 1; return b; }()},
  };
  for (const auto& c : cases) EXPECT_FALSE(parsePCPMapResponse(c.b, kNonce, false, 0x1234)) << c.name;
}

TEST(NATPMP, Packets) {
  EXPECT_EQ(natpmpMapRequest(false, 0x1234, 0x5678, 120), (Bytes{0, 1, 0, 0, 0x12, 0x34, 0x56, 0x78, 0, 0, 0, 120}));
  // Opcode 2 is TCP and 1 is UDP. Port 443 is 0x01BB, hence the bytes 1 and 187.
  EXPECT_EQ(natpmpMapRequest(true, 80, 443, 120), (Bytes{0, 2, 0, 0, 0, 80, 1, 187, 0, 0, 0, 120}));
  // A delete is a map request whose external port and lifetime are both zero; the internal port
  // and the protocol name the mapping.
  EXPECT_EQ(natpmpDeleteRequest(true, 80), (Bytes{0, 2, 0, 0, 0, 80, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(natpmpExternalRequest(), (Bytes{0, 0}));
}

TEST(NATPMP, Answers) {
  // The fields are opcode 0x81 for UDP, result 0, epoch 5, internal port 0x1234, external port
  // 0x9c40 = 40000 and lifetime 0x1c20 = 7200.
  Bytes map{0, 0x81, 0, 0, 0, 0, 0, 5, 0x12, 0x34, 0x9c, 0x40, 0, 0, 0x1c, 0x20};
  auto a = parseNatpmpMapAnswer(map, false, 0x1234);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Result, 0);
  EXPECT_EQ(a->Epoch, 5u);
  EXPECT_EQ(a->External, 40000);
  EXPECT_EQ(a->Lifetime, 7200u);
  EXPECT_FALSE(parseNatpmpMapAnswer(map, true, 0x1234)) << "TCP answer opcode is 0x82";
  EXPECT_FALSE(parseNatpmpMapAnswer(map, false, 0x1235));
  // One byte short of the 16 a map answer takes.
  EXPECT_FALSE(parseNatpmpMapAnswer(Bytes(map.begin(), map.begin() + 15), false, 0x1234));

  auto e = parseNatpmpExternalAnswer(Bytes{0, 0x80, 0, 0, 0, 0, 0, 1, 203, 0, 113, 4});
  ASSERT_TRUE(e);
  EXPECT_EQ(e->IP, (IP4{203, 0, 113, 4}));
  // A refusal may stop after the result code, so four bytes are enough when the result is not 0.
  // The successful answer further down has eight bytes but no address, and that one is rejected.
  auto refused = parseNatpmpExternalAnswer(Bytes{0, 0x80, 0, 3});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->Result, 3);
  EXPECT_FALSE(parseNatpmpExternalAnswer(Bytes{0, 0x80, 0, 0, 0, 0, 0, 1}));
}

TEST(Address, PublicAndPrivate) {
  struct Case {
    IP4 ip;
    bool pub, privGw;
  } cases[] = {
      {{203, 0, 113, 5}, true, false},  {{8, 8, 8, 8}, true, false},        {{100, 64, 1, 1}, false, false},
      {{100, 127, 255, 255}, false, false}, {{100, 128, 0, 1}, true, false}, {{10, 1, 2, 3}, false, true},
      {{172, 16, 0, 1}, false, true},   {{172, 31, 255, 1}, false, true},   {{172, 32, 0, 1}, true, false},
      {{192, 168, 1, 1}, false, true},  {{127, 0, 0, 1}, false, false},     {{169, 254, 1, 1}, false, false},
      {{0, 0, 0, 0}, false, false},     {{224, 0, 0, 1}, false, false},     {{239, 255, 255, 250}, false, false},
      {{255, 255, 255, 255}, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PublicIP4(c.ip), c.pub) << net::IPString(c.ip);
    EXPECT_EQ(PrivateGateway(c.ip), c.privGw) << net::IPString(c.ip);
  }
}

TEST(Candidates, Lines) {
  EXPECT_EQ(Candidate({203, 0, 113, 7}, 40000),
            "candidate:qfmap 1 udp 1694498815 203.0.113.7 40000 typ srflx raddr 0.0.0.0 rport 0 generation 0");
  EXPECT_EQ(tcpCandidate({203, 0, 113, 7}, 443, kMappedTCPPriority),
            "candidate:qfmaptcp 1 tcp 1677721855 203.0.113.7 443 typ host tcptype passive generation 0");
  EXPECT_EQ(bridgeCandidate({192, 168, 1, 2}, 5000), "candidate:qfbridge 1 udp 2130706431 192.168.1.2 5000 typ host generation 0");
  // ICE computes a priority as type preference << 24, plus local preference << 8, plus 256 minus
  // the component. With component 1 that ends in 255, and 100, 65535 and 255 give the 1694498815
  // in the line above.
  EXPECT_EQ(kMappedUDPPriority, (100u << 24) + (65535u << 8) + 255u);
  // The local preference is 0 here, so the mapped TCP candidate ranks below the mapped UDP one
  // although both use type preference 100.
  EXPECT_EQ(kMappedTCPPriority, (100u << 24) + 255u);
  EXPECT_EQ(kBridgePriority, (126u << 24) + (65535u << 8) + 255u);
}

// Builds a STUN message with the given attributes in order. The default type 0x0001 is a binding
// request; the transaction id stays zero.
Bytes stunWith(std::vector<std::pair<uint16_t, std::string>> attrs, uint16_t type = 0x0001) {
  Bytes b(20, 0);
  PutU16BE(&b[0], type);
  PutU32BE(&b[4], 0x2112A442);
  for (const auto& [t, v] : attrs) {
    size_t off = b.size();
    // Values are padded to a multiple of four: "abcd:w" has 6 bytes and takes 8, or 12 with its
    // attribute header. The buffer must grow before the writes below, since resize can move the
    // storage.
    b.resize(off + 4 + ((v.size() + 3) & ~size_t(3)), 0);
    PutU16BE(&b[off], t);
    // The attribute length is the size before padding, so a reader has to round it up itself to
    // find the next attribute.
    PutU16BE(&b[off + 2], uint16_t(v.size()));
    std::copy(v.begin(), v.end(), b.begin() + long(off) + 4);
  }
  // The message length leaves out the 20-byte header and is known only once the attributes are in
  // place.
  PutU16BE(&b[2], uint16_t(b.size() - 20));
  return b;
}

// A datagram matches only if it is a well-formed binding request whose first USERNAME (0x0006)
// starts with the fragment and a colon. What follows the colon does not matter, and an empty
// fragment matches nothing. The malformed rows overwrite the message length at offset 2, the first
// attribute's length at offset 22, or a cookie byte at offset 4.
TEST(STUN, ForUfrag) {
  struct Case {
    const char* name;
    Bytes d;
    std::string ufrag;
    bool want;
  } cases[] = {
      {"match", stunWith({{0x0006, "abcd:wxyz"}}), "abcd", true},
      {"after another attribute", stunWith({{0x8022, "x"}, {0x0006, "abcd:w"}}), "abcd", true},
      {"only the first username counts", stunWith({{0x0006, "zzzz:w"}, {0x0006, "abcd:w"}}), "abcd", false},
      {"other fragment", stunWith({{0x0006, "abce:wxyz"}}), "abcd", false},
      {"no colon", stunWith({{0x0006, "abcdwxyz"}}), "abcd", false},
      {"fragment only", stunWith({{0x0006, "abcd"}}), "abcd", false},
      {"colon at the end is enough", stunWith({{0x0006, "abcd:"}}), "abcd", true},
      {"empty ufrag", stunWith({{0x0006, ":x"}}), "", false},
      {"empty username at the very end", stunWith({{0x8022, "abcdefgh"}, {0x0006, ""}}), "abcd", false},
      {"no username", stunWith({{0x8022, "x"}}), "abcd", false},
      {"binding response", stunWith({{0x0006, "abcd:w"}}, 0x0101), "abcd", false},
      {"short", Bytes(19, 0), "abcd", false},
      {"length beyond datagram", [] { Bytes b = stunWith({{0x0006, "abcd:w"}}); PutU16BE(&b[2], 200); return b; }(), "abcd", false},
      {"attribute beyond length", [] { Bytes b = stunWith({{0x0006, "abcd:w"}}); PutU16BE(&b[22], 50); return b; }(), "abcd", false},
      {"bad cookie", [] { Bytes b = stunWith({{0x0006, "abcd:w"}}); b[4] = 0; return b; }(), "abcd", false},
  };
  for (const auto& c : cases) EXPECT_EQ(STUNForUfrag(c.d, c.ufrag), c.want) << c.name;
}

TEST(Gateway, PrefixLength) {
  EXPECT_EQ(prefixLen({255, 255, 255, 0}), 24);
  // 0 is the answer for a default route as well as for a mask with gaps, so the result alone does
  // not tell the two apart.
  EXPECT_EQ(prefixLen({0, 0, 0, 0}), 0);
  EXPECT_EQ(prefixLen({255, 255, 255, 255}), 32);
  EXPECT_EQ(prefixLen({255, 0, 255, 0}), 0) << "not a run of ones";
}

TEST(Gateway, ProcRouteAndNextHop) {
  const char* text =
      "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
      "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
      "eth0\t0001A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n"
      "wlan0\t00000000\t010010AC\t0003\t0\t0\t50\t00000000\t0\t0\t0\n";
  // The header and the wlan0 row are left out, so the wlan0 default route cannot win with its
  // lower metric of 50.
  auto rows = parseProcRoute(text, "eth0");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].gw, (IP4{192, 168, 1, 1}));
  EXPECT_EQ(rows[0].metric, 100u);
  EXPECT_EQ(rows[1].dst, (IP4{192, 168, 1, 0}));
  EXPECT_EQ(prefixLen(rows[1].mask), 24);
  // A gateway of 00000000 becomes an empty optional, which marks the network as directly attached.
  EXPECT_FALSE(rows[1].gw);
  EXPECT_EQ(nextHop(rows, {74, 125, 250, 129}), (IP4{192, 168, 1, 1}));
  EXPECT_FALSE(nextHop(rows, {192, 168, 1, 7})) << "on-link: no next hop";

  auto row = [](IP4 dst, IP4 mask, std::optional<IP4> gw, uint32_t metric) { return IpRoute{dst, mask, gw, metric}; };
  std::vector<IpRoute> table{
      row({0, 0, 0, 0}, {0, 0, 0, 0}, IP4{10, 0, 0, 1}, 10),
      row({74, 0, 0, 0}, {255, 0, 0, 0}, IP4{10, 0, 0, 2}, 50),
      row({74, 0, 0, 0}, {255, 0, 0, 0}, IP4{10, 0, 0, 3}, 20),
      row({74, 0, 0, 0}, {255, 0, 0, 0}, IP4{10, 0, 0, 4}, 20),
      row({74, 125, 0, 0}, {255, 0, 255, 0}, IP4{10, 0, 0, 5}, 1),
  };
  EXPECT_EQ(nextHop(table, {74, 1, 1, 1}), (IP4{10, 0, 0, 3})) << "longest prefix, lower metric, earlier row";
  EXPECT_EQ(nextHop(table, {8, 8, 8, 8}), (IP4{10, 0, 0, 1}));
  table.push_back(row({8, 8, 0, 0}, {255, 255, 0, 0}, IP4{0, 0, 0, 0}, 1));
  EXPECT_FALSE(nextHop(table, {8, 8, 8, 8})) << "unspecified next hop";
}

TEST(SSDP, SearchAndLocation) {
  EXPECT_EQ(ssdpSearch("urn:schemas-upnp-org:device:InternetGatewayDevice:1"),
            "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 1\r\n"
            "ST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n\r\n");
  // Only a 200 status line counts, so a NOTIFY is ignored even with a location in it. The header
  // name matches in any case and with spaces around it, but must match whole: "locations" does
  // not. The first of two locations wins, and an empty string means none was found.
  struct Case {
    const char* answer;
    const char* want;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nST: x\r\nLOCATION: http://192.168.1.1:5000/rootDesc.xml\r\n\r\n", "http://192.168.1.1:5000/rootDesc.xml"},
      {"HTTP/1.1 200 OK\r\n Location :  http://a/b \r\nLocation: http://c/\r\n", "http://a/b"},
      {"HTTP/1.0 200 OK\r\nlocation:http://x:1/d\r\n", "http://x:1/d"},
      {"HTTP/1.1 404 Not Found\r\nLOCATION: http://a/b\r\n", ""},
      {"NOTIFY * HTTP/1.1\r\nLOCATION: http://a/b\r\n", ""},
      {"HTTP/1.1 200 OK\r\nST: x\r\n", ""},
      {"HTTP/1.1 200 OK\r\nlocations: http://a/b\r\n", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ssdpLocation(c.answer), c.want) << c.answer;
}

// The host must be the gateway's address written as IPv4, with the scheme in lower-case http. The
// port is free, and a host name is refused rather than looked up.
TEST(UPnP, OnRouter) {
  IP4 gw{192, 168, 1, 1};
  struct Case {
    const char* url;
    bool want;
  } cases[] = {
      {"http://192.168.1.1:5000/ctl", true},  {"http://192.168.1.1/ctl", true},
      {"https://192.168.1.1:5000/ctl", false}, {"HTTP://192.168.1.1/ctl", false},
      {"http://192.168.1.2:5000/ctl", false}, {"http://router.local:5000/ctl", false},
      {"http://[::1]:5000/ctl", false},       {"/ctl", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(onRouter(c.url, gw), c.want) << c.url;
}

// A format string: the first %s is URLBase, the second the control URL of the version 2 service.
// Version 1 comes first in the document, so picking version 2 shows a preference and not mere
// order. The spaces around URLBase and the first control URL check that text is trimmed.
const char* kDescription = R"(<?xml version="1.0"?>
<root xmlns="urn:schemas-upnp-org:device-1-0">
 <URLBase> %s </URLBase>
 <device><deviceList><device><deviceList><device>
  <serviceList>
   <service><serviceType>urn:schemas-upnp-org:service:WANIPConnection:1</serviceType>
    <controlURL> /ctl/IPConn1 </controlURL></service>
   <service><serviceType>urn:schemas-upnp-org:service:WANIPConnection:2</serviceType>
    <controlURL>%s</controlURL></service>
  </serviceList></device></deviceList></device></deviceList></device>
</root>)";

TEST(UPnP, ChooseService) {
  IP4 gw{192, 168, 1, 1};
  const char* loc = "http://192.168.1.1:5000/rootDesc.xml";
  struct Case {
    const char* name;
    const char* base;
    const char* v2control;
    std::optional<Igd> want;
  } cases[] = {
      {"version 2 preferred", "", "/ctl/IPConn2",
       Igd{"http://192.168.1.1:5000/ctl/IPConn2", "urn:schemas-upnp-org:service:WANIPConnection:2"}},
      {"URLBase on the router", "http://192.168.1.1:6000/", "ctl/IPConn2",
       Igd{"http://192.168.1.1:6000/ctl/IPConn2", "urn:schemas-upnp-org:service:WANIPConnection:2"}},
      {"URLBase elsewhere falls back to the location", "http://10.9.9.9:6000/", "/ctl/IPConn2",
       Igd{"http://192.168.1.1:5000/ctl/IPConn2", "urn:schemas-upnp-org:service:WANIPConnection:2"}},
      {"control URL elsewhere is skipped", "", "http://10.9.9.9:5000/ctl",
       Igd{"http://192.168.1.1:5000/ctl/IPConn1", "urn:schemas-upnp-org:service:WANIPConnection:1"}},
      {"HTTPS control URL is skipped", "", "https://192.168.1.1:5000/ctl",
       Igd{"http://192.168.1.1:5000/ctl/IPConn1", "urn:schemas-upnp-org:service:WANIPConnection:1"}},
  };
  for (const auto& c : cases) {
    auto d = parseDescription(Format(kDescription, c.base, c.v2control));
    ASSERT_EQ(d.services.size(), 2u) << c.name;
    EXPECT_EQ(chooseService(d, loc, gw), c.want) << c.name;
  }
  auto other = parseDescription(
      "<root><device><serviceList><service><serviceType>urn:schemas-upnp-org:service:Layer3Forwarding:1</serviceType>"
      "<controlURL>/l3f</controlURL></service></serviceList></device></root>");
  EXPECT_FALSE(chooseService(other, loc, gw));
  EXPECT_FALSE(chooseService(parseDescription("<root><oops"), loc, gw));
}

TEST(SOAP, EnvelopeAndFields) {
  // Arguments keep their order, an empty value still gets its pair of tags, and the characters <,
  // &, > and " are escaped in values.
  EXPECT_EQ(soapEnvelope("urn:schemas-upnp-org:service:WANIPConnection:1", "DeletePortMapping",
                         {{"NewRemoteHost", ""}, {"NewExternalPort", "443"}, {"NewProtocol", "a<&>\"b"}}),
            "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
            "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>"
            "<u:DeletePortMapping xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\">"
            "<NewRemoteHost></NewRemoteHost><NewExternalPort>443</NewExternalPort><NewProtocol>a&lt;&amp;&gt;&quot;b</NewProtocol>"
            "</u:DeletePortMapping></s:Body></s:Envelope>");
  // The fields come back as one flat map whatever their depth, so the two errorCode elements share
  // a key.
  auto f = soapFields(
      "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"x\"><s:Body><s:Fault><faultcode>s:Client</faultcode>"
      "<detail><UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode> 718 </errorCode>"
      "<errorDescription>ConflictInMappingEntry</errorDescription></UPnPError></detail>"
      "<u:x xmlns:u=\"y\"><errorCode>  </errorCode></u:x></s:Fault></s:Body></s:Envelope>");
  EXPECT_EQ(f["errorCode"], "718") << "white space is trimmed, empty text does not replace";
  EXPECT_EQ(f["faultcode"], "s:Client");
  EXPECT_EQ(f["errorDescription"], "ConflictInMappingEntry");
  // Elements that only hold other elements get no entry. The test uses count because indexing the
  // map would create the key.
  EXPECT_EQ(f.count("Envelope"), 0u);
}

TEST(HTTP, ParseResponse) {
  // The body is cut at Content-Length, so " world" is dropped.
  auto r = parseHttpResponse("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello world", true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "hello");
  // The chunks of 3 and 2 bytes are joined without their size lines. A 500 status still yields the
  // body, which matters because SOAP faults arrive with that status.
  auto chunked = parseHttpResponse("HTTP/1.1 500 Internal\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", true);
  ASSERT_TRUE(chunked);
  EXPECT_EQ(chunked->status, 500);
  EXPECT_EQ(chunked->body, "abcde");
  // 50 bytes are promised and 5 are there, so the response is refused instead of handing over a
  // partial body.
  EXPECT_FALSE(parseHttpResponse("HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\nshort", true));
  EXPECT_FALSE(parseHttpResponse("garbage\r\n\r\n", true));
}

}  // namespace
}  // namespace qf::portmap
