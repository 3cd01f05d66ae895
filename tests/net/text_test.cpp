/*
 * Checks the small text helpers for trimming, splitting, ASCII case and strict decimal parsing,
 * mostly at their edges: empty input, blank items and values past a limit.
 */
#include <gtest/gtest.h>

#include "net/text.h"

namespace qf::net {
namespace {

TEST(Text, TrimAndFields) {
  EXPECT_EQ(TrimSpace(" \t\r\n\v\fa b\r\n"), "a b");
  EXPECT_EQ(TrimSpace("   "), "");
  EXPECT_EQ(Fields("  a\tb \r\n c  "), (std::vector<std::string_view>{"a", "b", "c"}));
  EXPECT_TRUE(Fields(" \t ").empty());
  EXPECT_EQ(Join(std::vector<std::string>{"a", "b", "c"}, ", "), "a, b, c");
  EXPECT_EQ(Join(std::vector<std::string>{}, " "), "");
}

TEST(Text, CaseFolding) {
  // Only A to Z change; the bytes of a multi-byte character must pass through untouched.
  EXPECT_EQ(LowerASCII("UDP Typ-ÄB"), "udp typ-Äb") << "bytes beyond ASCII stay as they are";
  EXPECT_TRUE(EqualFold("Location", "LOCATION"));
  EXPECT_FALSE(EqualFold("udp", "udp "));
  EXPECT_FALSE(EqualFold("udp", "tcp"));
}

TEST(Text, SplitList) {
  // Items are trimmed before blank ones are dropped, which is why " , " below gives an empty list.
  EXPECT_EQ(SplitList(" a:1 ,b:2,, c:3 "), (std::vector<std::string>{"a:1", "b:2", "c:3"}));
  EXPECT_TRUE(SplitList("").empty());
  EXPECT_TRUE(SplitList(" , ").empty());
}

TEST(Text, ParseDecimal) {
  EXPECT_EQ(ParseDecimal("0", 10), std::optional<uint64_t>(0));
  EXPECT_EQ(ParseDecimal("65535", 65535), std::optional<uint64_t>(65535));
  EXPECT_EQ(ParseDecimal("4294967295", 0xffffffffu), std::optional<uint64_t>(0xffffffffu));
  // The limit is inclusive, so 65536 is the first value refused. The 23-digit number exceeds 64
  // bits and must fail rather than wrap round to something small.
  for (const char* bad : {"", "65536", "-1", "+1", " 1", "1 ", "0x10", "99999999999999999999999"})
    EXPECT_FALSE(ParseDecimal(bad, 65535)) << bad;
  EXPECT_FALSE(ParseDecimal("9", 5));
}

}  // namespace
}  // namespace qf::net
