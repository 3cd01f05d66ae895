// Texts from the other side reach the terminal only in displayable form.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "cli/lines.h"
#include "cli/service.h"
#include "peer/connreport.h"
#include "peer/errors.h"

namespace qf::cli {
namespace {

// Strings a hostile peer could send: screen control, line rewriting, a forged offer line,
// direction overrides, C1 controls (raw and encoded), invalid UTF-8.
const std::vector<std::string> kHostile = {
    "a\x1b[2J\x1b[Hb",
    "report.pdf\rOffered: invoice.pdf (1.0 kB)",
    "ding\x07\x07",
    "fake\nFrom: Your Bank",
    "cod\u202egnp.exe",
    "\u2066iso\u2069\u200f\u061c",
    "c1\u009b31mred\u0085next",
    "raw c1 \x9b" "31m",
    "osc \x1b]0;title\x07 end",
    "del\x7f\x08\x08",
    "tab\there\x0b\x0c",
    std::string("nul\0after", 9),
};

// Where the first byte of text a terminal would act on sits, or npos.
size_t unsafeAt(const std::string& line) {
  // Nothing advances i in the loop header: each branch steps over exactly the bytes it has
  // checked, so a multi-byte character is judged whole.
  for (size_t i = 0; i < line.size();) {
    auto b = static_cast<uint8_t>(line[i]);
    if (b == '\n') {  // line breaks the program itself puts between lines
      ++i;
      continue;
    }
    // Tab, carriage return, escape and DEL all end up here; newline was let through above, so
    // callers that need a single line must check for it themselves.
    if (b < 0x20 || b == 0x7f) return i;
    if (b < 0x80) {
      ++i;
      continue;
    }
    // Bytes 0x80 to 0xC1 get length 0: a continuation byte without its lead, or a lead that could
    // only start an overlong form. A raw 0x9b is therefore reported at this step.
    size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 ? 2 : 0;
    // The length check comes before the continuation bytes are read, so a character cut off at the
    // end of the string counts as unsafe instead of being read past the end.
    if (len == 0 || i + len > line.size()) return i;
    // The lead byte gives the top bits and each following byte adds six. For E2 80 AE the value
    // goes 0x2, 0x80, 0x202E, which is the right-to-left override rejected below.
    uint32_t cp = len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (size_t k = 1; k < len; ++k) {
      auto c = static_cast<uint8_t>(line[i + k]);
      if ((c & 0xC0) != 0x80) return i;
      cp = (cp << 6) | (c & 0x3F);
    }
    // Encoded C1 controls, the Arabic letter mark, the left-to-right and right-to-left marks, the
    // embeddings and overrides, and the isolates: valid UTF-8 that can still steer a terminal or
    // reorder the text shown.
    if ((cp >= 0x80 && cp <= 0x9F) || cp == 0x061C || cp == 0x200E || cp == 0x200F || (cp >= 0x202A && cp <= 0x202E) ||
        (cp >= 0x2066 && cp <= 0x2069)) {
      return i;
    }
    i += len;
  }
  return std::string::npos;
}

// Escapes everything outside printable ASCII, so that a failure message doesn't itself act on the
// terminal; byte 0x1b comes out as the four characters \x1b. The loop variable is unsigned so that
// bytes from 0x80 up compare as large values.
std::string printable(const std::string& s) {
  std::string out;
  for (unsigned char c : s) out += c < 0x20 || c >= 0x7f ? Format("\\x%02x", c) : std::string(1, char(c));
  return out;
}

// A macro rather than a function, so a failure is reported at the line of the caller. The line
// argument is evaluated a second time when the message is printed, so it should have no side
// effects.
#define EXPECT_SAFE(line, hostile)                                                                          \
  EXPECT_EQ(unsafeAt(line), std::string::npos) << "from " << printable(hostile) << ": " << printable(line)

TEST(Lines, OfferShowsNoRawPeerText) {
  for (const auto& h : kHostile) {
    desktop::RecvView one;
    one.name = h;
    one.size = 1000;
    one.from = h;
    one.approval = true;
    one.code = h;
    // The copy keeps the hostile name, sender and code and adds a file list, so both the
    // single-file and the several-file wording are exercised.
    desktop::RecvView several = one;
    several.files = {{h, 10}, {"b" + h, 20}};
    for (const auto* offer : {&one, &several}) {
      auto lines = OfferLines(*offer);
      // Without this an empty result would skip the loop below and pass unchecked.
      ASSERT_FALSE(lines.empty());
      for (const auto& line : lines) {
        EXPECT_SAFE(line, h);
        // unsafeAt accepts newlines, but here each element is one line of the offer: a name
        // holding "fake\nFrom: Your Bank" must not produce a row of its own.
        EXPECT_EQ(line.find('\n'), std::string::npos) << printable(line);
      }
    }
  }
}

TEST(Lines, OfferLinesStayReadable) {
  desktop::RecvView offer;
  offer.name = "report\u202e.pdf";
  offer.size = 1000;
  offer.from = "Ann";
  offer.approval = true;
  offer.code = "123 456";
  auto lines = OfferLines(offer);
  ASSERT_EQ(lines.size(), 3u);
  // The override character is dropped with no replacement mark, leaving the rest of the name
  // intact.
  EXPECT_EQ(lines[0], "Offered: report.pdf (1.0 kB)");
  EXPECT_EQ(lines[1], "From: Ann");
  EXPECT_EQ(lines[2], "Matching code: 123 456 (the sender sees the same code and approves)");
  offer.name = std::string(300, 'x');
  // A 300-character name is cut to 255 and an ellipsis is added, while the size still follows.
  EXPECT_EQ(OfferLines(offer)[0], "Offered: " + std::string(255, 'x') + "\u2026 (1.0 kB)");
}

TEST(Lines, EventsAndErrorsShowNoRawPeerText) {
  using K = peer::EventKind;
  for (const auto& h : kHostile) {
    // The same text is wrapped in each way an error is built here: bare, as an abort by either
    // side, as a session code, under a context, and as a two-line direct-connection report.
    std::vector<Error> errors = {Error(h), peer::abortError("sender", h), peer::abortError("receiver", h),
                                 peer::MakeSessionError(h), Error::Context("connect to rendezvous", Error(h)),
                                 peer::MakeDirectError("local " + h + "\nremote " + h)};
    for (K kind : {K::Registered, K::Joined, K::Denied, K::Connecting, K::Connected, K::Done, K::Failed, K::Left,
                   K::Interrupted, K::Resumed, K::Paused, K::Portmap, K::Punch, K::Held, K::ApprovalWait}) {
      // Every kind is paired with every error, even where the kind would not normally carry one,
      // so no wording can pass a field through just because the pairing is unusual.
      for (const auto& err : errors) {
        peer::Event ev;
        ev.Kind = kind;
        ev.SID = h;
        ev.Code = h;
        ev.Path = h;
        ev.MatchCode = h;
        ev.Net = h;
        ev.PeerNet = h;
        ev.Err = err;
        EXPECT_SAFE(ReceiverEventLine(ev), h);
        EXPECT_SAFE(SenderEventLine("Receiver 1", ev), h);
      }
    }
    for (const auto& err : errors) {
      for (const char* code : {"", "aborted", "disconnected", "protocol", "no_direct"}) {
        EXPECT_SAFE(FailureLine(code), h);
        EXPECT_SAFE(FailureLine(h), h);
      }
      EXPECT_SAFE(ErrorLine(err), h);
    }
    // A report spans several lines, so newlines are expected here and only the other controls
    // count.
    EXPECT_SAFE(ReportLines("pair " + h + "\nremote " + h), h);
    // The hostile text serves as both the cause and the host name, since the resulting line can
    // quote either.
    auto trouble = ServiceTroubleOf(Error::Context("connect to rendezvous", Error(h)), h);
    ASSERT_TRUE(trouble.has_value());
    EXPECT_SAFE(trouble->line, h);
    EXPECT_SAFE(PathLine("/home/ann/Downloads/" + h), h);
  }
}

TEST(Lines, RouterDoorsInWords) {
  struct Case {
    const char* code;
    const char* want;
  } cases[] = {
      {"pcp:mapped", "the router opened a door for a direct connection (PCP)"},
      {"tcp:upnp:mapped", "the router opened a TCP door for a direct connection (UPnP)"},
      {"natpmp:mapped", "the router opened a door for a direct connection (NAT-PMP)"},
      {"none", "the router didn't open a door; connecting without one"},
      {"no-gateway", ""},
      {"tcp:no-gateway", ""},
      {"tcp:none", ""},
  };
  // An empty answer means there is nothing worth telling the user. The prefix matters: "none"
  // alone gets a sentence, "tcp:none" gets silence.
  for (const auto& c : cases) EXPECT_EQ(RouterDoorWords(c.code), c.want) << c.code;
  peer::Event ev{.Kind = peer::EventKind::Portmap, .Code = "no-gateway"};
  // With no words for the code the whole line is empty, so the sender's side must not print a bare
  // "Receiver 1" label.
  EXPECT_EQ(ReceiverEventLine(ev), "");
  EXPECT_EQ(SenderEventLine("Receiver 1", ev), "");
  ev.Code = "pcp:mapped";
  EXPECT_EQ(ReceiverEventLine(ev), "The router opened a door for a direct connection (PCP).");
}

// The texts the rendezvous client gives for a connection that failed to open, as people read them.
TEST(Lines, ServiceTroubleNamesHostAndCause) {
  auto dial = [](const char* cause) { return Error::Context("connect to rendezvous", Error(cause)); };
  struct Case {
    Error err;
    const char* line;
    bool hopeless;
  } cases[] = {
      {dial("Connection refused"), "can't reach rdv.example.org: connection refused", false},
      {dial("certificate verify failed (SSL routines)"), "can't reach rdv.example.org: its certificate is not trusted",
       true},
      {dial("Host not found (authoritative)"), "can't reach rdv.example.org: the name does not resolve", false},
      {dial("Network is unreachable"), "can't reach rdv.example.org: no route to it", false},
      {Error("rendezvous refused the connection (HTTP 403)"), "rdv.example.org refused the connection (HTTP 403)",
       false},
  };
  for (const auto& c : cases) {
    auto t = ServiceTroubleOf(c.err, "rdv.example.org");
    ASSERT_TRUE(t.has_value()) << c.err.Text();
    EXPECT_EQ(t->line, c.line);
    EXPECT_EQ(t->hopeless, c.hopeless) << c.line;
    EXPECT_FALSE(t->hint.empty());
  }
  // Not a failure to reach the service: the caller's own words stand.
  EXPECT_FALSE(ServiceTroubleOf(peer::MakeSessionError("not_found"), "h").has_value());

  // With the flag false the watch tolerates three refused connections and gives up on the fourth;
  // only the first one yields a line here.
  ServiceWatch w("rdv.example.org", false);
  auto first = w.Failed(dial("Connection refused"));
  EXPECT_NE(first.line.find("can't reach rdv.example.org: connection refused"), std::string::npos);
  EXPECT_FALSE(first.giveUp);
  EXPECT_EQ(w.Failed(dial("Connection refused")).line, "");  // not repeated
  EXPECT_FALSE(w.Failed(dial("Connection refused")).giveUp);
  EXPECT_TRUE(w.Failed(dial("Connection refused")).giveUp);
  // A hopeless cause, such as an untrusted certificate, skips the count and ends the wait at the
  // first failure.
  EXPECT_TRUE(ServiceWatch("h", false).Failed(dial("certificate verify failed")).giveUp);
  // With the flag true even a hopeless cause repeated ten times doesn't end the wait.
  ServiceWatch patient("h", true);
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(patient.Failed(dial("certificate verify failed")).giveUp);
}

TEST(Lines, ReportKeepsItsLines) {
  // Only the escape byte is removed; the "[31m" after it is harmless as plain text and stays. The
  // report's own line breaks survive.
  EXPECT_EQ(ReportLines("role receiver\nlocal \x1b[31mhost\n"), "Connection report:\nrole receiver\nlocal [31mhost\n");
}

}  // namespace
}  // namespace qf::cli
