// Reading a stream in batches of chunks laid out as frames.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "zipstream/stream.h"

namespace qf::zipstream {

// Reads a stream several chunks per read, on the consumer's thread when it has none left, into
// buffers laid out as frames (room before and after the data) so that the consumer seals each
// chunk where it lies. At most `slots` buffers exist.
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
  };
  struct Slot {
    Bytes buf;           // head + chunk + tail bytes
    size_t n = 0;        // data bytes, from buf[head]
    bool ended = false;  // the stream ended within this slot
  };

  ReadAhead(Reader& r, Options o);
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // The next slot in order, to be handed back with Release; reads a batch when none is left.
  // After the last slot (`ended`, or the one reaching the limit) it fails "read past the end";
  // a read error comes after every slot read before it; a cancelled ctx starts no new read.
  Result<Slot*> Next(const Context& ctx);
  void Release(Slot* s);

 private:
  // Slots the next read fills at most.
  size_t want() const;
  // Fills the slots in order with as few reads as it takes; answers how many hold data to
  // pass on. `last` once the content (or the limit) is reached; `err` when a read failed.
  size_t fill(const std::vector<Slot*>& slots, bool& last);

  Reader& r_;
  Options o_;
  std::vector<std::unique_ptr<Slot>> all_;
  std::vector<Slot*> free_;
  std::deque<Slot*> mine_;     // read, not yet taken
  std::vector<Slot*> given_;   // handed back since the last read
  bool finished_ = false;      // the last slot was read (or a read failed)
  std::optional<Error> err_;
  int64_t total_ = 0;          // read so far
};

}  // namespace qf::zipstream
