/*
 * Filters log lines by an atomic level, stamps them with the seconds since the sink's first use,
 * and sends them to stderr and a bounded queue. The level is read without a lock; one mutex guards
 * the queue and the stderr switch, so concurrent lines are stored whole and in the order they were
 * printed.
 */
#include "base/log.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>

namespace qf::log {

namespace {

int levelFromEnvironment() {
  const char* env = std::getenv("QUILLFEN_LOG");
  return env ? static_cast<int>(ParseLevel(env)) : 0;
}

struct Sink {
  std::mutex mu;
  std::deque<std::string> tail;
  bool toStderr = true;
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
};

Sink& sink() {
  static Sink* s = new Sink;  // outlives every thread that may still log at exit
  return *s;
}

const char* levelName(Level l) {
  switch (l) {
    case Level::Error: return "error";
    case Level::Info: return "info";
    case Level::Debug: return "debug";
    case Level::Off: break;
  }
  return "off";
}

}  // namespace

namespace detail {
std::atomic<int> gLevel{levelFromEnvironment()};
}

Level ParseLevel(std::string_view t) {
  if (t == "debug" || t == "2" || t == "trace") return Level::Debug;
  if (t == "info" || t == "1" || t == "verbose") return Level::Info;
  if (t == "error") return Level::Error;
  return Level::Off;
}

void SetLevel(Level l) { detail::gLevel.store(static_cast<int>(l), std::memory_order_relaxed); }

Level CurrentLevel() { return static_cast<Level>(detail::gLevel.load(std::memory_order_relaxed)); }

void SetStderr(bool on) {
  std::lock_guard lk(sink().mu);
  sink().toStderr = on;
}

void Write(Level l, std::string_view area, std::string_view text) {
  // Off is 0, so On(Off) holds at each level from Off to Debug; it needs its own test to be
  // dropped.
  if (!On(l) || l == Level::Off) return;
  Sink& s = sink();
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - s.start).count();
  // The lengths are passed along because a string_view need not end in a zero byte.
  std::string line = Format("%9.3f %-5s %.*s: %.*s", secs, levelName(l), int(area.size()), area.data(),
                             int(text.size()), text.data());
  // Locked only after formatting, to keep the wait short; two threads' lines may therefore land in
  // the opposite order of their times.
  std::lock_guard lk(s.mu);
  if (s.toStderr) std::fprintf(stderr, "%s\n", line.c_str());
  s.tail.push_back(std::move(line));
  if (s.tail.size() > kTailLines) s.tail.pop_front();
}

std::string Tail() {
  std::lock_guard lk(sink().mu);
  std::string out;
  for (const auto& l : sink().tail) {
    out += l;
    out += '\n';
  }
  return out;
}

}  // namespace qf::log
