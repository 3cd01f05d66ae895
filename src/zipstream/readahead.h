// Reading a stream ahead of its consumer, on a thread of its own.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "zipstream/stream.h"

namespace qf::zipstream {

// Reads a stream ahead of its consumer on a thread of its own, several chunks per read, into
// buffers laid out as frames (room before and after the data) so that the consumer seals each
// chunk where it lies. At most `slots` buffers exist; the reader waits while all are taken.
class ReadAhead {
 public:
  struct Options {
    size_t chunk = 65536;  // data bytes per slot; every slot before the last is filled whole
    size_t head = 0;       // room before the data
    size_t tail = 0;       // room after it
    size_t slots = 8;
    size_t batch = 4;      // slots one read fills (and the consumer gives back at once)
    // Reading stops after the slot that brings the total to at least this (negative: the end).
    int64_t limit = -1;
    // Read on a thread of its own; without one, Next reads a batch when it has none left.
    bool thread = true;
  };
  struct Slot {
    Bytes buf;           // head + chunk + tail bytes
    size_t n = 0;        // data bytes, from buf[head]
    bool ended = false;  // the stream ended within this slot
  };

  ReadAhead(Reader& r, Options o);
  // Stops the reader; a read in progress finishes first.
  ~ReadAhead();
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // The next slot in order, to be handed back with Release. After the last slot (`ended`, or
  // the one reaching the limit) it fails "read past the end"; a read error comes after every
  // slot read before it; cancellation of ctx ends the wait at once.
  Result<Slot*> Next(const Context& ctx);
  void Release(Slot* s);

 private:
  void run();
  // Slots the next read fills at most.
  size_t want(int64_t total) const;
  Result<Slot*> nextInline(const Context& ctx);
  // Fills the slots in order with as few reads as it takes; answers how many hold data to
  // pass on. `last` once the content (or the limit) is reached; `err` when a read failed.
  size_t fill(const std::vector<Slot*>& slots, int64_t& total, bool& last, std::optional<Error>& err);

  Reader& r_;
  Options o_;
  std::vector<std::unique_ptr<Slot>> all_;
  std::mutex mu_;
  std::condition_variable readerCv_, consumerCv_;
  std::vector<Slot*> free_;
  std::deque<Slot*> ready_;
  bool finished_ = false;  // the reader made its last slot (or failed)
  std::optional<Error> err_;
  bool stop_ = false;
  bool consumerWaits_ = false;
  bool readerWaits_ = false;
  // Consumer-side only: taken in one lock, given back in batches.
  std::deque<Slot*> mine_;
  std::vector<Slot*> given_;
  int64_t total_ = 0;  // read so far, without a thread
  std::thread thread_;
};

}  // namespace qf::zipstream
