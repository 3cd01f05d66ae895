// Share identity, links and the key schedule.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"

namespace qf::wire {

using ShareID = std::array<uint8_t, 16>;
using Key = std::array<uint8_t, 32>;
using Nonce = std::array<uint8_t, 16>;

inline constexpr uint8_t kProtocolVersion = 1;

struct Share {
  ShareID ID{};
  Key Secret{};

  std::string IDString() const;      // 22 base64url characters
  std::string SecretString() const;  // 43 base64url characters
  // "https://" + host + "/s/" + ID + "#" + secret; the host goes in unchanged.
  std::string Link(std::string_view host) const;
  // The same under "quillfen://".
  std::string DeepLink(std::string_view host) const;

  bool operator==(const Share&) const = default;
};

struct Keys {
  Key Auth{};
  Key Root{};
  bool operator==(const Keys&) const = default;
};

struct SessionKeys {
  Key Sig{};
  Key File{};
  Key MatchKey{};
  bool operator==(const SessionKeys&) const = default;
};

struct ParsedLink {
  std::string Host;  // with its ":port", if any
  qf::wire::Share Share;
};

Result<Share> NewShare();
Result<Key> NewRegKey();
Result<Nonce> NewNonce();
// Base64url text of 16 random bytes: the content identifier of a resumable single file.
Result<std::string> NewFID();

// Canonical base64url of exactly 16 bytes, else "malformed share id".
Result<ShareID> ParseShareID(std::string_view text);
// Accepts the https and quillfen forms (surrounding white space is trimmed); the first failed
// check gives its plain error text.
Result<ParsedLink> ParseLink(std::string_view text);

// An empty password means none: no PBKDF2 work is done. A non-empty one costs 600000 PBKDF2
// rounds; keep the result rather than deriving again.
Keys DeriveKeys(const ShareID& id, const Key& secret, std::string_view password);
// The sender's nonce comes first on both sides.
SessionKeys DeriveSession(const Key& root, ByteView senderNonce, ByteView receiverNonce);
// Six decimal digits, leading zeros kept.
std::string MatchingCode(const Key& sas, ByteView codeNonce);
Key Proof(const Key& auth, uint8_t version, bool password, ByteView senderNonce, ByteView receiverNonce);
// Compares without stopping at the first difference; a proof that is not 32 bytes is false.
bool VerifyProof(const Key& auth, uint8_t version, bool password, ByteView senderNonce, ByteView receiverNonce,
                 ByteView proof);

// Unicode NFC of valid UTF-8 runs; bytes that are not valid UTF-8 pass through unchanged.
std::string NormalizeNFC(std::string_view text);

}  // namespace qf::wire
