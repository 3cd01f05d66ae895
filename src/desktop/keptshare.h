// Kept shares on disk: a share's files, limits and lifetime, and its secrets sealed for the
// current user, so that the same link works again after a restart (keptshare.cpp).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/error.h"

namespace qf::desktop {

// A record lives this long after its last registration when it has no end time of its own.
inline constexpr std::chrono::hours kShareKeepFor{24 * 28};

// The error of a record file that does not decode or is not valid.
extern const Error ErrNotKeptShare;  // "not a kept share"

struct KeptFile {
  std::string Path;
  std::string Name;
  int64_t Size = 0;
  int64_t MTime = 0;  // Unix nanoseconds when picked
  std::string FID;    // base64url, 16 bytes
};

struct ShareRecord {
  int64_t V = 1;
  std::string Share;  // base64url share ID
  std::vector<KeptFile> Files;
  // Counts stay within int: a record that claims more is not ours.
  int64_t Downloads = 0;
  int64_t Done = 0;
  int64_t Expires = 0;  // seconds as requested
  std::optional<TimePoint> Ends;
  bool Approve = false;
  std::string From;
  TimePoint Created{};
  TimePoint Registered{};
  std::string Keys;  // sealed secrets, standard base64
  // HMAC-SHA-256 of the rest of the record under the sealed record key, standard base64;
  // records of earlier versions have none.
  std::string Mac;
  // The record key while the share runs (never written): Save signs with it when it is set.
  Bytes MacKey;

  bool Valid() const;
  bool Over(TimePoint now) const;
  std::string Encode() const;
  // The "mac" of this record under key.
  std::string Binding(ByteView key) const;
  // "mac" is there and is the one key gives: no one without the sealed secrets changed the
  // files, limits or times.
  bool Bound(ByteView key) const;
  // Makes the folder (0700) and replaces the file atomically.
  Status Save(const std::filesystem::path& path) const;
};

Result<ShareRecord> DecodeShareRecord(std::string_view json);
// A read error as is; anything undecodable or invalid ErrNotKeptShare.
Result<ShareRecord> LoadShareRecord(const std::filesystem::path& path);

// The share's secrets; only their sealed form is ever written.
struct ShareKeys {
  int64_t V = 1;
  Bytes ID;      // 16
  Bytes Secret;  // 32
  Bytes Reg;     // 32
  std::string Password;
  Bytes Mac;  // 32: the key of the record's "mac"; empty in secrets sealed by earlier versions

  bool Usable() const;  // version 1 and the lengths right
  void Wipe();
};

// The plain JSON that gets sealed; the caller overwrites it once sealed.
std::string EncodeShareKeys(const ShareKeys& k);
Result<ShareKeys> DecodeShareKeys(std::string_view json);

int64_t UnixNanos(TimePoint t);
int64_t UnixMillis(TimePoint t);

}  // namespace qf::desktop
