// File lists of several-file shares.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"

#include "base/error.h"

namespace qf::wire {

// One file of a several-file share.
struct FileEntry {
  std::string name;
  int64_t size = 0;
  bool operator==(const FileEntry&) const = default;
};

// Strict reading of one entry object: both keys must be present and not null, else
// "file entry needs a name and a size"; other JSON errors come back unchanged.
Result<FileEntry> DecodeFileEntry(std::string_view json);
// {"name":...,"size":...} as Msg::Encode writes it.
std::string EncodeFileEntry(const FileEntry& e);

inline constexpr size_t kMinFiles = 2;
inline constexpr size_t kMaxFiles = 1000;
inline constexpr int64_t kMaxFileSize = 9007199254740991;  // 2^53 - 1
inline constexpr size_t kMaxEntryName = 255;
inline constexpr size_t kMaxCanonicalName = 240;
inline constexpr size_t kMaxKeptExtension = 16;
inline constexpr size_t kFilesMessageSizes[] = {1024, 4096, 8192};

// A safe single path segment for a name as the user's system gave it (which may hold a path):
// invalid UTF-8 and invisible or control characters dropped, spaces trimmed, at most 240
// bytes with a short extension kept. Never empty.
std::string canonicalName(std::string_view name);
// canonicalName of each, made unique without regard to ASCII case by " (n)" before the
// extension.
std::vector<std::string> CanonicalNames(const std::vector<std::string>& names);
bool ValidEntryName(std::string_view name);
// Count, then each entry's name, size and uniqueness; the first problem is the error.
Status ValidateFileList(const std::vector<FileEntry>& entries);
// The exact bytes of one file-list message; names are written with only '"' escaped, which is
// enough for names that pass ValidEntryName.
std::string filesJSON(const std::vector<FileEntry>& entries, bool more, size_t pad);
// The whole list as messages of 1024, 4096 or 8192 bytes, in order.
Result<std::vector<std::string>> PadFiles(const std::vector<FileEntry>& entries);
// The media type if it is a plain type/subtype, else "application/octet-stream".
std::string NormalizeMime(std::string_view mime);

}  // namespace qf::wire
