// Small file-system helpers shared by every module that keeps state on disk, and the one place
// where paths meet UTF-8 text. Each system has its own implementation file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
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

// What a path names, its last component not followed when that is a link.
struct FileInfo {
  bool regular = false;  // a plain file: not a link, folder or device
  int64_t size = 0;
};
// Absent when nothing is there; an error for any other failure of the lookup.
Result<std::optional<FileInfo>> LookUp(const std::filesystem::path& path);
// Removes a file or a link (never a folder); nothing there is no error.
Status RemoveFile(const std::filesystem::path& path);

// OutputFile::OpenExisting found something else than a plain file, or another file than the
// one it looked up.
inline const Error ErrNotRegular("not a regular file");
inline const Error ErrFileChanged("the file changed while opening it");

// A file opened for writing with the system's own calls; Flush puts what was written on disk.
class OutputFile {
 public:
  OutputFile() = default;
  // Takes over an open file descriptor (a HANDLE on Windows).
  explicit OutputFile(intptr_t h) : h_(h) {}
  // An existing plain file, never through a link at its last component.
  static Result<OutputFile> OpenExisting(const std::filesystem::path& path);
  OutputFile(OutputFile&& o) noexcept : h_(o.h_) { o.h_ = kClosed; }
  OutputFile& operator=(OutputFile&& o) noexcept;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile();

  Result<int64_t> Size() const;
  // Cuts the file to n bytes; writing goes on from there.
  Status Truncate(int64_t n);
  // Writes some of data, at least one byte unless it is empty.
  Result<size_t> Write(ByteView data);
  Status Flush();
  // Closes now; only the first call does anything.
  Status Close();
  intptr_t Native() const { return h_; }

 private:
  static constexpr intptr_t kClosed = -1;
  intptr_t h_ = kClosed;
};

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
