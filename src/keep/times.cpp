/*
 * Converts between time points and RFC 3339 text, using UTC throughout so that the machine's time
 * zone has no effect. FormatTime writes a "Z" time; ParseTime also takes a numeric offset and
 * converts it to UTC. Text that does not fit gives nullopt, not a guessed time.
 */
#include "keep/times.h"

#include <cstdio>
#include <ctime>

namespace qf::keep {

std::string FormatTime(TimePoint t) {
  // Rounds down even before 1970, so the fraction is never negative.
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  int64_t frac = std::chrono::duration_cast<std::chrono::nanoseconds>(t - secs).count();
  std::time_t tt = std::chrono::system_clock::to_time_t(TimePoint(secs));
  struct tm tm;
  gmtime_r(&tt, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  if (frac != 0) {
    char f[16];
    // Nine digits are written and trailing zeros cut: 250000000 ns becomes ".25".
    std::snprintf(f, sizeof f, ".%09lld", static_cast<long long>(frac));
    std::string fs = f;
    while (fs.back() == '0') fs.pop_back();
    out += fs;
  }
  return out + "Z";
}

std::optional<TimePoint> ParseTime(std::string_view s) {
  int y, mo, d, h, mi, se, consumed = 0;
  std::string str(s);
  // Requiring 19 consumed characters fixes the length of the date and time part and makes
  // substr(19) below valid.
  if (std::sscanf(str.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &se, &consumed) != 6 ||
      consumed != 19) {
    return std::nullopt;
  }
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 60) return std::nullopt;
  std::string_view rest = s.substr(19);
  int64_t frac = 0;
  if (!rest.empty() && rest.front() == '.') {
    size_t k = 1;
    // The first digit is worth 100000000 ns, so ".25" adds 200000000 and 50000000. After nine
    // digits scale is 0 and further digits add nothing.
    int64_t scale = 100000000;
    while (k < rest.size() && rest[k] >= '0' && rest[k] <= '9') {
      frac += (rest[k] - '0') * scale;
      scale /= 10;
      ++k;
    }
    if (k == 1) return std::nullopt;
    rest = rest.substr(k);
  }
  int offset = 0;
  if (rest == "Z" || rest == "z") {
  } else if (rest.size() == 6 && (rest[0] == '+' || rest[0] == '-') && rest[3] == ':') {
    int oh = 0, om = 0;
    if (std::sscanf(std::string(rest.substr(1)).c_str(), "%2d:%2d", &oh, &om) != 2) return std::nullopt;
    // The sign comes from the character, as "-00:30" has 0 hours: it gives -1800, and subtracting
    // that moves the time 30 minutes later.
    offset = (oh * 60 + om) * 60 * (rest[0] == '-' ? -1 : 1);
  } else {
    return std::nullopt;
  }
  struct tm tm {};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = se;
  // A second of 60 is carried into the next minute here.
  std::time_t secs = timegm(&tm);
  return std::chrono::system_clock::from_time_t(secs - offset) +
         std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(frac));
}

}  // namespace qf::keep
