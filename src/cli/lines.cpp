/*
 * Puts offers, session events and failures into the words the terminal prints. Names, paths,
 * reports and error texts pass through shown, which cleans and limits them, before they are joined
 * with fixed wording. The functions keep no state and print nothing themselves; an empty string
 * from an event function tells the caller to print nothing.
 */
#include "cli/lines.h"

#include <cctype>

#include "cli/format.h"
#include "cli/words.h"
#include "peer/connreport.h"
#include "peer/errors.h"
#include "sanitize/sanitize.h"

namespace qf::cli {

namespace {

// Names, labels, codes and error texts can come from the other side: escape sequences, line
// ends and direction overrides in them would rewrite the screen or forge a line of ours.
std::string shown(std::string_view text, size_t max) { return sanitize::Display(text, max); }

}  // namespace

std::string RouterDoorWords(std::string_view code) {
  // The prefix is cut off so that both kinds of door share the comparisons below: "tcp:pcp:mapped"
  // gives "the router opened a TCP door for a direct connection (PCP)". Only fixed wording is
  // returned, never the code itself.
  bool tcp = code.rfind("tcp:", 0) == 0;
  if (tcp) code.remove_prefix(4);
  std::string what = tcp ? "a TCP door" : "a door";
  std::string proto;
  if (code == "pcp:mapped") proto = "PCP";
  if (code == "natpmp:mapped") proto = "NAT-PMP";
  if (code == "upnp:mapped") proto = "UPnP";
  if (!proto.empty()) return "the router opened " + what + " for a direct connection (" + proto + ")";
  if (code == "not-public") {
    return "the router opened " + what + ", but another router in front of it keeps it from the internet";
  }
  // No router to ask (no gateway), or one that said no: connecting goes on without a door.
  if (code == "none" && !tcp) return "the router didn't open a door; connecting without one";
  // "tcp:none", "no-gateway" and unknown codes end here; both event functions then return an empty
  // line.
  return "";
}

std::vector<std::string> OfferLines(const desktop::RecvView& v) {
  std::vector<std::string> lines;
  // An empty list means a single file, described by v.name and v.size.
  if (!v.files.empty()) {
    lines.push_back(Format("Offered: %zu files (%s) in a new folder.", v.files.size(), FormatSize(v.size).c_str()));
    size_t n = 0;
    for (const auto& f : v.files) {
      // Seven files list five names, then "+ 2 more". The subtraction can't wrap, since this point
      // is reached only with more than five files.
      if (++n > 5) {
        lines.push_back(Format("  + %zu more", v.files.size() - 5));
        break;
      }
      lines.push_back("  " + shown(f.name, 255) + " (" + FormatSize(f.size) + ")");
    }
  } else {
    lines.push_back("Offered: " + shown(v.name, 255) + " (" + FormatSize(v.size) + ")");
  }
  if (!v.from.empty()) lines.push_back("From: " + shown(v.from, 64));
  if (v.approval && !v.code.empty()) {
    lines.push_back("Matching code: " + shown(v.code, 16) + " (the sender sees the same code and approves)");
  }
  return lines;
}

std::string ReceiverEventLine(const peer::Event& ev) {
  switch (ev.Kind) {
    case peer::EventKind::Held:
      return "The sender is slowing down password attempts; the next try can take a few minutes.";
    case peer::EventKind::ApprovalWait: return "Waiting for the sender to approve…";
    case peer::EventKind::Connecting: return "Connecting directly to the sender…";
    case peer::EventKind::Connected:
      return "Connected directly" + (ev.Path.empty() ? "" : " (" + shown(ev.Path, 255) + ")") + ". Receiving…";
    case peer::EventKind::Interrupted: return "Reconnecting… The connection dropped for a moment.";
    case peer::EventKind::Resumed: return "Connection back. Receiving…";
    case peer::EventKind::Portmap: {
      std::string words = RouterDoorWords(ev.Code);
      // Here the words start the sentence; SenderEventLine puts them after the receiver's name and
      // leaves them in lower case. The check for empty protects words[0], and the cast is needed
      // because toupper is undefined for negative char values other than EOF.
      if (!words.empty()) words[0] = char(std::toupper(static_cast<unsigned char>(words[0])));
      return words.empty() ? "" : words + ".";
    }
    case peer::EventKind::Punch: return "Hole punching: " + shown(ev.Code, 64) + ".";
    default: return "";
  }
}

std::string SenderEventLine(const std::string& who, const peer::Event& ev) {
  switch (ev.Kind) {
    case peer::EventKind::Registered:
      // One event kind has two meanings: with an error the service was lost, without one the
      // registration stands.
      if (ev.Err) return "Lost the rendezvous service (" + ErrorLine(*ev.Err) + "); trying again.";
      return "Ready. Waiting for receivers…";
    case peer::EventKind::Joined: return who + " joined.";
    case peer::EventKind::AuthFailed: return Format("%s gave a wrong password (%d wrong so far).", who.c_str(), ev.Failures);
    case peer::EventKind::Denied: return who + ": refused (" + shown(SenderFailureWords(ev.Code), 64) + ").";
    case peer::EventKind::Connecting: return who + ": connecting directly…";
    case peer::EventKind::Connected:
      return who + ": connected" + (ev.Path.empty() ? "" : " (" + shown(ev.Path, 255) + ")") + ". Sending…";
    case peer::EventKind::Done: return who + ": done, sent " + FormatSize(ev.Bytes) + ".";
    case peer::EventKind::Failed: {
      std::string code;
      if (ev.Err) {
        // The loop doesn't stop at a match, so if several codes fit, the last in this list wins.
        for (const char* c : {"no_direct", peer::kConnectionLost, peer::kCancelled, peer::kPaused, peer::kTimeout,
                              peer::kProtocol}) {
          if (peer::IsCode(*ev.Err, c)) code = c;
        }
        // An error without any of these codes can still be ErrNoDirect itself, and gets the same
        // words.
        if (code.empty() && Is(*ev.Err, peer::ErrNoDirect)) code = "no_direct";
      }
      // The error's own text is used only when no code was found; otherwise the code's words
      // replace it.
      std::string line = who + ": stopped (" + (code.empty() && ev.Err ? ErrorLine(*ev.Err) : SenderFailureWords(code)) + ").";
      if (ev.Err) {
        // A DirectError brings its connection report, so this result can span several lines.
        if (auto* d = As<peer::DirectError>(*ev.Err)) line += "\n" + ReportLines(d->Report);
      }
      return line;
    }
    case peer::EventKind::Left: return who + " left.";
    case peer::EventKind::Interrupted: return who + ": connection dropped for a moment…";
    case peer::EventKind::Resumed: return who + ": connection back.";
    case peer::EventKind::Paused: return who + ": paused.";
    case peer::EventKind::Portmap: {
      std::string words = RouterDoorWords(ev.Code);
      return words.empty() ? "" : who + ": " + words + ".";
    }
    case peer::EventKind::Punch: return who + ": hole punching " + shown(ev.Code, 64) + ".";
    default: return "";
  }
}

std::string FailureLine(const std::string& code) {
  std::string words = FailureWords(code);
  // Tied to the wording of FailureWords: if its general sentence stops starting like this, the
  // code is no longer added.
  if (words.rfind("Something went wrong", 0) == 0 && !code.empty()) words += " (" + shown(code, 64) + ")";
  return words;
}

std::string ReportLines(const std::string& report) {
  std::string out = "Connection report:";
  size_t from = 0;
  for (;;) {
    // Split before cleaning, so the only line breaks in the result are the ones added here. "a\nb"
    // gives the heading and two lines; an empty report gives the heading and one empty line. The
    // last piece has no line end, and npos as the length takes all the rest.
    size_t end = report.find('\n', from);
    out += "\n" + shown(std::string_view(report).substr(from, end == std::string::npos ? end : end - from), 500);
    if (end == std::string::npos) break;
    from = end + 1;
  }
  return out;
}

std::string ErrorLine(const Error& err) { return shown(err.Text(), 500); }

// The limit is far above the 255 used for a single name, since a whole path has to fit.
std::string PathLine(std::string_view path) { return shown(path, 4096); }

}  // namespace qf::cli
