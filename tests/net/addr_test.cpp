#include <gtest/gtest.h>

#include "net/addr.h"
#include "net/socket_sys.h"

namespace qf::net {
namespace {

TEST(PublicIP4, Table) {
  struct Case {
    const char* ip;
    bool public_;
  };
  const Case cases[] = {
      // Ordinary internet addresses.
      {"8.8.8.8", true},
      {"74.125.250.129", true},
      {"1.1.1.1", true},
      {"100.63.255.255", true},   // just below shared address space
      {"100.128.0.0", true},      // just above it
      {"172.15.255.255", true},   // just below 172.16/12
      {"172.32.0.0", true},       // just above it
      {"223.255.255.255", true},  // last unicast block before multicast
      {"203.0.113.7", true},      // documentation ranges: the labs' internet
      {"198.51.100.17", true},
      {"192.0.2.1", true},
      // Not reachable from elsewhere.
      {"0.0.0.0", false},
      {"0.1.2.3", false},
      {"10.0.0.1", false},
      {"10.255.255.255", false},
      {"100.64.0.0", false},
      {"100.64.1.1", false},
      {"100.127.255.255", false},
      {"127.0.0.1", false},
      {"127.255.0.1", false},
      {"169.254.1.1", false},
      {"172.16.0.1", false},
      {"172.31.255.255", false},
      {"192.0.0.8", false},
      {"192.168.0.1", false},
      {"192.168.255.255", false},
      {"198.18.0.1", false},
      {"198.19.255.255", false},
      {"224.0.0.1", false},
      {"239.255.255.250", false},
      {"240.0.0.1", false},
      {"255.255.255.255", false},
  };
  for (const auto& c : cases) {
    // A row that doesn't parse ends the whole test here, before the dereference below; a wrong
    // verdict only fails its own row and the loop goes on.
    auto ip = ParseIP4(c.ip);
    ASSERT_TRUE(ip) << c.ip;
    EXPECT_EQ(PublicIP4(*ip), c.public_) << c.ip;
  }
}

TEST(PrivateIP4, OnlyTheThreePrivateRanges) {
  // The parse result is dereferenced unchecked, so entries in both lists must be valid dotted
  // IPv4.
  for (const char* yes : {"10.0.0.1", "172.16.0.1", "172.31.255.254", "192.168.1.1"}) EXPECT_TRUE(PrivateIP4(*ParseIP4(yes))) << yes;
  for (const char* no : {"100.64.0.1", "127.0.0.1", "172.32.0.1", "169.254.0.1", "8.8.8.8"})
    EXPECT_FALSE(PrivateIP4(*ParseIP4(no))) << no;
}

TEST(Addr4, ParseAndPrint) {
  auto a = Addr4::Parse("203.0.113.7:40000");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->ip, (IP4{203, 0, 113, 7}));
  EXPECT_EQ(a->port, 40000);
  EXPECT_EQ(a->String(), "203.0.113.7:40000");
  EXPECT_EQ(a->IPString(), "203.0.113.7");
  // The round trip catches a byte swap done in one direction only: port 40000 is 0x9C40 and would
  // come back as 0x409C, 16540.
  EXPECT_EQ(Addr4::From(a->Sockaddr()), *a);
  // Ports 0 and 65536 sit just outside the accepted 1 to 65535. Signs, spaces, host names and
  // leading zeros in an octet are refused too.
  for (const char* bad : {"", "1.2.3.4", "1.2.3.4:", "1.2.3.4:0", "1.2.3.4:65536", "1.2.3.4:+5", "1.2.3.4: 5",
                          "host:80", "[::1]:80", "1.2.3:80", "1.2.3.4.5:80", "01.2.3.4:80"})
    EXPECT_FALSE(Addr4::Parse(bad)) << bad;
}

TEST(ParseIP, MappedAndUnmapped) {
  auto v4 = ParseIP("192.0.2.5");
  ASSERT_TRUE(v4);
  // ParseIP gives IPv4 in its IPv6-mapped form, so both spellings of an address end up as one
  // value, and Unmap4 tells them from real IPv6.
  EXPECT_EQ(*v4, Mapped4(IP4{192, 0, 2, 5}));
  EXPECT_EQ(Unmap4(*v4), (IP4{192, 0, 2, 5}));
  auto mapped = ParseIP("::ffff:192.0.2.5");
  ASSERT_TRUE(mapped);
  EXPECT_EQ(Unmap4(*mapped), (IP4{192, 0, 2, 5}));
  auto v6 = ParseIP("2001:db8::1");
  ASSERT_TRUE(v6);
  EXPECT_FALSE(Unmap4(*v6));
  EXPECT_FALSE(ParseIP("example.com"));
  EXPECT_FALSE(ParseIP4("::ffff:192.0.2.5")) << "dotted IPv4 only";
}

}  // namespace
}  // namespace qf::net
