// Unpacks the streamed archive of an announced file list while it arrives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "wire/files.h"
#include "zipstream/layout.h"

namespace qf::zipstream {

// Every error meaning that the sender's bytes differ from the announced archive wraps this one,
// so the receiving session can tell a broken peer ("protocol") from a local write failure.
extern const Error ErrMismatch;  // "the files do not match the announced list"
// Given to Abort: the extraction was stopped from outside.
extern const Error ErrAborted;  // "transfer aborted"

// One received file, implemented by the saving side. The extractor calls Write any number of
// times, then exactly one of Commit (the data matched its descriptor) or Abort.
class File {
 public:
  virtual ~File() = default;
  // Appends bytes; returns how many were written. Fewer than data.size() without an error is
  // treated as a failure.
  virtual Result<size_t> Write(ByteView data) = 0;
  // The file is complete and verified: make it final.
  virtual Status Commit() = 0;
  // Discards what was written.
  virtual void Abort() = 0;
};

// Opens the writer of file number index (0-based, list order).
using FileFactory = std::function<Result<std::unique_ptr<File>>(int index, const wire::FileEntry& entry)>;

class Extractor {
 public:
  // list must be a validated file list (wire::ValidateFileList).
  Extractor(std::vector<wire::FileEntry> list, FileFactory create);
  ~Extractor();
  Extractor(const Extractor&) = delete;
  Extractor& operator=(const Extractor&) = delete;

  // Consumes archive bytes in whatever pieces they arrive. On failure the error is sticky; if
  // consumed is given it receives the number of bytes consumed before the failure.
  Status Write(ByteView data, size_t* consumed = nullptr);
  // The input has ended: succeeds only if the whole archive arrived.
  Status Close();
  // Stops from outside with ErrAborted; the file in progress is discarded.
  void Abort();

  // The end records have been received in full.
  bool Done() const { return done_; }

 private:
  struct Segment {
    bool fixed = false;
    ByteView bytes;     // expected bytes when fixed (owned by lay_, valid until the next step)
    int64_t count = 0;  // file bytes when data
    int64_t start = 0;  // archive offset of the segment's first byte
  };

  Error fail(Error err);
  Status fixedDone();

  Layout lay_;
  FileFactory create_;
  Segment seg_;
  int64_t off_ = 0;
  bool inSeg_ = false;
  std::unique_ptr<File> cur_;
  int curIdx_ = -1;
  bool done_ = false;
  std::optional<Error> err_;
};

}  // namespace qf::zipstream
