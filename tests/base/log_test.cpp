// The diagnostic log: levels, what an off log costs, and the bounded tail a bug report saves.
#include <gtest/gtest.h>

#include <algorithm>

#include "base/log.h"

namespace qf::log {
namespace {

TEST(Log, LevelsByName) {
  // Names match by exact case, so "DEBUG" falls to Off along with the empty string and "0".
  const std::pair<const char*, Level> cases[] = {
      {"debug", Level::Debug}, {"trace", Level::Debug}, {"2", Level::Debug}, {"info", Level::Info},
      {"verbose", Level::Info}, {"1", Level::Info},     {"error", Level::Error}, {"off", Level::Off},
      {"", Level::Off},        {"DEBUG", Level::Off},   {"0", Level::Off},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(ParseLevel(text), want) << text;
}

TEST(Log, WritesOnlyAtItsLevelAndKeepsABoundedTail) {
  SetStderr(false);
  SetLevel(Level::Info);
  int formatted = 0;
  // Counts its own calls, which shows whether the macro evaluates its arguments at all.
  auto count = [&] { return ++formatted; };
  QF_LOG(Debug, "test", "hidden %d", count());
  EXPECT_EQ(formatted, 0) << "a line below the level is not even formatted";
  QF_LOG(Info, "test", "shown %d", count());
  EXPECT_EQ(formatted, 1);
  std::string tail = Tail();
  EXPECT_NE(tail.find(" info  test: shown 1\n"), std::string::npos) << tail;
  EXPECT_EQ(tail.find("hidden"), std::string::npos);

  // Ten lines more than the tail holds, enough to push out "shown 1". Numbering starts at 0, so
  // the last line is kTailLines + 9.
  for (size_t i = 0; i < kTailLines + 10; ++i) QF_LOG(Error, "test", "line %zu", i);
  tail = Tail();
  EXPECT_EQ(size_t(std::count(tail.begin(), tail.end(), '\n')), kTailLines);
  EXPECT_EQ(tail.find("shown 1"), std::string::npos) << "the oldest lines go first";
  EXPECT_NE(tail.find("line " + std::to_string(kTailLines + 9) + "\n"), std::string::npos);

  // Off silences even Error, and the counter stays at 1.
  SetLevel(Level::Off);
  QF_LOG(Error, "test", "after %d", count());
  EXPECT_EQ(formatted, 1);
  // The stderr switch outlives this test, so it is turned back on; the level stays Off.
  SetStderr(true);
}

}  // namespace
}  // namespace qf::log
