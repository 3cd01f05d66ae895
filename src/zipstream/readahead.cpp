/*
 * Circulates a fixed pool of buffers between the reader and the consumer. Next hands out slots
 * from mine_; when that is empty it takes back the released ones, lets fill read a new batch and
 * queues the slots to pass on. all_ owns the slots, the other lists just point to them. The end or
 * an error is kept in finished_ and err_ and reported once mine_ is drained.
 */
#include "zipstream/readahead.h"

#include <algorithm>

namespace qf::zipstream {

ReadAhead::ReadAhead(Reader& r, Options o) : r_(r), o_(o) {
  size_t slots = std::max<size_t>(o_.slots, 1);
  o_.batch = std::clamp<size_t>(o_.batch, 1, std::min<size_t>(slots, 16));
  for (size_t i = 0; i < slots; ++i) {
    auto s = std::make_unique<Slot>();
    s->buf.resize(o_.head + o_.chunk + o_.tail);
    free_.push_back(s.get());
    all_.push_back(std::move(s));
  }
}

size_t ReadAhead::want() const {
  if (o_.limit < 0) return o_.batch;
  // Never more slots than the limit needs; an empty rest still takes one, to see the end.
  int64_t left = o_.limit - total_;
  // Rounds up: with a chunk of 65536 and 100000 bytes left, (100000 + 65535) / 65536 gives 2
  // slots.
  size_t need = left <= 0 ? 1 : size_t((left + int64_t(o_.chunk) - 1) / int64_t(o_.chunk));
  return std::min(o_.batch, need);
}

Result<ReadAhead::Slot*> ReadAhead::Next(const Context& ctx) {
  if (mine_.empty()) {
    free_.insert(free_.end(), given_.begin(), given_.end());
    given_.clear();
    if (!finished_) {
      if (ctx.Done()) return Fail(*ctx.Err());
      size_t n = std::min(want(), free_.size());
      // Reached while the consumer holds all slots; err_ stays unset, so Next can succeed again
      // after a Release.
      if (n == 0) return Fail("every slot is taken");
      std::vector<Slot*> batch(free_.end() - std::ptrdiff_t(n), free_.end());
      free_.resize(free_.size() - n);
      bool last = false;
      size_t made = fill(batch, last);
      for (size_t i = 0; i < batch.size(); ++i) (i < made ? mine_.push_back(batch[i]) : free_.push_back(batch[i]));
      finished_ = last || err_;
    }
    if (mine_.empty()) return err_ ? Fail(*err_) : Fail("read past the end");
  }
  Slot* s = mine_.front();
  mine_.pop_front();
  return s;
}

size_t ReadAhead::fill(const std::vector<Slot*>& slots, bool& last) {
  for (Slot* s : slots) {
    s->n = 0;
    s->ended = false;
  }
  std::vector<std::span<uint8_t>> bufs;
  bufs.reserve(slots.size());
  size_t at = 0;  // the slot being filled; those before it are full
  while (at < slots.size()) {
    bufs.clear();
    for (size_t i = at; i < slots.size(); ++i) {
      Slot& s = *slots[i];
      bufs.emplace_back(s.buf.data() + o_.head + s.n, o_.chunk - s.n);
    }
    auto r = r_.ReadVec(bufs);
    if (!r) {
      err_ = r.error();
      return at;  // a slot read in part is not passed on
    }
    if (*r == 0) {
      // The end can fall exactly on a chunk boundary; the slot then goes out with n == 0 so that
      // the consumer sees ended.
      slots[at]->ended = true;
      total_ += int64_t(slots[at]->n);
      last = true;
      return at + 1;
    }
    // A read may stop in the middle of a slot; the outer loop then rebuilds bufs from that slot's
    // fill level.
    for (size_t got = *r; got > 0;) {
      Slot& s = *slots[at];
      size_t take = std::min(got, o_.chunk - s.n);
      s.n += take;
      got -= take;
      if (s.n == o_.chunk) {
        total_ += int64_t(o_.chunk);
        ++at;
        if (o_.limit >= 0 && total_ >= o_.limit) {
          last = true;
          return at;
        }
      }
    }
  }
  return at;
}

void ReadAhead::Release(Slot* s) { given_.push_back(s); }

}  // namespace qf::zipstream
