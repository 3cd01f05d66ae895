// The writer side: reads the archive of several files as a byte stream, built while it is read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "wire/files.h"
#include "zipstream/layout.h"

namespace qf::zipstream {

// A readable, closable byte stream: one file's content.
class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to buf.size() bytes; 0 only at the end of the content (buf not empty).
  virtual Result<size_t> Read(std::span<uint8_t> buf) = 0;
  // Reads into the buffers in order, as far as one call goes; like Read, 0 only at the end.
  // A file fills them all with one system call.
  virtual Result<size_t> ReadVec(std::span<const std::span<uint8_t>> bufs);
  virtual Status Close() = 0;
};

// One file to archive: its announced entry and how to open its content.
struct Source {
  wire::FileEntry entry;
  std::function<Result<std::unique_ptr<Reader>>()> Open;
};

// A source that opens a file on disk when the archive reaches it.
Source FileSource(wire::FileEntry entry, std::filesystem::path path);

class Stream {
 public:
  // A stream at the start of the archive of sources (a validated list).
  static Stream New(std::vector<Source> sources);

  Stream(Stream&&) noexcept;
  Stream& operator=(Stream&&) noexcept;
  ~Stream();

  // Places archive bytes into buf: either pending fixed bytes or file bytes, never both.
  // Returns 0 at the end of the archive (or for an empty buf). Errors are sticky; bytes read
  // before a source turned out short are returned first and the error on the next call.
  Result<size_t> Read(std::span<uint8_t> buf);
  // Closes the current file's reader, if one is open, and returns its error.
  Status Close();

 private:
  Stream() = default;
  void closeCurrent();

  std::vector<Source> sources_;
  Layout lay_;
  ByteView pending_;        // fixed bytes not yet handed out (owned by lay_)
  int64_t dataLeft_ = 0;    // file bytes still to copy in the current data segment
  std::unique_ptr<Reader> reader_;
  int readerIdx_ = -1;
  std::optional<Error> err_;
};

}  // namespace qf::zipstream
