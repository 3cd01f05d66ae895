// Session codes, event names, the connection report, media types and the payload decoder.
#include <gtest/gtest.h>

#include "peer/connreport.h"
#include "peer/errors.h"
#include "peer/event.h"
#include "peer/mime.h"
#include "peer/signal.h"
#include "rendezvous/client.h"

namespace qf::peer {
namespace {

// Checks the small building blocks of a peer session, largely through the exact text they produce:
// event names, error codes found through wrapped errors, decoded payloads, parsed candidates,
// reports and media types. A candidate line becomes a short name, and the same names then appear
// in the connection report's lists and timeline. Reports are driven by a fake clock that moves
// only when a test advances it, so elapsed times can be compared as exact text. A failed report
// ends as an error that carries the report along.
TEST(EventKind, Names) {
  const std::pair<EventKind, const char*> cases[] = {
      {EventKind::Registered, "registered"}, {EventKind::Joined, "joined"},
      {EventKind::AuthFailed, "auth_failed"}, {EventKind::ApprovalWait, "approval_wait"},
      {EventKind::Denied, "denied"},         {EventKind::Connecting, "connecting"},
      {EventKind::Connected, "connected"},   {EventKind::Progress, "progress"},
      {EventKind::Done, "done"},             {EventKind::Failed, "failed"},
      {EventKind::Left, "left"},             {EventKind::Stopped, "stopped"},
      {EventKind::Held, "held"},             {EventKind::Interrupted, "interrupted"},
      {EventKind::Resumed, "resumed"},       {EventKind::Punch, "punch"},
      {EventKind::Paused, "paused"},         {EventKind::Portmap, "portmap"},
  };
  for (auto [k, name] : cases) EXPECT_EQ(String(k), name) << int(k);
  // 0 and 19 have no name, so the number itself is printed. A new kind that takes the value 19
  // would fail the next check and need a row in the table.
  EXPECT_EQ(String(EventKind(0)), "event(0)");
  EXPECT_EQ(String(EventKind(19)), "event(19)");
}

TEST(SessionError, TextAndCodeThroughWrapping) {
  Error e = MakeSessionError("bad_auth");
  EXPECT_EQ(e.Text(), "session: bad_auth");
  EXPECT_TRUE(IsCode(e, "bad_auth"));
  EXPECT_FALSE(IsCode(e, "busy"));
  // Context puts text in front but brings no code of its own, so the search goes on to the
  // bad_auth inside.
  Error wrapped = Error::Context("receive", e);
  EXPECT_TRUE(IsCode(wrapped, "bad_auth"));
  // The first SessionError decides, even when a deeper one has the asked code.
  Error outer = Error::WithPayload("outer", SessionError{"busy"}, e);
  EXPECT_TRUE(IsCode(outer, "busy"));
  EXPECT_FALSE(IsCode(outer, "bad_auth"));
  EXPECT_FALSE(IsCode(Error("plain"), "busy"));
}

TEST(SessionError, ServerErrorDecidesWithoutSessionError) {
  Error server = rendezvous::NewServerError("replaced");
  EXPECT_TRUE(IsCode(server, "replaced"));
  EXPECT_TRUE(IsCode(Error::Context("serve", server), "replaced"));
  EXPECT_FALSE(IsCode(server, "forbidden"));
  // A SessionError in front wins over a ServerError behind it.
  Error both = Error::WithPayload("session: busy", SessionError{"busy"}, server);
  EXPECT_TRUE(IsCode(both, "busy"));
  EXPECT_FALSE(IsCode(both, "replaced"));
}

// The three reasons in the loop stay session codes that IsCode can match. Free text such as "write
// error" becomes a sentence naming the side that stopped, with no SessionError in it, so callers
// can only show it.
TEST(AbortError, ReasonsBecomeCodesOrText) {
  for (const char* r : {"paused", "cancelled", "protocol"}) {
    Error e = abortError("sender", r);
    EXPECT_TRUE(IsCode(e, r)) << r;
  }
  Error e = abortError("receiver", "write error");
  EXPECT_EQ(e.Text(), "the receiver stopped the transfer: write error");
  EXPECT_EQ(As<SessionError>(e), nullptr);
  EXPECT_EQ(abortError("sender", "read error").Text(), "the sender stopped the transfer: read error");
}

TEST(FixedErrors, Texts) {
  EXPECT_EQ(ErrPaused.Text(), "paused");
  EXPECT_EQ(errReceiverLeft.Text(), "joiner left");
  EXPECT_EQ(errSharingPaused.Text(), "sharing paused");
  EXPECT_EQ(errThisLinkIsNotValid.Text(), "this link is not valid");
}

TEST(DecodePayload, LimitAndType) {
  // The limit counts the whole JSON text, not one field: 16384 spaces plus the 22 characters
  // around them make 16406. The JSON is otherwise well formed, so only its size can be the reason
  // for the refusal.
  std::string big = R"({"t":"hello","pad":")" + std::string(16384, ' ') + R"("})";
  auto r = decodePayload(big);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "payload too large");
  std::string exact = R"({"t":"x","pad":")";
  // The opening is 16 characters long and 2 are kept for the closing quote and brace, so 16366
  // spaces bring the text to exactly 16384, the largest size accepted.
  exact += std::string(16384 - exact.size() - 2, ' ') + "\"}";
  ASSERT_EQ(exact.size(), 16384u);
  EXPECT_TRUE(decodePayload(exact));
  auto noType = decodePayload(R"({"code":"x"})");
  ASSERT_FALSE(noType);
  EXPECT_EQ(noType.error().Text(), "message has no type");
  auto ok = decodePayload(R"({"t":"hello","v":1,"pw":false,"n":"abc"})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->T, "hello");
  EXPECT_EQ(ok->PW, false);
}

TEST(ParseCand, FieldsAndNames) {
  struct Case {
    const char* line;
    const char* name;
  };
  const Case cases[] = {
      {"candidate:1 1 udp 2130706431 192.168.1.5 5000 typ host", "host v4"},
      {"a=candidate:1 1 UDP 2130706431 abcd-1234.local 5000 typ host", "host .local"},
      {"candidate:2 1 udp 2130706431 fe80::1 5000 typ host", "host v6"},
      {"candidate:3 1 udp 1694498815 203.0.113.7 500 typ srflx raddr 10.0.0.2 rport 41000", "srflx v4 :500"},
      {"candidate:qfmap 1 udp 1694498815 203.0.113.7 500 typ srflx", "srflx v4 :500 (qfmap)"},
      {"candidate:qfp3 1 udp 1677721852 203.0.113.7 503 typ srflx raddr 0.0.0.0 rport 0", "srflx v4 :503 (qfp3)"},
      {"candidate:qfmaptcp 1 tcp 1 203.0.113.7 443 typ host tcptype passive", "host v4 :443 tcp (qfmaptcp)"},
  };
  for (const auto& c : cases) {
    auto info = parseCand(c.line);
    ASSERT_TRUE(info) << c.line;
    EXPECT_EQ(candidateName(*info), c.name) << c.line;
  }
  auto h = parseCand("a=candidate:7 1 TCP 5 10.0.0.1 9 typ host");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->transport, "tcp");
  EXPECT_EQ(h->foundation, "7");
  EXPECT_FALSE(ownCandidate(*h));
  // "QF" is not ours: the test is case-sensitive.
  EXPECT_FALSE(ownCandidate(*parseCand("candidate:QFx 1 udp 1 1.2.3.4 9 typ srflx")));
  EXPECT_FALSE(parseCand("candidate:1 1 udp 1 1.2.3.4 9 type host"));
  EXPECT_FALSE(parseCand("candidate:1 1 udp 1 1.2.3.4 9 typ"));
  EXPECT_FALSE(parseCand(""));
}

TEST(ConnReport, EmptyReport) {
  FakeClock clk;
  ConnReport r("sender", clk);
  // With nothing recorded the fixed lines are still there, filled with "unknown" or "none", and
  // the text ends right after "timeline:" without a newline.
  EXPECT_EQ(r.text(),
            "Quillfen connection report\n"
            "sender \u00b7 networks: mine unknown, theirs unknown\n"
            "same network: unknown \u00b7 local address sent: mine none, theirs none\n"
            "after 0.0 s, ice new\n"
            "mine: none\n"
            "theirs: none\n"
            "doors and punching: none\n"
            "timeline:");
}

TEST(ConnReport, FullReport) {
  FakeClock clk;
  ConnReport r("receiver", clk);
  // An empty argument leaves that side as it was, so these two calls together give "mine open,
  // theirs strict-random".
  r.nets("open", "");
  r.nets("", "strict-random");
  clk.Advance(std::chrono::milliseconds(300));
  r.local("candidate:1 1 udp 2130706431 192.168.1.5 5000 typ host");
  r.local("candidate:1 1 udp 2130706431 abcd.local 5000 typ host");  // stays "real"
  r.local("candidate:3 1 udp 1694498815 203.0.113.7 500 typ srflx raddr 10.0.0.2 rport 41000");
  // This address equals the other side's srflx address below; if mapped candidates were compared,
  // the report would say "same network: yes" instead of "no".
  r.local("candidate:qfmap 1 udp 1694498815 198.51.100.9 600 typ srflx");  // not compared
  // An empty candidate marks the end of that side's list and shows up as "mine done" in the
  // timeline.
  r.local("");
  r.remote("candidate:1 1 udp 2130706431 x.local 5000 typ host");
  r.remote("candidate:3 1 udp 1694498815 198.51.100.9 700 typ srflx raddr 10.0.0.3 rport 1");
  // A line that cannot be parsed is dropped: it reaches neither the list of names nor the
  // timeline.
  r.remote("not a candidate");
  r.remote("");
  r.event(Event{.Kind = EventKind::Portmap, .Code = "pcp:mapped"});
  // The repeated event is listed once under "doors and punching" but gets a second timeline entry.
  r.event(Event{.Kind = EventKind::Portmap, .Code = "pcp:mapped"});
  r.event(Event{.Kind = EventKind::Punch, .Code = "knock:path"});
  // A Connected event leaves no trace in this report, unlike the Portmap and Punch events before
  // it.
  r.event(Event{.Kind = EventKind::Connected, .Code = "x"});
  clk.Advance(std::chrono::milliseconds(12000));
  // State 2 prints as "connecting" and 5 as "failed". The timeline keeps both, the line at the top
  // only the latest. The clock stands at 0.3 + 12 s, hence "after 12.3 s" there and 12.30 here.
  r.iceState(2);
  r.iceState(5);
  EXPECT_EQ(r.text(),
            "Quillfen connection report\n"
            "receiver \u00b7 networks: mine open, theirs strict-random\n"
            "same network: no \u00b7 local address sent: mine real, theirs .local\n"
            "after 12.3 s, ice failed\n"
            "mine: host v4, host .local, srflx v4 :500, srflx v4 :600 (qfmap)\n"
            "theirs: host .local, srflx v4 :700\n"
            "doors and punching: door pcp:mapped, punch knock:path\n"
            "timeline:\n"
            "   0.30 mine host v4\n"
            "   0.30 mine host .local\n"
            "   0.30 mine srflx v4 :500\n"
            "   0.30 mine srflx v4 :600 (qfmap)\n"
            "   0.30 mine done\n"
            "   0.30 theirs host .local\n"
            "   0.30 theirs srflx v4 :700\n"
            "   0.30 theirs done\n"
            "   0.30 door pcp:mapped\n"
            "   0.30 door pcp:mapped\n"
            "   0.30 punch knock:path\n"
            "  12.30 ice connecting\n"
            "  12.30 ice failed");
}

TEST(ConnReport, SameNetworkAndLimits) {
  FakeClock clk;
  ConnReport r("sender", clk);
  r.local("candidate:3 1 udp 1 203.0.113.7 500 typ srflx");
  r.remote("candidate:3 1 udp 1 203.0.113.7 501 typ srflx");
  EXPECT_NE(r.text().find("same network: yes"), std::string::npos);

  ConnReport many("sender", clk);
  for (int i = 0; i < 25; ++i) many.local(Format("candidate:1 1 udp 1 203.0.113.7 %d typ srflx", 1000 + i));
  std::string t = many.text();
  EXPECT_NE(t.find(":1023"), std::string::npos);
  size_t mineLine = t.find("mine: ");
  std::string names = t.substr(mineLine, t.find('\n', mineLine) - mineLine);
  EXPECT_EQ(names.find(":1024"), std::string::npos);  // the 25th name is not listed
  size_t entries = 0;
  for (size_t p = t.find(" mine srflx"); p != std::string::npos; p = t.find(" mine srflx", p + 1)) ++entries;
  EXPECT_EQ(entries, 25u);  // but the timeline has every one
  for (int i = 0; i < 40; ++i) many.line("x");
  t = many.text();
  size_t lines = 0;
  for (size_t p = t.find("timeline:\n"); (p = t.find("\n  ", p + 1)) != std::string::npos;) ++lines;
  EXPECT_EQ(lines, 60u);
}

TEST(DirectError, TextReportAndUnwrap) {
  FakeClock clk;
  ConnReport r("sender", clk);
  // The error reads and compares like ErrNoDirect, while the full report travels beside it in the
  // DirectError.
  Error e = r.fail();
  EXPECT_EQ(e.Text(), ErrNoDirect.Text());
  EXPECT_TRUE(Is(e, ErrNoDirect));
  const DirectError* d = As<DirectError>(e);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->Report, r.text());
  // Without a report the result is still ErrNoDirect but holds no DirectError, so a caller has to
  // check As for null before it reads Report.
  EXPECT_TRUE(Is(reportFail(nullptr), ErrNoDirect));
  EXPECT_EQ(As<DirectError>(reportFail(nullptr)), nullptr);
  EXPECT_EQ(ErrNoDirect.Text(),
            "couldn't connect directly; try another network (for example Wi-Fi instead of mobile data) or turn "
            "off a VPN that blocks peer-to-peer traffic");
}

TEST(PathText, Format) {
  EXPECT_EQ(pathText(std::nullopt), "");
  EXPECT_EQ(pathText(PathEnds{"host", "127.0.0.1", 5000, "srflx", "203.0.113.7", 600}),
            "host 127.0.0.1:5000 -> srflx 203.0.113.7:600");
}

TEST(Mime, FromName) {
  // Only the last extension counts, in either letter case. A dot in a directory name is not an
  // extension, with a slash or a backslash as separator, and whatever has no known type falls back
  // to application/octet-stream.
  const std::pair<const char*, const char*> cases[] = {
      {"notes.txt", "text/plain"},
      {"archive.ZIP", "application/zip"},
      {"photo.tar.png", "image/png"},
      {"README", "application/octet-stream"},
      {"dir.d/README", "application/octet-stream"},
      {"dir.d\\README", "application/octet-stream"},
      {"file.unknownextension", "application/octet-stream"},
      {"trailingdot.", "application/octet-stream"},
  };
  for (auto [name, type] : cases) EXPECT_EQ(MimeFromName(name), type) << name;
  EXPECT_EQ(extensionOf("a.b/c"), "");
  EXPECT_EQ(extensionOf("a/b.c"), ".c");
  // Parameters after the semicolon are cut off, and blanks around the type are trimmed.
  EXPECT_EQ(cleanMime("text/plain; charset=utf-8"), "text/plain");
  EXPECT_EQ(cleanMime("  image/png  "), "image/png");
}

}  // namespace
}  // namespace qf::peer
