// Sizes, durations, speeds and progress lines as people see them.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <string>

namespace qf::cli {

// "999 B", "12.3 kB", "123 kB", "1.0 MB": decimal units, exact integer rounding half up.
// Negative sizes are "unknown size". nbsp puts a non-breaking space between number and unit.
std::string FormatSize(int64_t bytes, bool nbsp = false);
// "%d s", "M min SS s", "H h MM min"; empty for a negative value.
std::string FormatDuration(double seconds);
// "<bytes> of <total>[ · <speed>/s[ · about <left> left]]".
std::string ProgressLine(int64_t bytes, int64_t total, double bytesPerSecond);

// Speed from the byte counts of the last three seconds.
class SpeedMeter {
 public:
  using Clock = std::chrono::steady_clock;
  void Add(Clock::time_point now, int64_t bytes);
  double BytesPerSecond() const;

 private:
  std::deque<std::pair<Clock::time_point, int64_t>> samples_;
};

// A text bar of the given width: "[#####.....]".
std::string Bar(int64_t bytes, int64_t total, int width);

}  // namespace qf::cli
