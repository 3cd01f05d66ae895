/*
 * Checks how sizes, durations, progress lines, bars and speeds are turned into text, and that a QR
 * code drawn in the terminal can be scanned. The formatting tests compare exact strings, many at
 * the edges where rounding changes the unit. One test feeds extreme 64-bit values, because
 * progress numbers can come from the other side. The QR test turns the drawn characters back into
 * a bitmap and compares what zbarimg reads with the original link.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <fstream>

#include "cli/format.h"
#include "cli/terminal_qr.h"

namespace qf::cli {
namespace {

// Units step by 1000, not 1024. Values under 100 of a unit show one decimal and larger ones none,
// decided after rounding: 99949 is "99.9 kB" but 99950 becomes "100 kB". In the same way 999500
// moves up to "1.0 MB" instead of showing 1000 kB.
TEST(Format, Sizes) {
  struct Case {
    int64_t bytes;
    const char* want;
  } cases[] = {
      {-1, "unknown size"}, {0, "0 B"},          {999, "999 B"},           {1000, "1.0 kB"},
      {12345, "12.3 kB"},   {99949, "99.9 kB"},  {99950, "100 kB"},        {123456, "123 kB"},
      {999499, "999 kB"},   {999500, "1.0 MB"},  {1000000, "1.0 MB"},      {1048576, "1.0 MB"},
      {1073741824, "1.1 GB"}, {INT64_MAX, "9.2 EB"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatSize(c.bytes), c.want) << c.bytes;
  // The flag puts a no-break space between number and unit.
  EXPECT_EQ(FormatSize(1500, true), "1.5\u00a0kB");
}

// Rounding comes before the split into units, so 59.6 gives "1 min 00 s" and never "60 s". From an
// hour on the seconds are dropped: 7322 s is 2 h, 2 min and 2 s. A negative duration gives no
// text.
TEST(Format, Durations) {
  struct Case {
    double s;
    const char* want;
  } cases[] = {{-1, ""}, {0, "0 s"}, {59.4, "59 s"}, {59.6, "1 min 00 s"}, {61, "1 min 01 s"},
               {3599, "59 min 59 s"}, {3600, "1 h 00 min"}, {7322, "2 h 02 min"}};
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.s), c.want) << c.s;
}

TEST(Format, ProgressLineAndSpeed) {
  // Without a speed there is no time left to work out, so both are left out.
  EXPECT_EQ(ProgressLine(500, 1000, 0), "500 B of 1.0 kB");
  EXPECT_EQ(ProgressLine(0, 10000000, 1000000), "0 B of 10.0 MB \u00b7 1.0 MB/s \u00b7 about 10 s left");
  SpeedMeter m;
  auto t0 = SpeedMeter::Clock::time_point{};
  m.Add(t0, 0);
  EXPECT_EQ(m.BytesPerSecond(), 0);
  m.Add(t0 + std::chrono::milliseconds(100), 1000);
  EXPECT_EQ(m.BytesPerSecond(), 0);  // too short a span
  m.Add(t0 + std::chrono::milliseconds(1000), 2000000);
  EXPECT_DOUBLE_EQ(m.BytesPerSecond(), 2000000.0);
  m.Add(t0 + std::chrono::milliseconds(5000), 4000000);  // old samples drop out
  // The samples at 0 and 100 ms are gone by now, so the rate runs from 1 s to 5 s: 2,000,000 bytes
  // in 4 s. Counted from the start it would be 800,000 per second.
  EXPECT_DOUBLE_EQ(m.BytesPerSecond(), 2000000.0 / 4.0);
  EXPECT_EQ(Bar(50, 100, 10), "[#####.....]");
}

// Progress numbers come from the other side: whatever they are, the bar and the line draw.
TEST(Format, BarAndLineTakeAnyNumbers) {
  // Bytes below zero draw an empty bar and bytes above the total a full one; a total of zero or
  // less draws it empty. The INT64 rows would overflow if bytes were simply multiplied by the
  // width.
  struct Case {
    int64_t bytes, total;
    int width;
    int filled;  // -1: not checked
  } cases[] = {
      {-1, 100, 10, 0},          {-5000000000, 100, 10, 0},  {INT64_MIN, 100, 10, 0},   {200, 100, 10, 10},
      {INT64_MAX, 100, 10, 10},  {INT64_MAX, 1, 24, 24},     {50, 0, 10, 0},            {50, -1, 10, 0},
      {INT64_MIN, INT64_MIN, 10, 0}, {INT64_MAX, INT64_MAX, 10, 10}, {1, INT64_MAX, 30, 0}, {5, 10, 0, 0},
      {5, 10, -3, -1},
  };
  for (const auto& c : cases) {
    std::string bar;
    ASSERT_NO_THROW(bar = Bar(c.bytes, c.total, c.width)) << c.bytes << " of " << c.total;
    // A negative width counts as zero, which leaves just the two brackets.
    size_t width = size_t(std::max(c.width, 0));
    ASSERT_EQ(bar.size(), width + 2) << bar;
    EXPECT_EQ(bar.front(), '[');
    EXPECT_EQ(bar.back(), ']');
    if (c.filled >= 0) {
      EXPECT_EQ(std::count(bar.begin(), bar.end(), '#'), c.filled) << c.bytes << " of " << c.total;
    }
    for (double speed : {0.0, 1.0, 1e6, 1e30}) {
      std::string line;
      ASSERT_NO_THROW(line = ProgressLine(c.bytes, c.total, speed)) << c.bytes << " of " << c.total;
      EXPECT_EQ(line.find('-'), std::string::npos) << line;  // no wrapped-around numbers
    }
  }
  SpeedMeter m;
  auto t0 = SpeedMeter::Clock::time_point{};
  // The step from INT64_MIN to -1 fits in 64 bits, but the whole span up to INT64_MAX does not, so
  // a plain subtraction could overflow into a negative speed.
  for (int64_t b : {INT64_MIN, int64_t(-1), int64_t(0), INT64_MAX}) {
    m.Add(t0, b);
    t0 += std::chrono::seconds(1);
    EXPECT_GE(m.BytesPerSecond(), 0);
  }
}

// Reads the half-block drawing back into modules and lets zbarimg decode it.
TEST(TerminalQR, ScansBackToTheLink) {
  const std::string link = "https://rendezvous.quillfen.app/s/AAAAAAAAAAAAAAAAAAAAAA#BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB";
  auto text = TerminalQR(link);
  ASSERT_TRUE(text.has_value());
  std::vector<std::vector<bool>> light;  // true where a block (light) is drawn
  size_t pos = 0;
  std::vector<bool> top, bottom;
  while (pos < text->size()) {
    if ((*text)[pos] == '\n') {
      // One line of text holds two rows of modules. Rows are stored only at a newline, so the
      // drawing has to end with one.
      light.push_back(top);
      light.push_back(bottom);
      top.clear();
      bottom.clear();
      ++pos;
    } else if ((*text)[pos] == ' ') {
      top.push_back(false), bottom.push_back(false), ++pos;
    } else {
      // Each block character takes three bytes in UTF-8. The full block lights both halves, the
      // other two only the upper or the lower one.
      std::string ch = text->substr(pos, 3);
      top.push_back(ch == "\u2588" || ch == "\u2580");
      bottom.push_back(ch == "\u2588" || ch == "\u2584");
      pos += 3;
    }
  }
  // Scale up 4x into a PBM (1 = black) so the decoder has room.
  const int scale = 4;
  std::string path = ::testing::TempDir() + "qr.pbm";
  {
    // The inner scope closes the stream, so the whole image is on disk before zbarimg opens it.
    std::ofstream f(path);
    size_t w = light[0].size(), h = light.size();
    f << "P1\n" << w * scale << " " << h * scale << "\n";
    for (size_t y = 0; y < h * scale; ++y) {
      // Dividing by scale repeats each module over 4 by 4 pixels. Light modules become 0, which is
      // white in a PBM.
      for (size_t x = 0; x < w * scale; ++x) f << (light[y / scale][x / scale] ? "0 " : "1 ");
      f << "\n";
    }
  }
  // The skip comes after the drawing was parsed, so that part runs even without the decoder.
  if (std::system("command -v zbarimg >/dev/null 2>&1") != 0) GTEST_SKIP() << "zbarimg is not installed";
  std::string cmd = "zbarimg --quiet --raw " + path;
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[512] = {};
  std::string got;
  while (fgets(buf, sizeof buf, p)) got += buf;
  pclose(p);
  while (!got.empty() && got.back() == '\n') got.pop_back();
  EXPECT_EQ(got, link);
}

}  // namespace
}  // namespace qf::cli
