// Answers the terminal's words and formats for questions on stdin, one per line, so that
// kit.test.js can hold them against the pages' table (frontend/format.js):
//   size N | duration S | progress BYTES TOTAL SPEED | failure CODE | network CLASS | wait KIND
//   speed T0 B0 T1 B1 ...   (milliseconds and byte counts, fed to the speed meter in order)
// Each answer is one line; a question it does not know answers "?".
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>

#include "cli/format.h"
#include "cli/words.h"

int main() {
  using qf::cli::SpeedMeter;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string what;
    in >> what;
    std::string rest;
    std::getline(in >> std::ws, rest);
    std::string out = "?";
    std::istringstream args(rest);
    if (what == "size") {
      long long n = 0;
      args >> n;
      out = qf::cli::FormatSize(n, true);
    } else if (what == "duration") {
      double s = 0;
      args >> s;
      out = qf::cli::FormatDuration(s);
    } else if (what == "progress") {
      long long b = 0, t = 0;
      double v = 0;
      args >> b >> t >> v;
      out = qf::cli::ProgressLine(b, t, v);
    } else if (what == "failure") {
      out = qf::cli::FailureWords(rest);
    } else if (what == "network") {
      out = qf::cli::NetworkWords(rest);
    } else if (what == "wait") {
      out = qf::cli::WaitTitle(rest);
    } else if (what == "speed") {
      SpeedMeter meter;
      const SpeedMeter::Clock::time_point start{};
      long long ms = 0, bytes = 0;
      while (args >> ms >> bytes) meter.Add(start + std::chrono::milliseconds(ms), bytes);
      char buf[64];
      std::snprintf(buf, sizeof buf, "%.3f", meter.BytesPerSecond());
      out = buf;
    }
    std::cout << out << '\n';
  }
  return 0;
}
