// Writing a part file so that a record can always tell how much of it is on disk.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/files.h"

namespace qf::keep {

constexpr int64_t kSyncEvery = 64 << 20;
constexpr std::chrono::seconds kSyncAfter{10};

// Marks write, flush and close errors of the part writer; its text is "save: " + the cause.
struct SaveError {
  Error err;
};
Error NewSaveError(const Error& cause);
bool IsSaveError(const Error& err);

// The part's open file, closed when dropped.
using PartFile = OutputFile;

// Opens an existing regular part file for continuing at chunk start: it must not be a link or
// change between lookup and open, is cut to start * 65536 bytes, and is written from there.
// A part shorter than that is refused: continuing would leave a hole of zeros in the file.
Result<PartFile> OpenPart(const std::filesystem::path& path, int64_t start);

// Called with the byte count after each successful flush, one call at a time.
using OnSync = std::function<void(int64_t)>;

// Writes the part, flushing after every `every` unflushed bytes or on a write 10 s or more
// after the last flush attempt, and once more on close. onSync only ever hears counts that
// are on disk. The flushes during writing run on a thread of their own: one can take a second
// when the disk is busy, and the writes, which hold up the transfer, go on meanwhile.
class Writer {
 public:
  Writer(PartFile f, int64_t n, OnSync onSync, int64_t every = kSyncEvery, const Clock& clock = SystemClock());
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Writes all of data; on failure the error is a SaveError and the count says how much went.
  Result<size_t> Write(ByteView data);
  // Waits until the flush asked for last is over.
  void WaitFlushed();
  // Flushes what is not yet flushed and closes; only the first call does anything.
  Status Close();

  int64_t Written() const { return n_; }
  int64_t Synced() const { return synced_.load(std::memory_order_acquire); }

 private:
  // Asks the flushing thread, started on the first ask, for a flush of everything written.
  void ask();
  void flushLoop();
  void stopFlushing();
  Status flush();

  PartFile f_;
  int64_t n_;
  int64_t asked_;  // the count the last flush was asked for
  std::atomic<int64_t> synced_;
  TimePoint last_;
  OnSync onSync_;
  int64_t every_;
  bool closed_ = false;
  const Clock* clock_;

  std::mutex mu_;
  std::condition_variable cv_;
  int64_t want_ = 0;  // the count to flush (guarded by mu_)
  int64_t taken_ = 0;  // the count the thread took last
  bool busy_ = false;
  bool stop_ = false;
  std::thread flusher_;
};

}  // namespace qf::keep
