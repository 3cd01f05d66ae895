// Small file-system helpers shared by every module that keeps state on disk, and the one place
// where paths meet UTF-8 text. Each system has its own implementation file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"

namespace qf {

// Paths from and to UTF-8. A std::string given to std::filesystem::path is read in the system's
// narrow encoding, which on Windows is a code page, not UTF-8; these never are.
std::filesystem::path PathFromUTF8(std::string_view text);
std::string PathText(const std::filesystem::path& p);

// Replaces path atomically: writes path + ".tmp" (owner only), flushes it and renames it over
// path, trying the rename up to 10 times 20 ms apart.
Status WriteFileAtomic(const std::filesystem::path& path, ByteView data);
Result<Bytes> ReadFile(const std::filesystem::path& path);
// Makes a folder for state (owner only) and its parents.
Status MakeStateDir(const std::filesystem::path& dir);

// A file opened for reading with the system's own calls: no buffering between the caller's large
// blocks and the disk.
class InputFile {
 public:
  static Result<InputFile> Open(const std::filesystem::path& path);
  InputFile(InputFile&& o) noexcept : h_(o.h_) { o.h_ = kClosed; }
  InputFile& operator=(InputFile&& o) noexcept;
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  ~InputFile();

  // Up to buf.size() bytes; 0 at the end of the file.
  Result<size_t> Read(std::span<uint8_t> buf);
  Status Close();

 private:
  static constexpr intptr_t kClosed = -1;
  explicit InputFile(intptr_t h) : h_(h) {}
  intptr_t h_;  // a file descriptor, or a HANDLE
};

}  // namespace qf
