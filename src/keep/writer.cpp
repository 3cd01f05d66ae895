/*
 * Writes a download's part file and flushes it in the background, so that receiving data does not
 * wait for the disk. OpenPart cuts an existing part to the resume point; Writer::Write then
 * appends and now and then asks a flusher thread for an fdatasync. After a successful flush the
 * synced count rises and onSync hears of it, which is how a record learns what is safe to resume.
 * mu_ guards the requests between the two threads, and Close stops the flusher before the last
 * flush and the close.
 */
#include "keep/writer.h"

#include "keep/record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qf::keep {

namespace {

Error sysError(const std::string& what, const std::filesystem::path& p, int err) {
  return Error(what + " " + p.string() + ": " + std::strerror(err));
}

}  // namespace

Error NewSaveError(const Error& cause) { return Error::WithPayload("save: " + cause.Text(), SaveError{cause}, cause); }

bool IsSaveError(const Error& err) { return As<SaveError>(err) != nullptr; }

PartFile::~PartFile() {
  if (fd_ >= 0) ::close(fd_);
}

PartFile& PartFile::operator=(PartFile&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

Status PartFile::Close() {
  if (fd_ < 0) return {};
  // fd_ is cleared before the result is known, so the destructor cannot close the same number
  // again.
  int rc = ::close(std::exchange(fd_, -1));
  if (rc != 0) return Fail(std::string("close: ") + std::strerror(errno));
  return {};
}

Result<PartFile> OpenPart(const std::filesystem::path& path, int64_t start) {
  struct stat before;
  if (::lstat(path.c_str(), &before) != 0) return std::unexpected(sysError("lstat", path, errno));
  if (!S_ISREG(before.st_mode)) return Fail("keep: the part is not a regular file");
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::unexpected(sysError("open", path, errno));
  PartFile f(fd);
  struct stat after;
  if (::fstat(fd, &after) != 0) return std::unexpected(sysError("fstat", path, errno));
  // The path could name another file between lstat and open; equal device and inode show it is the
  // one checked.
  if (after.st_dev != before.st_dev || after.st_ino != before.st_ino) {
    return Fail("keep: the part changed while opening it");
  }
  int64_t at = start * kChunk;
  if (start < 0 || after.st_size < at) return Fail("keep: the part is shorter than where it continues");
  // Drops bytes past the resume point, since they may belong to an unfinished chunk: start 2
  // leaves 131072 bytes.
  if (::ftruncate(fd, at) != 0) return std::unexpected(sysError("truncate", path, errno));
  if (::lseek(fd, 0, SEEK_END) < 0) return std::unexpected(sysError("seek", path, errno));
  return f;
}

// n is how much the part already holds. The counters start there, so nothing is flushed until new
// data arrives.
Writer::Writer(PartFile f, int64_t n, OnSync onSync, int64_t every, const Clock& clock)
    : f_(std::move(f)), n_(n), asked_(n), synced_(n), last_(clock.Now()), onSync_(std::move(onSync)), every_(every),
      clock_(&clock), want_(n), taken_(n) {}

// An error from Close is lost here; a caller that must know whether the data was saved calls Close
// itself.
Writer::~Writer() { (void)Close(); }

Result<size_t> Writer::Write(ByteView data) {
  if (closed_) return Fail(NewSaveError(Error("write: the part is closed")));
  size_t off = 0;
  while (off < data.size()) {
    ssize_t w = ::write(f_.fd(), data.data() + off, data.size() - off);
    if (w < 0) {
      if (errno == EINTR) continue;
      Error cause(std::string("write: ") + std::strerror(errno));
      // Counts what did get written before the error, so n_ still matches the file.
      n_ += int64_t(off);
      return Fail(NewSaveError(cause));
    }
    off += size_t(w);
  }
  n_ += int64_t(off);
  // Flushes after enough new bytes, or after enough time when something is still unsynced, so a
  // slow transfer also makes progress on disk.
  if (n_ - asked_ >= every_ || (Synced() < n_ && clock_->Now() - last_ >= kSyncAfter)) ask();
  return off;
}

void Writer::ask() {
  last_ = clock_->Now();
  asked_ = n_;
  {
    std::lock_guard lk(mu_);
    want_ = n_;
  }
  // The thread starts with the first request, so a small file may never need one. It holds this,
  // so the Writer must not move while it runs.
  if (!flusher_.joinable()) flusher_ = std::thread([this] { flushLoop(); });
  cv_.notify_all();
}

void Writer::flushLoop() {
  std::unique_lock lk(mu_);
  for (;;) {
    cv_.wait(lk, [&] { return want_ > taken_ || stop_; });
    if (stop_) return;  // Close flushes what is left
    // Requests made during a flush merge: only the newest want_ is taken next. The lock is
    // released for the disk work so that ask can go on.
    const int64_t target = taken_ = want_;
    busy_ = true;
    lk.unlock();
    // What was written before fdatasync began is on disk after it; a failure leaves synced alone,
    // so no record claims more than is on disk.
    if (::fdatasync(f_.fd()) == 0) {
      synced_.store(target, std::memory_order_release);
      if (onSync_) onSync_(target);
    }
    lk.lock();
    busy_ = false;
    cv_.notify_all();
  }
}

void Writer::WaitFlushed() {
  std::unique_lock lk(mu_);
  // Busy ends after onSync has returned, so the callback is done as well. A failed flush also ends
  // the wait; this is no proof that the data is on disk.
  cv_.wait(lk, [&] { return (!busy_ && taken_ >= want_) || stop_; });
}

void Writer::stopFlushing() {
  if (!flusher_.joinable()) return;
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  flusher_.join();  // after a flush under way
}

// Runs on the closing thread once the flusher has been joined, so onSync is never called from both
// at once.
bool Writer::flush() {
  last_ = clock_->Now();
  if (::fdatasync(f_.fd()) != 0) return false;
  synced_.store(n_, std::memory_order_release);
  if (onSync_) onSync_(n_);
  return true;
}

Status Writer::Close() {
  if (closed_) return {};
  closed_ = true;
  stopFlushing();
  // Skips the flush when the background one already covered everything; after a failed one it
  // tries again.
  bool flushed = Synced() >= n_ || flush();
  // errno is saved now because closing the file may overwrite it.
  int flushErr = flushed ? 0 : errno;
  auto closed = f_.Close();
  if (!closed) return Fail(NewSaveError(closed.error()));
  // Data that did not reach the disk must not be reported as saved.
  if (!flushed) return Fail(NewSaveError(Error(std::string("flush: ") + std::strerror(flushErr))));
  return {};
}

}  // namespace qf::keep
