#include "peer/connreport.h"

#include <algorithm>
#include <cctype>
#include <sstream>

#include "net/candidate.h"
#include "net/text.h"

namespace qf::peer {

const Error ErrNoDirect(
    "couldn't connect directly; try another network (for example Wi-Fi instead of mobile data) or "
    "turn off a VPN that blocks peer-to-peer traffic");

Error MakeDirectError(std::string report) {
  // The message stays that of ErrNoDirect; the report goes along as payload.
  return Error::WithPayload(ErrNoDirect.Text(), DirectError{std::move(report)}, ErrNoDirect);
}

namespace {

bool endsWithLocal(std::string_view a) {
  if (a.size() < 6) return false;
  return net::LowerASCII(a.substr(a.size() - 6)) == ".local";
}

void addDistinct(std::vector<std::string>& v, const std::string& s, size_t limit) {
  if (v.size() < limit && std::find(v.begin(), v.end(), s) == v.end()) v.push_back(s);
}

}  // namespace

std::optional<net::Candidate> parseCand(std::string_view line) {
  auto p = net::ParseCandidate(line);
  if (!p) return std::nullopt;
  return std::move(*p);
}

bool ownCandidate(const net::Candidate& c) { return c.foundation.starts_with("qf"); }

std::string candidateName(const net::Candidate& c) {
  const bool own = ownCandidate(c);
  std::string n = c.type;
  if (endsWithLocal(c.address)) {
    n += " .local";
  } else {
    n += c.address.find(':') != std::string::npos ? " v6" : " v4";
    if (!(c.type == "host" && !own)) n += " :" + std::to_string(c.port);
  }
  if (c.transport == "tcp") n += " tcp";
  if (own) n += " (" + c.foundation + ")";
  return n;
}

std::string pathText(const std::optional<PathEnds>& p) {
  if (!p) return "";
  return Format("%s %s:%d -> %s %s:%d", p->localType.c_str(), p->localAddr.c_str(), p->localPort,
                 p->remoteType.c_str(), p->remoteAddr.c_str(), p->remotePort);
}

std::string stateName(int state) {
  switch (state) {
    case 1: return "new";
    case 2: return "connecting";
    case 3: return "connected";
    case 4: return "disconnected";
    case 5: return "failed";
    case 6: return "closed";
  }
  return "unknown";
}

ConnReport::ConnReport(std::string role, Clock& clk) : clk_(clk), role_(std::move(role)), t0_(clk.Now()) {}

double ConnReport::elapsed() const {
  return std::chrono::duration<double>(clk_.Now() - t0_).count();
}

void ConnReport::lineLocked(std::string_view text) {
  if (lines_.size() >= kMaxLines) return;
  lines_.push_back(Format("%5.2f %.*s", elapsed(), int(text.size()), text.data()));
}

void ConnReport::line(std::string_view text) {
  std::lock_guard lock(mu_);
  lineLocked(text);
}

void ConnReport::nets(std::string_view mine, std::string_view theirs) {
  std::lock_guard lock(mu_);
  // An empty value leaves the earlier one in place.
  if (!mine.empty()) net_ = mine;
  if (!theirs.empty()) peerNet_ = theirs;
}

void ConnReport::record(std::string_view cand, bool mine) {
  std::lock_guard lock(mu_);
  const char* who = mine ? "mine" : "theirs";
  if (cand.empty()) {
    lineLocked(std::string(who) + " done");
    return;
  }
  auto c = parseCand(cand);
  if (!c) return;
  std::string name = candidateName(*c);
  addDistinct(mine ? mine_ : theirs_, name, kMaxNames);
  lineLocked(std::string(who) + " " + name);
  if (ownCandidate(*c)) return;
  std::string& loc = mine ? mineLoc_ : theirLoc_;
  if (c->type == "host") {
    if (!endsWithLocal(c->address)) {
      loc = "real";
    } else if (loc.empty()) {
      loc = ".local";
    }
  } else if (c->type == "srflx") {
    (mine ? mineSrfx_ : theirSrx_).insert(c->address);
  }
}

void ConnReport::local(std::string_view cand) { record(cand, true); }
void ConnReport::remote(std::string_view cand) { record(cand, false); }

void ConnReport::iceState(int state) {
  std::lock_guard lock(mu_);
  state_ = stateName(state);
  lineLocked("ice " + state_);
}

void ConnReport::event(const Event& ev) {
  std::string entry;
  if (ev.Kind == EventKind::Portmap) {
    entry = "door " + ev.Code;
  } else if (ev.Kind == EventKind::Punch) {
    entry = "punch " + ev.Code;
  } else {
    return;
  }
  std::lock_guard lock(mu_);
  addDistinct(notes_, entry, kMaxNames);
  lineLocked(entry);
}

std::string ConnReport::text() const {
  std::lock_guard lock(mu_);
  auto orUnknown = [](const std::string& s) { return s.empty() ? std::string("unknown") : s; };
  auto orNone = [](const std::string& s) { return s.empty() ? std::string("none") : s; };
  std::string same = "unknown";
  if (!mineSrfx_.empty() && !theirSrx_.empty()) {
    same = "no";
    for (const auto& a : mineSrfx_) {
      if (theirSrx_.count(a)) same = "yes";
    }
  }
  std::vector<std::string> out;
  out.push_back("Quillfen connection report");
  out.push_back(role_ + " \u00b7 networks: mine " + orUnknown(net_) + ", theirs " + orUnknown(peerNet_));
  out.push_back("same network: " + same + " \u00b7 local address sent: mine " + orNone(mineLoc_) + ", theirs " +
                orNone(theirLoc_));
  out.push_back(Format("after %.1f s, ice %s", elapsed(), state_.empty() ? "new" : state_.c_str()));
  out.push_back("mine: " + orNone(net::Join(mine_, ", ")));
  out.push_back("theirs: " + orNone(net::Join(theirs_, ", ")));
  out.push_back("doors and punching: " + orNone(net::Join(notes_, ", ")));
  out.push_back("timeline:");
  for (const auto& l : lines_) out.push_back("  " + l);
  return net::Join(out, "\n");
}

// text() takes mu_, so this must not be called with it held.
Error ConnReport::fail() const { return MakeDirectError(text()); }

// A null report is allowed and gives the bare ErrNoDirect.
Error reportFail(const ConnReport* r) { return r ? r->fail() : ErrNoDirect; }

}  // namespace qf::peer
