// The connection report: what a session tried while it looked for a direct path, as plain
// text without addresses; and DirectError, the error that carries it.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "net/candidate.h"
#include "peer/event.h"

namespace qf::peer {

// The fixed error a DirectError unwraps to.
extern const Error ErrNoDirect;

struct DirectError {
  std::string Report;
};
// An error whose text is ErrNoDirect's, wrapping it and carrying the report.
Error MakeDirectError(std::string report);

// A candidate line as the report reads it; nothing for a line it cannot read.
std::optional<net::Candidate> parseCand(std::string_view line);
// One of the program's own candidates (foundations that begin "qf").
bool ownCandidate(const net::Candidate& c);
// How the report names it: "srflx v4 :500 (qfmap)", "host .local", ...
std::string candidateName(const net::Candidate& c);

// The two ends of the selected candidate pair, for the path text.
struct PathEnds {
  std::string localType, localAddr;
  int localPort = 0;
  std::string remoteType, remoteAddr;
  int remotePort = 0;
};
// "host 127.0.0.1:5000 -> host 127.0.0.1:5001", or "" without a pair.
std::string pathText(const std::optional<PathEnds>& pair);

class ConnReport {
 public:
  static constexpr size_t kMaxNames = 24;
  static constexpr size_t kMaxLines = 60;

  explicit ConnReport(std::string role, Clock& clk = SystemClock());

  void line(std::string_view text);
  void nets(std::string_view mine, std::string_view theirs);
  void local(std::string_view cand);
  void remote(std::string_view cand);
  void iceState(int state);
  void event(const Event& ev);
  std::string text() const;
  Error fail() const;

 private:
  void lineLocked(std::string_view text);
  void record(std::string_view cand, bool mine);
  double elapsed() const;

  Clock& clk_;
  mutable std::mutex mu_;
  std::string role_;
  TimePoint t0_;
  std::string net_, peerNet_;
  std::vector<std::string> mine_, theirs_;
  std::set<std::string> mineSrfx_, theirSrx_;
  std::string mineLoc_, theirLoc_;
  std::vector<std::string> notes_;
  std::string state_;
  std::vector<std::string> lines_;
};

// fail() on a report that may be missing: without one, the fixed error itself.
Error reportFail(const ConnReport* r);

// Peer connection state names: "new", "connecting", ... ("unknown" for others).
std::string stateName(int state);

}  // namespace qf::peer
