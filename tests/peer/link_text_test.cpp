/*
 * Pins how ICE candidates, session descriptions, server lists and link settings are read and
 * rewritten, mostly with tables of input and expected text. The central concern is which addresses
 * stay in the text: a candidate is either refused whole or has its related address and port
 * blanked, and the description and message tests build on that same outcome. The tests share no
 * fixture. The one piece of common state is an environment variable, which its test removes again
 * when done.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "peer/link.h"

namespace qf::peer {
namespace {

// The type is the word after the first "typ" field, so "typ relay typ host" gives "relay". Double
// spaces do not produce an empty type, and a missing "typ" or a "typ" with nothing behind it gives
// "".
TEST(CandidateType, Table) {
  struct Case { const char* line; const char* want; };
  for (auto c : std::vector<Case>{
           {"candidate:1 1 udp 2130706431 10.0.0.2 5000 typ host", "host"},
           {"candidate:1 1 udp 1 1.2.3.4 5 typ  srflx raddr 10.0.0.2 rport 500", "srflx"},
           {"candidate:1 1 udp 1 1.2.3.4 5 typ", ""},
           {"candidate:1 1 udp 1 1.2.3.4 5", ""},
           {"typ relay typ host", "relay"},
           {"", ""},
       }) {
    EXPECT_EQ(candidateType(c.line), c.want) << c.line;
  }
}

TEST(HideIPCandidate, Table) {
  struct Case { const char* in; const char* out; bool ok; };
  for (auto c : std::vector<Case>{
           {"candidate:1 1 udp 2130706431 192.168.1.2 5000 typ host generation 0", "", false},
           {"candidate:2 1 udp 1 1.2.3.4 5 typ prflx raddr 10.0.0.1 rport 9", "", false},
           {"candidate:3 1 udp 1 1.2.3.4 5 typ relay raddr 10.0.0.1 rport 9", "", false},
           {"candidate:4 1 udp 1694498815 203.0.113.7 40000 typ srflx raddr 192.168.1.2 rport 500 generation 0",
            "candidate:4 1 udp 1694498815 203.0.113.7 40000 typ srflx raddr 0.0.0.0 rport 0 generation 0", true},
           {"candidate:5 1 udp 1 2001:db8::1 40000 typ srflx raddr fe80::1 rport 500",
            "candidate:5 1 udp 1 2001:db8::1 40000 typ srflx raddr :: rport 0", true},
           // a global IPv6 host address is public and kept; local IPv6 ones are not
           {"candidate:8 1 udp 2122260223 2001:db8:1::2 5000 typ host generation 0",
            "candidate:8 1 udp 2122260223 2001:db8:1::2 5000 typ host generation 0", true},
           {"candidate:9 1 udp 2122260223 fe80::1 5000 typ host", "", false},
           {"candidate:10 1 udp 2122260223 fd00::2 5000 typ host", "", false},
           {"candidate:11 1 udp 2122260223 203.0.113.9 5000 typ host", "", false},
           {"candidate:12 1 udp 2122260223 ::ffff:203.0.113.9 5000 typ host", "", false},
           // runs of white space collapse; a trailing "raddr" without value stays
           {"candidate:6  1 udp 1 1.2.3.4 5\ttyp srflx raddr", "candidate:6 1 udp 1 1.2.3.4 5 typ srflx raddr", true},
           // the walk continues behind a replaced value, so "rport" as a value is not a key
           {"candidate:7 1 udp 1 1.2.3.4 5 typ srflx raddr rport rport 7",
            "candidate:7 1 udp 1 1.2.3.4 5 typ srflx raddr 0.0.0.0 rport 0", true},
       }) {
    auto [line, ok] = hideIPCandidate(c.in);
    EXPECT_EQ(ok, c.ok) << c.in;
    // The text is compared only for accepted candidates; what comes back beside a false flag is
    // not pinned here.
    if (c.ok) {
      EXPECT_EQ(line, c.out);
    }
  }
}

TEST(HideIPSDP, RewritesAddressesAndPorts) {
  // The lines differ in small ways on purpose. Port 500 becomes 9, but port 0 must stay 0, and
  // "500/2" loses its count along with the port. The "a=rtcp:" line goes while "a=rtcp-mux" stays,
  // and the host candidate disappears as a whole line.
  std::string in =
      "v=0\r\n"
      "o=- 1 2 IN IP4 127.0.0.1\r\n"
      "m=application 500 UDP/DTLS/SCTP webrtc-datachannel\r\n"
      "c=IN IP4 192.168.1.2\r\n"
      "a=rtcp:500 IN IP4 192.168.1.2\r\n"
      "a=rtcp-mux\r\n"
      "a=candidate:1 1 udp 2130706431 192.168.1.2 500 typ host\r\n"
      "a=candidate:2 1 udp 1694498815 203.0.113.7 40000 typ srflx raddr 192.168.1.2 rport 500\r\n"
      "m=application 0 UDP/DTLS/SCTP webrtc-datachannel\r\n"
      "m=audio 500/2 RTP/AVP 0\r\n"
      "c=IN IP6 2001:db8::1\r\n";
  std::string want =
      "v=0\r\n"
      "o=- 1 2 IN IP4 127.0.0.1\r\n"
      "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
      "c=IN IP4 0.0.0.0\r\n"
      "a=rtcp-mux\r\n"
      "a=candidate:2 1 udp 1694498815 203.0.113.7 40000 typ srflx raddr 0.0.0.0 rport 0\r\n"
      "m=application 0 UDP/DTLS/SCTP webrtc-datachannel\r\n"
      "m=audio 9 RTP/AVP 0\r\n"
      "c=IN IP6 ::\r\n";
  EXPECT_EQ(hideIPSDP(in), want);
  // without a final CR LF nothing is added
  EXPECT_EQ(hideIPSDP("v=0\r\nc=IN IP4 10.0.0.1"), "v=0\r\nc=IN IP4 0.0.0.0");
  EXPECT_EQ(hideIPSDP(""), "");
}

TEST(KeepCandidates, FiltersOnlyCandidateLines) {
  std::string in =
      "v=0\r\n"
      "a=candidate:1 1 udp 1 10.0.0.1 5 typ host\r\n"
      "a=candidate:qfmap 1 udp 1 203.0.113.1 5 typ srflx\n"
      "a=candidat\r\n"  // not a candidate line
      "a=end-of-candidates\r\n"
      "a=candidate:3 1 udp 1 10.0.0.3 5 typ host";
  std::vector<std::string> seen;
  // The callback gets the candidate without its "a=" prefix and without its line ending. A refused
  // line takes its own ending with it, and a kept one retains its bare LF.
  std::string out = keepCandidates(in, [&](std::string_view c) {
    seen.emplace_back(c);
    return c.find("qfmap") != std::string_view::npos;
  });
  EXPECT_EQ(out,
            "v=0\r\n"
            "a=candidate:qfmap 1 udp 1 203.0.113.1 5 typ srflx\n"
            "a=candidat\r\n"
            "a=end-of-candidates\r\n");
  // Three calls for six lines: "a=candidat" and "a=end-of-candidates" pass through without the
  // callback being asked, and the last candidate is offered although no line ending follows it.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], "candidate:1 1 udp 1 10.0.0.1 5 typ host");
}

TEST(StunServers, Table) {
  using wire::ICEServer;
  // Schemes match whatever their case, and the URL keeps its original spelling. A server left with
  // no STUN URL is dropped, so four entries give two.
  std::vector<ICEServer> in = {
      {{"STUN:stun.example.org:3478", "turn:t.example.org"}, "user", "secret"},
      {{"turn:only.example.org", "turns:only.example.org"}, "", ""},
      {{"stuns:a.example.org", "Stun:b.example.org"}, "", ""},
      {{}, "", ""},
  };
  auto out = stunServers(in);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].urls, std::vector<std::string>{"STUN:stun.example.org:3478"});
  EXPECT_EQ(out[1].urls, (std::vector<std::string>{"stuns:a.example.org", "Stun:b.example.org"}));
  EXPECT_TRUE(stunServers({}).empty());
}

TEST(LoopbackSwitch, OnlyExactlyOne) {
  EXPECT_TRUE(loopbackEnabled("1"));
  for (const char* v : {"true", "11", "", " 1", "0"}) EXPECT_FALSE(loopbackEnabled(v)) << v;
  EXPECT_FALSE(loopbackEnabled(nullptr));

  ::setenv("QUILLFEN_ICE_LOOPBACK", "11", 1);
  // The variable is read when newAPI runs, so each call sees the value set just before it.
  EXPECT_FALSE(newAPI().settings().loopback);
  ::setenv("QUILLFEN_ICE_LOOPBACK", "1", 1);
  EXPECT_TRUE(newAPI().settings().loopback);
  ::unsetenv("QUILLFEN_ICE_LOOPBACK");
  // With the variable unset the switch is off again, and later tests in this process start without
  // it.
  EXPECT_FALSE(newAPI().settings().loopback);
}

TEST(NewAPI, DefaultsAndHookCopied) {
  // A copy is taken because the API is a temporary that is gone after this statement.
  auto d = newAPI().settings();
  EXPECT_EQ(d.maxMessageSize, 262144u);
  EXPECT_TRUE(d.udp4 && d.udp6 && d.tcp4);
  EXPECT_FALSE(d.tcp6);

  Settings* seen = nullptr;
  API api = newAPI([&](Settings& s) {
    s.udp6 = false;
    seen = &s;
  });
  EXPECT_FALSE(api.settings().udp6);
  // Only the addresses are compared; the pointer is not followed, as the hook's object may no
  // longer exist.
  EXPECT_NE(seen, &api.settings());  // the API keeps its own copy
}

TEST(CandidateMsg, Fields) {
  ICECandidate host{"candidate:1 1 udp 2130706431 10.0.0.2 5000 typ host", "0", 0};
  auto m = candidateMsg(host, false);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->T, "ice");
  EXPECT_EQ(m->Cand, host.line);
  EXPECT_EQ(m->Mid, "0");
  // Index 0 is a real value and must arrive as 0, distinct from the absent index checked further
  // down.
  EXPECT_EQ(m->MLine, std::optional<uint16_t>(0));
  wire::Msg only;
  only.T = "ice";
  only.Cand = host.line;
  only.Mid = "0";
  only.MLine = 0;
  EXPECT_EQ(*m, only);  // nothing else set

  // With hiding on, a private host candidate gives no message at all rather than an emptied one.
  EXPECT_FALSE(candidateMsg(host, true));

  // The "a=" prefix is stripped on the way into the message, and an empty mid and a missing line
  // index stay as they are.
  ICECandidate srflx{"a=candidate:2 1 udp 1 203.0.113.7 4 typ srflx raddr 10.0.0.2 rport 5000", "", std::nullopt};
  auto s = candidateMsg(srflx, true);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Cand, "candidate:2 1 udp 1 203.0.113.7 4 typ srflx raddr 0.0.0.0 rport 0");
  EXPECT_EQ(s->Mid, "");
  EXPECT_FALSE(s->MLine.has_value());
}

}  // namespace
}  // namespace qf::peer

namespace qf::peer {
namespace {

// A field before "typ" that reads like an attribute name must not be treated as one.
TEST(HideIPCandidate, OnlyAttributesAfterTheTypeAreHidden) {
  auto [hidden, ok] =
      hideIPCandidate("candidate:qfmap 1 udp 1694498515 203.0.113.7 rport typ srflx raddr 10.0.0.2 rport 5000");
  ASSERT_TRUE(ok);
  // Were the early "rport" taken as a key, its value, the word "typ", would be overwritten and the
  // type could no longer be read.
  EXPECT_EQ(candidateType(hidden), "srflx");
  EXPECT_EQ(hidden, "candidate:qfmap 1 udp 1694498515 203.0.113.7 rport typ srflx raddr 0.0.0.0 rport 0");
}

}  // namespace
}  // namespace qf::peer
