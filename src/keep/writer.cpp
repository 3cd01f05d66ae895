/*
 * Appends to a part file and keeps count of how much of it has reached the disk. Write runs on the
 * caller's thread and now and then asks for a flush; flushLoop does it on a second thread, then
 * publishes the count in synced_ and passes it to onSync_. Close ends that thread first and
 * flushes the remainder itself. The two threads meet in want_, taken_, busy_ and stop_ under mu_,
 * and in the atomic synced_. The other counters have no lock, so Write, Close and Written belong
 * to one thread.
 */
#include "keep/writer.h"

#include "keep/record.h"


namespace qf::keep {

Error NewSaveError(const Error& cause) { return Error::WithPayload("save: " + cause.Text(), SaveError{cause}, cause); }

bool IsSaveError(const Error& err) { return As<SaveError>(err) != nullptr; }

Result<PartFile> OpenPart(const std::filesystem::path& path, int64_t start) {
  auto f = OutputFile::OpenExisting(path);
  if (!f) {
    if (Is(f.error(), ErrNotRegular)) return Fail("keep: the part is not a regular file");
    if (Is(f.error(), ErrFileChanged)) return Fail("keep: the part changed while opening it");
    return std::unexpected(f.error());
  }
  auto size = f->Size();
  if (!size) return Fail(Error::Context(PathText(path), size.error()));
  int64_t at = start * kChunk;
  if (start < 0 || *size < at) return Fail("keep: the part is shorter than where it continues");
  if (auto cut = f->Truncate(at); !cut) return Fail(Error::Context(PathText(path), cut.error()));
  return std::move(*f);
}

// All counts start at n, so bytes that were there before count as synced and only new ones lead to
// a flush.
Writer::Writer(PartFile f, int64_t n, OnSync onSync, int64_t every, const Clock& clock)
    : f_(std::move(f)), n_(n), asked_(n), synced_(n), last_(clock.Now()), onSync_(std::move(onSync)), every_(every),
      clock_(&clock), want_(n), taken_(n) {}

// An error from Close is lost here, so a caller who needs the outcome calls Close first. onSync_
// may still run from here, so what it refers to has to be alive.
Writer::~Writer() { (void)Close(); }

Result<size_t> Writer::Write(ByteView data) {
  if (closed_) return Fail(NewSaveError(Error("write: the part is closed")));
  size_t off = 0;
  while (off < data.size()) {
    auto w = f_.Write(data.subspan(off));
    if (!w) {
      // The bytes that went out before the failure are counted, so Close still flushes them.
      n_ += int64_t(off);
      return Fail(NewSaveError(w.error()));
    }
    off += *w;
  }
  n_ += int64_t(off);
  // The byte limit counts from the last ask, not the last success. After a failed flush Synced()
  // stays behind n_, so a write at least kSyncAfter later asks again.
  if (n_ - asked_ >= every_ || (Synced() < n_ && clock_->Now() - last_ >= kSyncAfter)) ask();
  return off;
}

void Writer::ask() {
  last_ = clock_->Now();
  asked_ = n_;
  {
    std::lock_guard lk(mu_);
    // Asks made while a flush is running merge: the newest count replaces the older one, and one
    // more flush covers them all.
    want_ = n_;
  }
  if (!flusher_.joinable()) flusher_ = std::thread([this] { flushLoop(); });
  cv_.notify_all();
}

void Writer::flushLoop() {
  std::unique_lock lk(mu_);
  for (;;) {
    cv_.wait(lk, [&] { return want_ > taken_ || stop_; });
    if (stop_) return;  // Close flushes what is left
    // The count is fixed before the flush begins. Bytes written during it may reach the disk as
    // well, but are only claimed by the next one.
    const int64_t target = taken_ = want_;
    busy_ = true;
    lk.unlock();
    // What was written before fdatasync began is on disk after it; a failure leaves synced alone,
    // so no record claims more than is on disk.
    if (f_.Flush()) {
      synced_.store(target, std::memory_order_release);
      // Runs on the flushing thread without mu_ held. Calling Close from here would make the
      // thread join itself.
      if (onSync_) onSync_(target);
    }
    lk.lock();
    busy_ = false;
    cv_.notify_all();
  }
}

void Writer::WaitFlushed() {
  std::unique_lock lk(mu_);
  // Both tests are needed: taken_ is behind want_ until the thread picks the request up, and busy_
  // covers the flush itself. A failed flush ends the wait too, so Synced() has to be looked at
  // afterwards.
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

// Called once the flushing thread is gone, which keeps onSync_ to one call at a time.
Status Writer::flush() {
  last_ = clock_->Now();
  if (auto st = f_.Flush(); !st) return st;
  synced_.store(n_, std::memory_order_release);
  if (onSync_) onSync_(n_);
  return {};
}

Status Writer::Close() {
  if (closed_) return {};
  closed_ = true;
  stopFlushing();
  // Compared only after the join, so a flush that has just ended counts. If an earlier one failed,
  // synced_ is still below n_ and the flush is tried again here. The file is closed whatever comes
  // of it.
  Status flushed = Synced() >= n_ ? Status() : flush();
  auto closed = f_.Close();
  if (!closed) return Fail(NewSaveError(closed.error()));
  // Data that did not reach the disk must not be reported as saved.
  if (!flushed) return Fail(NewSaveError(flushed.error()));
  return {};
}

}  // namespace qf::keep
