/*
 * Checks the crypto helpers against published test vectors and against themselves. Hashes, key
 * derivation and the checksum must give fixed known values, while AES-GCM has random keys and
 * nonces and is checked by sealing, opening and then altering its input.
 */
#include <gtest/gtest.h>

#include "base/encoding.h"
#include "crypto/crypto.h"

namespace qf::crypto {
namespace {

std::string hex(ByteView b) { return HexEncode(b); }
// Dereferences the result unchecked, so pass only valid hex.
Bytes unhex(std::string_view s) { return *HexDecode(s); }

TEST(Crypto, KnownVectors) {
  EXPECT_EQ(hex(Sha256(AsBytes("abc"))), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // RFC 4231 test case 2.
  EXPECT_EQ(hex(HmacSha256(AsBytes("Jefe"), AsBytes("what do ya want for nothing?"))),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // RFC 5869 test case 1.
  Bytes ikm(22, 0x0b);
  // The extracted key is also the input of the expand step below, as in the RFC's test case.
  auto prk = HkdfExtract(unhex("000102030405060708090a0b0c"), ikm);
  EXPECT_EQ(hex(prk), "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5");
  EXPECT_EQ(hex(HkdfExpand(prk, unhex("f0f1f2f3f4f5f6f7f8f9"), 42)),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
  // RFC 7914 section 11.
  EXPECT_EQ(hex(Pbkdf2Sha256(AsBytes("passwd"), AsBytes("salt"), 1, 64)),
            "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
            "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783");
  EXPECT_EQ(Crc32(AsBytes("123456789")), 0xCBF43926u);
  // Passing the checksum of "12345" as the start value must give the same result as one pass over
  // all nine digits.
  EXPECT_EQ(Crc32(AsBytes("6789"), Crc32(AsBytes("12345"))), 0xCBF43926u);
}

TEST(Crypto, Sha256Incremental) {
  Sha256Hasher h;
  h.Update(AsBytes("a"));
  h.Update(AsBytes("bc"));
  EXPECT_EQ(h.Final(), Sha256(AsBytes("abc")));
}

TEST(AesGcm, RoundTripAndTamper) {
  Bytes key = RandomBytes(32), nonce = RandomBytes(12);
  AesGcm gcm(key);
  for (size_t len : {size_t(0), size_t(1), size_t(65536)}) {
    Bytes pt = RandomBytes(len), sealed;
    gcm.Seal(nonce, AsBytes("aad"), pt, sealed);
    // The sealed text is longer by the 16-byte tag.
    ASSERT_EQ(sealed.size(), len + 16);
    auto opened = gcm.Open(nonce, AsBytes("aad"), sealed);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(*opened, pt);
    EXPECT_FALSE(gcm.Open(nonce, AsBytes("aaD"), sealed).has_value());
    // For an empty plaintext this hits byte 8 of the tag, for 64 KiB the ciphertext; both must
    // make Open fail.
    sealed[sealed.size() / 2] ^= 1;
    EXPECT_FALSE(gcm.Open(nonce, AsBytes("aad"), sealed).has_value());
  }
  // Fifteen bytes can't even hold a tag.
  EXPECT_FALSE(gcm.Open(nonce, {}, Bytes(15)).has_value());
  EXPECT_NE(RandomBytes(16), RandomBytes(16));
}

}  // namespace
}  // namespace qf::crypto
