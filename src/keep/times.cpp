/*
 * Turns time points into RFC 3339 text and back. FormatTime splits a time into whole seconds and a
 * nanosecond rest, then writes the date and the clock part in UTC. ParseTime reads the fixed
 * 19-character front with sscanf, then takes the fraction and the zone by hand, and ends in UTC
 * whatever offset the text gave. Neither keeps any state.
 */
#include "keep/times.h"

#include <cstdio>
#include <chrono>

namespace qf::keep {

std::string FormatTime(TimePoint t) {
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  // Rounding down keeps frac from 0 to 999999999 even before 1970: 0.25 s before the epoch gives
  // secs -1 and frac 750000000.
  int64_t frac = std::chrono::duration_cast<std::chrono::nanoseconds>(t - secs).count();
  // The calendar of the standard library: the same on every system, unlike gmtime_r.
  auto day = std::chrono::floor<std::chrono::days>(secs);
  std::chrono::year_month_day ymd{day};
  std::chrono::hh_mm_ss hms{secs - day};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", int(ymd.year()), unsigned(ymd.month()),
                unsigned(ymd.day()), int(hms.hours().count()), int(hms.minutes().count()),
                int(hms.seconds().count()));
  std::string out = buf;
  if (frac != 0) {
    char f[16];
    std::snprintf(f, sizeof f, ".%09lld", static_cast<long long>(frac));
    // 250000000 becomes ".250000000" and is cut to ".25". Since frac is not 0, a non-zero digit
    // stops the loop before the point.
    std::string fs = f;
    while (fs.back() == '0') fs.pop_back();
    out += fs;
  }
  return out + "Z";
}

std::optional<TimePoint> ParseTime(std::string_view s) {
  int y, mo, d, h, mi, se, consumed = 0;
  std::string str(s);
  // The widths are only upper limits, so the consumed count has to be checked too: with a
  // one-digit month the match ends at 18 and is refused.
  if (std::sscanf(str.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &se, &consumed) != 6 ||
      consumed != 19) {
    return std::nullopt;
  }
  // Second 60 is let through for leap seconds; 23:59:60 comes out as 00:00:00 of the next day.
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 60) return std::nullopt;
  std::string_view rest = s.substr(19);
  int64_t frac = 0;
  if (!rest.empty() && rest.front() == '.') {
    size_t k = 1;
    // The first digit is worth 100000000 ns: ".25" adds 200000000 and 50000000. After nine digits
    // scale is 0, so further digits are read but add nothing.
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
    // "+02:30" gives 9000 seconds, which are subtracted below because local time is ahead of UTC
    // by that much.
    offset = (oh * 60 + om) * 60 * (rest[0] == '-' ? -1 : 1);
  } else {
    return std::nullopt;
  }
  // A day past the month's end runs on into the next month, as timegm would have it.
  std::chrono::sys_days day = std::chrono::year(y) / std::chrono::month(unsigned(mo)) / std::chrono::day(1);
  std::chrono::sys_seconds secs = day + std::chrono::days(d - 1) + std::chrono::hours(h) + std::chrono::minutes(mi) +
                                  std::chrono::seconds(se - offset);
  return TimePoint(secs) +
         std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(frac));
}

}  // namespace qf::keep
