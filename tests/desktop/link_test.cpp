/*
 * Pins down how a share link is picked out of free text. A fixed share is built when the program
 * starts, the canonical link and a variant without the key are derived from it, and a table feeds
 * texts to both FindLink and CheckLink. The two must agree: a find goes with an empty string from
 * CheckLink, a miss with the same error code from both. Two further tests cover the parts of the
 * result and very long input.
 */
#include "desktop/link.h"

#include <gtest/gtest.h>

namespace qf::desktop {
namespace {

// Fills the ID and the secret from fixed formulas, so the expected links are the same in each run.
wire::Share sampleShare() {
  wire::Share s;
  for (size_t i = 0; i < s.ID.size(); ++i) s.ID[i] = uint8_t(i * 7 + 1);
  for (size_t i = 0; i < s.Secret.size(); ++i) s.Secret[i] = uint8_t(i * 13 + 5);
  return s;
}

// Keep these constants in this order: initialisation within one source file runs from top to
// bottom, and both links are built from kShare.
const wire::Share kShare = sampleShare();
const std::string kLink = kShare.Link("files.example.org");
const std::string kNoKey = "https://files.example.org/s/" + kShare.IDString();

std::string withScheme(std::string scheme, std::string host = "files.example.org") {
  return scheme + "://" + host + "/s/" + kShare.IDString() + "#" + kShare.SecretString();
}

struct Case {
  std::string name;
  std::string text;
  std::string want;  // the canonical link, or the error code
};

class FindLinkTest : public testing::TestWithParam<Case> {};

TEST_P(FindLinkTest, Finds) {
  auto got = FindLink(GetParam().text);
  if (GetParam().want.starts_with("https://")) {
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->link, GetParam().want);
    EXPECT_EQ(got->share, kShare);
    EXPECT_EQ(CheckLink(GetParam().text), "");
  } else {
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), GetParam().want);
    EXPECT_EQ(CheckLink(GetParam().text), GetParam().want);
  }
}

// Eight other addresses make the share link the ninth candidate, one past the last that is looked
// at; sevenOthers leaves it the eighth, which is still found.
std::string eightOthers() {
  std::string s;
  for (int i = 0; i < 8; ++i) s += "https://example.com/page" + std::to_string(i) + " ";
  return s;
}

std::string sevenOthers() {
  std::string s;
  for (int i = 0; i < 7; ++i) s += "https://example.com/page" + std::to_string(i) + " ";
  return s;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FindLinkTest,
    testing::Values(
        Case{"Bare", kLink, kLink},
        Case{"ChatParenthesesAndStop", "Here it is (" + kLink + "). Enjoy!", kLink},
        Case{"TrailingPunctuation", kLink + "!?;:,", kLink},
        Case{"Brackets", "[" + kLink + "]", kLink},
        Case{"Quoted", "'" + kLink + "' and \"" + kLink + "\"", kLink},
        Case{"Angle", "<" + kLink + ">", kLink},
        Case{"UpperScheme", withScheme("HTTPS"), kLink},
        Case{"OwnScheme", "open " + withScheme("quillfen"), kLink},
        Case{"OwnSchemeMixedCase", withScheme("QuillFen"), kLink},
        Case{"Port", withScheme("https", "h.example:8443"), withScheme("https", "h.example:8443")},
        Case{"NoKey", "try " + kNoKey + " please", "no_key"},
        Case{"NoKeyThenComplete", kNoKey + " sorry, the whole one: " + kLink, kLink},
        Case{"OtherPage", "see https://example.com/about", "not_link"},
        Case{"Empty", "", "not_link"},
        Case{"PlainHTTP", "http://files.example.org/s/" + kShare.IDString() + "#" + kShare.SecretString(),
             "not_link"},
        Case{"NinthIsNotSeen", eightOthers() + kLink, "not_link"},
        Case{"EighthIsSeen", sevenOthers() + kLink, kLink},
        Case{"LetterBefore", "x" + kLink, "not_link"},
        Case{"DigitBefore", "1" + kLink, "not_link"},
        Case{"UnderscoreBefore", "_" + kLink, "not_link"},
        Case{"NonASCIIBefore", "\u00e9" + kLink, kLink},
        Case{"NewlineBefore", "line one\n" + kLink + "\nline three", kLink}),
    [](const auto& info) { return info.param.name; });

TEST(FindLink, GivesHostAndShare) {
  auto got = FindLink("from quillfen://h.example:99/s/" + kShare.IDString() + "#" + kShare.SecretString() + ".");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->host, "h.example:99");
  EXPECT_EQ(got->link, kShare.Link("h.example:99"));
  EXPECT_TRUE(Is(FindLink("nothing").error(), ErrNotLink));
  EXPECT_TRUE(Is(FindLink(kNoKey).error(), ErrNoKey));
}

TEST(FindLink, LongTextIsFine) {
  std::string text(1 << 20, 'a');
  // Neither half is a link: the first mebibyte of letters has no scheme, the second has one but no
  // share path after its host.
  text += " https://" + std::string(1 << 20, 'b');
  EXPECT_EQ(CheckLink(text), "not_link");
}

}  // namespace
}  // namespace qf::desktop
