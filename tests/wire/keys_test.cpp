/*
 * Pins down share links, key derivation, matching codes and proofs, partly against fixed bytes and
 * partly with random draws. The fixed results rest on the share built by testID and testSecret, so
 * changing either helper invalidates the expected hex strings. The derivation tests form a chain:
 * DeriveKeys gives Auth and Root, Root with two nonces gives the session keys, MatchKey with a
 * nonce gives the six-digit code, and Auth keys the proof. The link tests also fix the exact error
 * text for each kind of broken link.
 */
#include "wire/keys.h"

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "wire/labels.h"

namespace qf::wire {
namespace {

// The bytes rise from 0x00 to 0x0f, so a dropped or swapped byte changes the result. The last byte
// also decides the final base64url character that the ParseShareID cases rely on.
ShareID testID() {
  ShareID id;
  for (size_t i = 0; i < id.size(); ++i) id[i] = uint8_t(i);
  return id;
}
// Starts at 32 so that no byte value is shared with testID; mixing up ID and secret then shows in
// the results.
Key testSecret() {
  Key k;
  for (size_t i = 0; i < k.size(); ++i) k[i] = uint8_t(32 + i);
  return k;
}
template <size_t N>
std::array<uint8_t, N> fromHex(std::string_view h) {
  // The text must be valid hex for at most N bytes, because the copy writes as many bytes as were
  // decoded. Fewer bytes leave zeros at the end of the array.
  auto b = HexDecode(h);
  EXPECT_TRUE(b.has_value());
  std::array<uint8_t, N> a{};
  std::copy(b->begin(), b->end(), a.begin());
  return a;
}
Share testShare() { return Share{testID(), testSecret()}; }

TEST(Share, NewShareIsRandomAndTextFormsHaveTheirLengths) {
  auto a = NewShare();
  auto b = NewShare();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->ID, b->ID);
  EXPECT_NE(a->Secret, b->Secret);
  // Unpadded base64url puts 6 bits in a character: a 16-byte ID has 128 bits and needs 22
  // characters, a 32-byte secret has 256 bits and needs 43.
  EXPECT_EQ(a->IDString().size(), 22u);
  EXPECT_EQ(a->SecretString().size(), 43u);
  EXPECT_EQ(NewFID()->size(), 22u);
  EXPECT_NE(*NewNonce(), *NewNonce());
  EXPECT_NE(*NewRegKey(), *NewRegKey());
}

TEST(Share, LinkWithPortRoundTrips) {
  Share s = testShare();
  std::string link = s.Link("example.org:8443");
  EXPECT_EQ(link, "https://example.org:8443/s/" + s.IDString() + "#" + s.SecretString());
  EXPECT_EQ(link.size(), std::string("https://example.org:8443/s/#").size() + 22 + 43);
  auto p = ParseLink(link);
  ASSERT_TRUE(p.has_value()) << p.error().Text();
  EXPECT_EQ(p->Host, "example.org:8443");
  EXPECT_EQ(p->Share, s);

  // A bracketed IPv6 address contains colons of its own, so this checks that the host comes back
  // whole, with its brackets and port. Only the round trip of the deep link is tested, not its
  // text.
  auto d = ParseLink(s.DeepLink("[::1]:9000"));
  ASSERT_TRUE(d.has_value()) << d.error().Text();
  EXPECT_EQ(d->Host, "[::1]:9000");
  EXPECT_EQ(d->Share, s);
}

TEST(ParseLink, AcceptedForms) {
  Share s = testShare();
  const std::string id = s.IDString(), key = s.SecretString();
  // All of these must give the same host and share. They cover outer white space including a
  // no-break space (C2 A0), scheme case, a query, doubled and trailing slashes, user info that is
  // left out of Host, and percent escapes in both path and key. The last one escapes the key
  // character at index 40.
  const std::string accepted[] = {
      "https://h.example/s/" + id + "#" + key,
      "  https://h.example/s/" + id + "#" + key + "\n",
      "\t\xC2\xA0https://h.example/s/" + id + "#" + key + "\r\n",
      "HTTPS://h.example/s/" + id + "#" + key,
      "QuillFen://h.example/s/" + id + "#" + key,
      "https://h.example/s/" + id + "?x=1&y=2#" + key,
      "https://h.example//s/" + id + "/#" + key,
      "https://user:pw@h.example/s/" + id + "#" + key,
      "https://h.example/%73/" + id + "#" + key,
      "https://h.example/s/" + id + "#" + key.substr(0, 40) + "%" + HexEncode(AsBytes(key.substr(40, 1))) +
          key.substr(41),
  };
  for (const std::string& link : accepted) {
    auto p = ParseLink(link);
    ASSERT_TRUE(p.has_value()) << link << ": " << p.error().Text();
    EXPECT_EQ(p->Host, "h.example") << link;
    EXPECT_EQ(p->Share, s) << link;
  }
}

TEST(ParseLink, Failures) {
  Share s = testShare();
  const std::string id = s.IDString(), key = s.SecretString();
  // 'B' has index 1 in the alphabet, 000001 in bits. Length and alphabet stay valid, so only the
  // unused low bits can make this ID malformed.
  std::string badID = id;
  badID.back() = 'B';  // 'A' + unused bits set
  struct Case {
    std::string link;
    const char* want;
  };
  // The wanted text tells which check a link trips: URL syntax, then scheme and path shape, host,
  // ID or key. Text after the key is not cut off, so a tail such as an ellipsis makes the key
  // invalid instead of being ignored. A key of the wrong length gets the same text as no key at
  // all.
  const Case cases[] = {
      {"https://h.example/s/\x01" + id + "#" + key, "not a link"},
      {"https://h.example/s/" + id + "#" + key + "%zz", "not a link"},
      {"https://[::1/s/" + id + "#" + key, "not a link"},
      {":x/s/" + id + "#" + key, "not a link"},
      {"https://h\xC3\xBC.example/s/" + id + "#" + key, "not a link"},
      {"", "not a Quillfen link"},
      {"just some words", "not a Quillfen link"},
      {"h.example/s/" + id + "#" + key, "not a Quillfen link"},
      {"//h.example/s/" + id + "#" + key, "not a Quillfen link"},
      {"https://h.example/s/" + id + "{#" + key, "malformed share id"},
      {"https://h.example/s/" + id + "#" + key + " tail", "link is missing its key (the part after #)"},
      {"https://h.example/s/" + id + "#" + key + "\xE2\x80\xA6", "link is missing its key (the part after #)"},
      {"https://h.example/s/" + id + "#" + key + "#", "link is missing its key (the part after #)"},
      {"http://h.example/s/" + id + "#" + key, "not a Quillfen link"},
      {"ftp://h.example/s/" + id + "#" + key, "not a Quillfen link"},
      {"https:///s/" + id + "#" + key, "link has no host"},
      {"https:/s/" + id + "#" + key, "link has no host"},
      {"https://:443/s/" + id + "#" + key, "link has no host"},
      {"https://h.example/s/" + id + "/x#" + key, "not a Quillfen link"},
      {"https://h.example/S/" + id + "#" + key, "not a Quillfen link"},
      {"https://h.example/" + id + "#" + key, "not a Quillfen link"},
      {"https://h.example/s/#" + key, "not a Quillfen link"},
      {"https://h.example/x/s/" + id + "#" + key, "not a Quillfen link"},
      {"https://h.example/s/" + badID + "#" + key, "malformed share id"},
      {"https://h.example/s/" + id.substr(1) + "#" + key, "malformed share id"},
      {"https://h.example/s/" + id, "link is missing its key (the part after #)"},
      {"https://h.example/s/" + id + "#", "link is missing its key (the part after #)"},
      {"https://h.example/s/" + id + "#" + key.substr(1), "link is missing its key (the part after #)"},
      {"https://h.example/s/" + id + "#" + key + "A", "link is missing its key (the part after #)"},
      {"https://h.example/s/" + id + "#" + key.substr(1) + "=", "link is missing its key (the part after #)"},
      {"https://h%2Fx/s/" + id + "#" + key, "not a link"},
  };
  for (const Case& c : cases) {
    auto p = ParseLink(c.link);
    ASSERT_FALSE(p.has_value()) << c.link;
    EXPECT_EQ(p.error().Text(), c.want) << c.link;
  }
}

TEST(ParseLink, KeyWithUnusedBitsSetIsAcceptedAsCanonical) {
  Share s = testShare();
  std::string key = s.SecretString();
  // 43 characters carry 258 bits; the last character's two low bits are unused.
  std::string noisy = key;
  // The last secret byte is 0x3f; its low four bits and two zero bits make 111100, index 60, the
  // character '8'. Adding 3 gives index 63, '_', which differs only in the two unused bits. If the
  // character were not found, npos % 4 would be 3 and the assertion below would stop the test.
  auto v = std::string_view("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_").find(key.back());
  ASSERT_EQ(v % 4, 0u);
  noisy.back() = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"[v + 3];
  auto p = ParseLink("https://h/s/" + s.IDString() + "#" + noisy);
  ASSERT_TRUE(p.has_value()) << p.error().Text();
  // Keys are more lenient than share IDs here: the extra bits are dropped, whereas ParseShareID
  // refuses an ID that has them.
  EXPECT_EQ(p->Share.Secret, s.Secret);
}

TEST(ParseShareID, Cases) {
  const std::string good = Base64URLEncode(testID());
  EXPECT_EQ(*ParseShareID(good), testID());
  std::string noisy = good;
  noisy.back() = 'B';  // canonical form of the last byte 0x0f ends in 'w'; 'B' sets unused bits elsewhere
  // Apart from the empty text and the one with an extra 'A' or newline, these keep the length at
  // 22 or fall one short, so padding, the '+' of plain base64, a leading space and unused bits are
  // each tested too.
  const std::string bad[] = {"", good.substr(1), good + "A", good.substr(0, 21) + "=", good.substr(0, 21) + "+",
                             " " + good.substr(1), noisy, good + "\n"};
  for (const std::string& t : bad) EXPECT_EQ(ParseShareID(t).error().Text(), "malformed share id") << t;
  // Every last character that differs from the canonical one only in the unused bits is refused.
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  int accepted = 0;
  // The last character carries 2 ID bits and 4 unused ones. Only indices 0, 16, 32 and 48 (A, Q, g
  // and w) leave the unused bits zero, so 4 of the 64 pass, each for a different ID.
  for (char c : alphabet) {
    std::string t = good.substr(0, 21) + c;
    if (ParseShareID(t)) ++accepted;
  }
  EXPECT_EQ(accepted, 4);  // 2 significant bits in the last character
}

TEST(DeriveKeys, KnownAnswers) {
  // An empty password is a valid input with fixed keys of its own. If these values change, links
  // already handed out derive different keys.
  Keys k = DeriveKeys(testID(), testSecret(), "");
  EXPECT_EQ(k.Auth, fromHex<32>("236345d3ec6e4d0440846e83f7b3824499c9302c37836bd589f93a2ba3720067"));
  EXPECT_EQ(k.Root, fromHex<32>("ed421f17348665d7a017fde07151b212b9a1c1899e6215216a53a3536af8993c"));
}

TEST(DeriveKeys, PasswordIsNormalisedToNFC) {
  // Precomposed a-umlaut and a followed by a combining diaeresis.
  Keys pre = DeriveKeys(testID(), testSecret(), "p\xC3\xA4ss");
  Keys comb = DeriveKeys(testID(), testSecret(), "pa\xCC\x88ss");
  EXPECT_EQ(pre.Auth, fromHex<32>("02739240299f5a0bac9b459792f3a70da391dc084530908d31f86eb06357a27c"));
  EXPECT_EQ(pre.Root, fromHex<32>("349f2766f1a6f8b260b15e2d447dd2caecaf8a00d03144664049b4572493fb93"));
  // Both spellings must agree because one password can be typed as different byte sequences on
  // different systems; without normalisation the two sides would derive different keys.
  EXPECT_EQ(comb, pre);
  EXPECT_NE(pre, DeriveKeys(testID(), testSecret(), ""));
}

TEST(NormalizeNFC, InvalidBytesPassThrough) {
  EXPECT_EQ(NormalizeNFC("a\xCC\x88"), "\xC3\xA4");
  // The invalid FF byte stays in place and the text on both sides of it is still composed. The
  // literal is split because a hex escape would otherwise take the following 'e' as another digit.
  EXPECT_EQ(NormalizeNFC("a\xCC\x88\xFF" "e\xCC\x81"), "\xC3\xA4\xFF\xC3\xA9");
  // The explicit length keeps the text after the NUL; built from a plain literal, the string would
  // end at "x".
  EXPECT_EQ(NormalizeNFC(std::string("x\0y", 3)), std::string("x\0y", 3));
}

TEST(DeriveSession, KnownAnswerAndNonceOrder) {
  Keys k = DeriveKeys(testID(), testSecret(), "");
  Nonce sn, rn;
  sn.fill(1);
  rn.fill(2);
  SessionKeys s = DeriveSession(k.Root, sn, rn);
  EXPECT_EQ(s.Sig, fromHex<32>("ca89334275813afac28c9a214f129f4e81f4eb613ea26b44f1379682ff5f06ed"));
  EXPECT_EQ(s.File, fromHex<32>("91d7ea80fc490141f285ae475b041d4c2ad090e50a6bd872cb888cabc5da5ea6"));
  EXPECT_EQ(s.MatchKey, fromHex<32>("ddb4d6b987974c16350ed1091ba01561a229384c982a9d9df0bd7a78c67bed85"));
  // The nonces have roles, so both sides must pass them in the same order. MatchKey is not
  // compared for the swapped case.
  SessionKeys swapped = DeriveSession(k.Root, rn, sn);
  EXPECT_NE(swapped.Sig, s.Sig);
  EXPECT_NE(swapped.File, s.File);
  Nonce other = sn;
  // Flips a single bit, turning the byte from 1 to 0, and all three session keys must change.
  other[15] ^= 1;
  SessionKeys s2 = DeriveSession(k.Root, other, rn);
  EXPECT_NE(s2.Sig, s.Sig);
  EXPECT_NE(s2.File, s.File);
  EXPECT_NE(s2.MatchKey, s.MatchKey);
}

TEST(MatchingCode, SixDigitsWithLeadingZeros) {
  // This is the MatchKey expected in the DeriveSession test, so the code below belongs to the same
  // chain of values.
  Key sas = fromHex<32>("ddb4d6b987974c16350ed1091ba01561a229384c982a9d9df0bd7a78c67bed85");
  Nonce cn;
  cn.fill(3);
  EXPECT_EQ(MatchingCode(sas, cn), "182202");
  Nonce small{};
  // Stores 464 as 0x01 0xd0 in bytes 14 and 15. This nonce gives the number 618, which shows that
  // short codes are padded to six digits.
  small[14] = 464 >> 8;
  small[15] = 464 & 0xff;
  EXPECT_EQ(MatchingCode(sas, small), "000618");
  for (int i = 0; i < 200; ++i) {
    Nonce n = *NewNonce();
    std::string c = MatchingCode(sas, n);
    ASSERT_EQ(c.size(), 6u);
    EXPECT_EQ(c.find_first_not_of("0123456789"), std::string::npos);
  }
}

TEST(Proof, KnownAnswerAndVerification) {
  Keys k = DeriveKeys(testID(), testSecret(), "");
  Nonce sn, rn;
  sn.fill(1);
  rn.fill(2);
  // The proof is made with the constant but verified with a literal 1, so raising kProtocolVersion
  // means updating the expected bytes and the calls below.
  Key p = Proof(k.Auth, kProtocolVersion, true, sn, rn);
  EXPECT_EQ(p, fromHex<32>("d116ce805b62cb1c8f26d2666c7f5323128911ca987c9bb21d4416a590be883e"));
  EXPECT_TRUE(VerifyProof(k.Auth, 1, true, sn, rn, p));

  // The longer proof starts with all 32 correct bytes, so a check that compared only that many
  // would wrongly accept it.
  Bytes longer(p.begin(), p.end());
  longer.push_back(0);
  Bytes shorter(p.begin(), p.end() - 1);
  Key flipped = p;
  // Changes only the final byte, which catches a comparison that stops early.
  flipped[31] ^= 0x80;
  Keys wrongPw = DeriveKeys(testID(), testSecret(), "x");
  struct Case {
    const char* what;
    bool got;
  };
  // Each case changes one argument of the accepted call above. For the wrong password the flag
  // stays true, so only the Auth key differs.
  const Case cases[] = {
      {"33 bytes", VerifyProof(k.Auth, 1, true, sn, rn, longer)},
      {"31 bytes", VerifyProof(k.Auth, 1, true, sn, rn, shorter)},
      {"empty", VerifyProof(k.Auth, 1, true, sn, rn, {})},
      {"last bit", VerifyProof(k.Auth, 1, true, sn, rn, flipped)},
      {"password flag", VerifyProof(k.Auth, 1, false, sn, rn, p)},
      {"version", VerifyProof(k.Auth, 2, true, sn, rn, p)},
      {"nonces swapped", VerifyProof(k.Auth, 1, true, rn, sn, p)},
      {"wrong password", VerifyProof(wrongPw.Auth, 1, true, sn, rn, p)},
  };
  for (const Case& c : cases) EXPECT_FALSE(c.got) << c.what;
}

}  // namespace
}  // namespace qf::wire
