// The record of a kept download: which share and file a part file belongs to and how much of
// it is safely on disk.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"

namespace qf::keep {

constexpr int64_t kChunk = 65536;
constexpr std::chrono::hours kKeepFor{24 * 28};

// Load's error for a file that does not decode or is not valid.
extern const Error ErrNotRecord;  // "keep: not a record"

struct Record {
  int64_t V = 1;
  std::string Share;  // base64url share ID, 22 characters
  std::string Name;   // as the sender offered it
  int64_t Size = 0;
  std::string FID;    // base64url file ID of the offer
  int64_t Bytes = 0;  // bytes of the part known to be flushed to disk
  TimePoint Started{};
  std::string Part;   // full path of the part file; may be empty
  std::string Link;   // the link, sealed, standard base64; may be empty
  // The part's path, sealed, standard base64: vouches for a part outside the folder the part
  // is looked for in (a download saved elsewhere); may be empty.
  std::string Where;

  bool Valid() const;
  // The chunk to continue from given the part's current size: never past what is flushed,
  // on disk or in the file, and always at most the last chunk (which is fetched again).
  int64_t Start(int64_t have) const;
  // Bytes that can be trusted: Start(have) chunks.
  int64_t Kept(int64_t have) const;
  bool Same(std::string_view name, int64_t size, std::string_view fid) const;
  bool Expired(TimePoint now) const;

  std::string Encode() const;
  // Atomic replacement through path + ".tmp"; the caller makes the folder.
  Status Save(const std::filesystem::path& path) const;
};

// A fresh record; started is now cut to whole seconds.
Record New(std::string share, std::string name, int64_t size, std::string fid, TimePoint now);

// Reads and validates; an unreadable file gives the read error, anything else ErrNotRecord.
Result<Record> Load(const std::filesystem::path& path);
Result<Record> Decode(std::string_view json);

// Exactly 32 lower-case hexadecimal digits: the only ids ever used to build a record path.
bool validKeptID(std::string_view id);

// Hex share ID of a base64url share ID; empty when it is not 16 bytes.
std::string HexShareID(std::string_view shareID);

}  // namespace qf::keep
