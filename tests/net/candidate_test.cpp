/*
 * Checks the ICE candidate code in both directions: computing a priority, parsing a line into
 * fields, and printing the fields back. Well-formed lines must come back byte for byte, while
 * looser input is normalised as it is parsed. Bad lines must fail with an exact error text, so
 * rewording a message in the parser means changing the table here.
 */
#include <gtest/gtest.h>

#include "net/candidate.h"

namespace qf::net {
namespace {

TEST(Candidate, PriorityFormula) {
  // The priority is type preference * 2^24 + local preference * 2^8 + (256 - component). Here 100
  // * 16777216 + 65535 * 256 + 255 = 1694498815.
  EXPECT_EQ(CandidatePriority(100, 65535, 1), 1694498815u);
  EXPECT_EQ(CandidatePriority(100, 0, 1), 1677721855u);
  EXPECT_EQ(CandidatePriority(126, 65535, 1), 2130706431u);
}

TEST(Candidate, RoundTrips) {
  const char* lines[] = {
      "candidate:qfmap 1 udp 1694498815 203.0.113.7 40000 typ srflx raddr 0.0.0.0 rport 0 generation 0",
      "candidate:qfmaptcp 1 tcp 1677721855 203.0.113.7 443 typ host tcptype passive generation 0",
      "candidate:qfbridge 1 udp 2130706431 192.168.1.5 50000 typ host generation 0",
      "candidate:qfp3 1 udp 1677721852 203.0.113.7 1029 typ srflx raddr 0.0.0.0 rport 0",
      "candidate:1 2 udp 2122260223 2001:db8::5 61234 typ host",
      "candidate:842163049 1 udp 1677729535 198.51.100.4 3478 typ relay raddr 198.51.100.9 rport 9",
  };
  for (const char* line : lines) {
    auto c = ParseCandidate(line);
    ASSERT_TRUE(c) << line << ": " << c.error().Text();
    EXPECT_EQ(c->String(), line);
    auto again = ParseCandidate(c->String());
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *c);
  }
}

TEST(Candidate, AnyByteOfAFieldSurvivesTheRoundTrip) {
  // The length is explicit because a plain C string would end at the first NUL, inside the
  // foundation. It must equal the literal's 62 bytes, so change it along with the text.
  const std::string line("candidate:q\0f 1 udp 1 203.0.113.7 9 typ host raddr a\0b rport 1", 62);
  auto c = ParseCandidate(line);
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->foundation, std::string("q\0f", 3));
  EXPECT_EQ(c->String(), line);
}

TEST(Candidate, FieldsAndTolerance) {
  // Surrounding whitespace and an "a=" prefix are dropped, transport, type and tcptype are
  // lowercased, and the unknown pair "ufrag abc" is skipped without losing the generation after
  // it.
  auto c = ParseCandidate("  a=candidate:qfmaptcp 1 TCP 1677721854 203.0.113.7 5000 typ HOST tcptype Passive "
                          "ufrag abc generation 2\r\n");
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->foundation, "qfmaptcp");
  EXPECT_EQ(c->component, 1);
  EXPECT_EQ(c->transport, "tcp");
  EXPECT_EQ(c->priority, 1677721854u);
  EXPECT_EQ(c->address, "203.0.113.7");
  EXPECT_EQ(c->port, 5000);
  EXPECT_EQ(c->type, "host");
  EXPECT_FALSE(c->raddr);
  EXPECT_EQ(c->tcptype, "passive");
  EXPECT_EQ(c->generation, std::optional<uint32_t>(2));
}

TEST(Candidate, BadLines) {
  struct Case {
    const char* line;
    const char* error;
  };
  // Most rows break one rule, often by a single step: a foundation of 33 characters, component 0
  // or 257, priority 2^32, port 65536. "typ" must be the seventh field, so finding it one place
  // later still counts as missing.
  const Case cases[] = {
      {"", "candidate: missing \"candidate:\""},
      {"1 1 udp 1 1.2.3.4 5 typ host", "candidate: missing \"candidate:\""},
      {"candidate:1 1 udp 1 1.2.3.4 5 typ", "candidate: too few fields"},
      {"candidate:123456789012345678901234567890123 1 udp 1 1.2.3.4 5 typ host", "candidate: bad foundation"},
      {"candidate:1 0 udp 1 1.2.3.4 5 typ host", "candidate: bad component"},
      {"candidate:1 257 udp 1 1.2.3.4 5 typ host", "candidate: bad component"},
      {"candidate:1 x udp 1 1.2.3.4 5 typ host", "candidate: bad component"},
      {"candidate:1 1 udp 4294967296 1.2.3.4 5 typ host", "candidate: bad priority"},
      {"candidate:1 1 udp -1 1.2.3.4 5 typ host", "candidate: bad priority"},
      {"candidate:1 1 udp 1 1.2.3.4 65536 typ host", "candidate: bad port"},
      {"candidate:1 1 udp 1 1.2.3.4 rport typ host", "candidate: bad port"},
      {"candidate:1 1 udp 1 1.2.3.4 5 type host", "candidate: missing typ"},
      {"candidate:1 1 udp 1 1.2.3.4 5 host typ srflx", "candidate: missing typ"},
      {"candidate:1 1 udp 1 1.2.3.4 5 typ srflx raddr 0.0.0.0 rport 99999", "candidate: bad rport"},
      {"candidate:1 1 udp 1 1.2.3.4 5 typ host generation x", "candidate: bad generation"},
  };
  for (const auto& c : cases) {
    auto r = ParseCandidate(c.line);
    // The error may be read only once the parse is known to have failed.
    ASSERT_FALSE(r) << c.line;
    EXPECT_EQ(r.error().Text(), c.error) << c.line;
  }
}

}  // namespace
}  // namespace qf::net
