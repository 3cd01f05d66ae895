/*
 * Turns byte counts, rates and seconds into the short texts the terminal prints. ProgressLine
 * joins the results of FormatSize and FormatDuration, while its rate can come from a SpeedMeter
 * that the caller feeds through Add. That meter's sample queue is the only state kept here, and it
 * has no lock of its own.
 */
#include "cli/format.h"

#include <algorithm>
#include <climits>
#include <cmath>

#include "base/error.h"

namespace qf::cli {

std::string FormatSize(int64_t bytes, bool nbsp) {
  const char* space = nbsp ? "\u00a0" : " ";
  if (bytes < 0) return "unknown size";
  if (bytes < 1000) return Format("%lld%sB", static_cast<long long>(bytes), space);
  static const char* const units[] = {"kB", "MB", "GB", "TB", "PB", "EB"};
  // 128 bits, because v * 10 * 2 below would overflow 64 bits from about 0.92 EB on.
  const unsigned __int128 v = static_cast<uint64_t>(bytes);
  int u = 0;
  unsigned __int128 unit = 1000;
  while (u < 5 && v >= unit * 1000) {
    unit *= 1000;
    ++u;
  }
  for (;;) {
    // 12,345 bytes give (246,900 + 1,000) / 2,000 = 123 tenths, shown as "12.3 kB".
    unsigned __int128 tenths = (v * 10 * 2 + unit) / (unit * 2);  // half up
    if (tenths < 1000) {
      return Format("%llu.%llu%s%s", static_cast<unsigned long long>(tenths / 10),
                     static_cast<unsigned long long>(tenths % 10), space, units[u]);
    }
    unsigned __int128 whole = (v * 2 + unit) / (unit * 2);
    // Rounding can reach the next unit: 999,500 bytes round to 1000 kB, so the loop runs again
    // with MB and gives "1.0 MB".
    if (whole >= 1000 && u < 5) {
      unit *= 1000;
      ++u;
      continue;
    }
    return Format("%llu%s%s", static_cast<unsigned long long>(whole), space, units[u]);
  }
}

std::string FormatDuration(double seconds) {
  if (!std::isfinite(seconds) || seconds < 0) return "";
  // Past a million hours nothing is read any more; the cap keeps the rounding in range.
  long long s = std::llround(std::min(seconds, 3.6e9));
  // The unit is chosen after rounding, so 59.6 becomes "1 min 00 s" and not "60 s".
  if (s < 60) return Format("%lld s", s);
  if (s < 3600) return Format("%lld min %02lld s", s / 60, s % 60);
  return Format("%lld h %02lld min", s / 3600, (s % 3600) / 60);
}

std::string ProgressLine(int64_t bytes, int64_t total, double bytesPerSecond) {
  std::string line = FormatSize(bytes) + " of " + FormatSize(total);
  if (bytesPerSecond > 0 && std::isfinite(bytesPerSecond)) {
    // Both numbers may come from the other side: no integer arithmetic on them that can overflow.
    line += " \u00b7 " + FormatSize(bytesPerSecond >= 9e18 ? INT64_MAX : static_cast<int64_t>(bytesPerSecond)) + "/s";
    if (total > 0) {
      // Subtracted as doubles; a count beyond total gives a negative rest, shown as "0 s".
      double left = (static_cast<double>(total) - static_cast<double>(std::max<int64_t>(bytes, 0))) / bytesPerSecond;
      line += " \u00b7 about " + FormatDuration(left < 0 ? 0 : left) + " left";
    }
  }
  return line;
}

void SpeedMeter::Add(Clock::time_point now, int64_t bytes) {
  if (!samples_.empty() && bytes < samples_.back().second) samples_.clear();  // went backwards
  samples_.emplace_back(now, bytes);
  // Two samples stay however old they are, so a speed can still be computed after a long gap.
  while (samples_.size() > 2 && now - samples_.front().first > std::chrono::milliseconds(3000)) {
    samples_.pop_front();
  }
}

double SpeedMeter::BytesPerSecond() const {
  if (samples_.size() < 2) return 0;
  double span = std::chrono::duration<double>(samples_.back().first - samples_.front().first).count();
  // Also keeps the division below away from a zero span.
  if (span <= 0.2) return 0;
  return (static_cast<double>(samples_.back().second) - static_cast<double>(samples_.front().second)) / span;
}

std::string Bar(int64_t bytes, int64_t total, int width) {
  // Any numbers draw: below 0 is empty, beyond total is full, an unknown total is empty.
  width = std::max(width, 0);
  int filled = 0;
  if (total > 0 && bytes > 0) {
    double p = std::min(1.0, static_cast<double>(bytes) / static_cast<double>(total));
    // The cast rounds down: 999 of 1000 at width 30 fills 29.
    filled = std::clamp(static_cast<int>(p * width), 0, width);
  }
  return "[" + std::string(size_t(filled), '#') + std::string(size_t(width - filled), '.') + "]";
}

}  // namespace qf::cli
