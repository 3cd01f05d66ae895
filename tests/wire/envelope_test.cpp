/*
 * These tests pair an EnvelopeSealer with an EnvelopeOpener and check when a sealed text opens
 * again. A pair must share the key and the direction byte, and texts must be opened in the order
 * they were sealed. The opener's Count moves on only after a success, so a refused text leaves the
 * pair in step. Failures come back as one of two texts, one for bad encoding and one for failed
 * authentication.
 */
#include "wire/envelope.h"

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "wire/msg.h"

namespace qf::wire {
namespace {

Key sigKey(uint8_t fill = 7) {
  Key k;
  k.fill(fill);
  return k;
}

TEST(Envelope, RoundTripInOrderBothDirections) {
  EnvelopeSealer hostSeal(sigKey(), kFromSender);
  EnvelopeOpener recvOpen(sigKey(), kFromSender);
  EnvelopeSealer recvSeal(sigKey(), kFromReceiver);
  EnvelopeOpener hostOpen(sigKey(), kFromReceiver);
  Msg m;
  m.T = "meta";
  m.Name = "a.txt";
  for (int i = 0; i < 3; ++i) {
    auto got = recvOpen.Open(hostSeal.Seal(AsBytes(m.Encode())));
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(*Decode(AsString(*got)), m);
    auto back = hostOpen.Open(recvSeal.Seal(AsBytes("x")));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(ToString(*back), "x");
  }
  // Sealing nothing still yields a text that opens and counts: three rounds plus this one bring
  // recvOpen to 4, while the other direction keeps its own count.
  auto empty = recvOpen.Open(hostSeal.Seal({}));
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(recvOpen.Count(), 4u);
}

TEST(Envelope, SameTextTwiceDiffersAndReverseOrderFails) {
  EnvelopeSealer s(sigKey(), kFromSender);
  std::string a = s.Seal(AsBytes("same"));
  std::string b = s.Seal(AsBytes("same"));
  EXPECT_NE(a, b);
  // Four bytes of text and a 16-byte tag make 20 bytes, or 27 characters. No counter travels in
  // the envelope, so both ends must keep their own.
  EXPECT_EQ(a.size(), Base64URLEncode(Bytes(4 + 16)).size());
  EnvelopeOpener o(sigKey(), kFromSender);
  EXPECT_EQ(o.Open(b).error().Text(), "envelope failed authentication");
  EXPECT_EQ(o.Count(), 0u);
  // a still opens as the first, b then as the second.
  EXPECT_TRUE(o.Open(a).has_value());
  EXPECT_TRUE(o.Open(b).has_value());
  // Opening a again (a replay) fails.
  EXPECT_EQ(o.Open(a).error().Text(), "envelope failed authentication");
}

TEST(Envelope, Failures) {
  EnvelopeSealer s(sigKey(), kFromSender);
  std::string good = s.Seal(AsBytes("hello"));
  std::string changedLast = good;
  // The replacement differs whatever the character was. "hello" plus the tag is 21 bytes, exactly
  // 28 characters, so the last one has no unused bits and the change reaches the decoded bytes.
  changedLast.back() = changedLast.back() == 'A' ? 'Q' : 'A';
  std::string changedFirst = good;
  changedFirst.front() = changedFirst.front() == 'A' ? 'B' : 'A';
  struct Case {
    const char* what;
    std::string text;
    Key key;
    uint8_t dir;
    const char* want;
  };
  const Case cases[] = {
      {"other direction", good, sigKey(), kFromReceiver, "envelope failed authentication"},
      {"other key", good, sigKey(8), kFromSender, "envelope failed authentication"},
      {"last char changed", changedLast, sigKey(), kFromSender, "envelope failed authentication"},
      {"first char changed", changedFirst, sigKey(), kFromSender, "envelope failed authentication"},
      {"padding", good + "=", sigKey(), kFromSender, "envelope is not base64url"},
      {"standard alphabet", "ab+/", sigKey(), kFromSender, "envelope is not base64url"},
      {"length 1 mod 4", good.substr(0, 21), sigKey(), kFromSender, "envelope is not base64url"},
      {"too short for a tag", "AAAA", sigKey(), kFromSender, "envelope failed authentication"},
      {"empty", "", sigKey(), kFromSender, "envelope failed authentication"},
  };
  for (const Case& c : cases) {
    // A fresh opener stands at the position where good was sealed, so each refusal comes from the
    // case itself and not from the count.
    EnvelopeOpener o(c.key, c.dir);
    auto r = o.Open(c.text);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error().Text(), c.want) << c.what;
    EXPECT_EQ(o.Count(), 0u) << c.what;
  }
}

TEST(Envelope, FailedOpenKeepsCounterSoNextCorrectOneOpens) {
  EnvelopeSealer s(sigKey(), kFromReceiver);
  EnvelopeOpener o(sigKey(), kFromReceiver);
  std::string first = s.Seal(AsBytes("one"));
  std::string tampered = first;
  tampered[3] = tampered[3] == 'x' ? 'y' : 'x';
  EXPECT_EQ(o.Open(tampered).error().Text(), "envelope failed authentication");
  EXPECT_EQ(o.Open("!!").error().Text(), "envelope is not base64url");
  auto ok = o.Open(first);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ToString(*ok), "one");
  EXPECT_EQ(o.Count(), 1u);
}

TEST(EnvelopeDeath, WrongKeySizeStops) {
  // AES itself allows 16-byte keys, but newAEAD must refuse this length by ending the process.
  Bytes k(16);
  EXPECT_DEATH(newAEAD(k), "aes: ");
}

}  // namespace
}  // namespace qf::wire
