#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "zipstream/readahead.h"

namespace qf::zipstream {
namespace {

constexpr size_t kChunk = 1000;  // small chunks keep the cases readable

Bytes pattern(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(i * 7 + i / 251);
  return b;
}

// A stream in memory that hands out at most `maxRead` bytes per call and can fail at an offset
// or hold a read at an offset until released.
class MemReader : public Reader {
 public:
  explicit MemReader(Bytes data, size_t maxRead = SIZE_MAX) : data_(std::move(data)), maxRead_(maxRead) {}
  int64_t failAt = -1;
  int64_t holdAt = -1;

  Result<size_t> Read(std::span<uint8_t> buf) override {
    std::unique_lock lk(mu_);
    if (holdAt >= 0 && pos_ >= size_t(holdAt)) {
      held_ = true;
      cv_.notify_all();
      cv_.wait(lk, [&] { return released_; });
    }
    if (failAt >= 0 && pos_ >= size_t(failAt)) return Fail("read: Input/output error");
    size_t n = std::min({buf.size(), data_.size() - pos_, maxRead_});
    if (failAt >= 0) n = std::min(n, size_t(failAt) - pos_);
    std::copy_n(data_.begin() + std::ptrdiff_t(pos_), n, buf.begin());
    pos_ += n;
    return n;
  }
  Status Close() override { return {}; }

  size_t pos() {
    std::lock_guard lk(mu_);
    return pos_;
  }
  void waitHeld() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return held_; });
  }
  void release() {
    std::lock_guard lk(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  Bytes data_;
  size_t maxRead_;
  size_t pos_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  bool released_ = false;
};

ReadAhead::Options opts(int64_t limit = -1, size_t slots = 4, size_t batch = 2) {
  return ReadAhead::Options{.chunk = kChunk, .head = 5, .tail = 16, .slots = slots, .batch = batch, .limit = limit};
}

struct Drained {
  Bytes data;
  std::vector<size_t> sizes;
  bool ended = false;
  std::optional<Error> err;
};

// Takes slots until the last one (or an error), checking the room around the data stays free.
Drained drain(ReadAhead& ra) {
  Drained d;
  for (;;) {
    auto s = ra.Next(Context::Background());
    if (!s) {
      d.err = s.error();
      return d;
    }
    ReadAhead::Slot& slot = **s;
    EXPECT_EQ(slot.buf.size(), 5 + kChunk + 16);
    d.data.insert(d.data.end(), slot.buf.begin() + 5, slot.buf.begin() + 5 + std::ptrdiff_t(slot.n));
    d.sizes.push_back(slot.n);
    bool ended = slot.ended;
    // The consumer writes into the room around the data, as sealing does.
    std::fill_n(slot.buf.begin(), 5, 0xEE);
    ra.Release(&slot);
    if (ended) {
      d.ended = true;
      return d;
    }
    if (d.data.size() > 100 * kChunk) return d;
  }
}

TEST(ReadAhead, DeliversTheStreamInOrderInWholeChunks) {
  struct Case {
    size_t size;
    size_t maxRead;
    int64_t limit;
    size_t expectBytes;  // what is passed on
    bool ended;          // the end was seen (not only the limit)
  };
  for (auto c : std::vector<Case>{
           {0, SIZE_MAX, -1, 0, true},
           {0, SIZE_MAX, 0, 0, true},
           {5 * kChunk, SIZE_MAX, -1, 5 * kChunk, true},  // an empty last slot marks the end
           {5 * kChunk + 3, 333, -1, 5 * kChunk + 3, true},
           {9 * kChunk + 1, 7, 9 * kChunk + 1, 9 * kChunk + 1, true},  // a short last slot reads to the end
           {5 * kChunk, SIZE_MAX, 5 * kChunk, 5 * kChunk, false},  // no read beyond the limit
           {7 * kChunk, SIZE_MAX, 3 * kChunk + 1, 4 * kChunk, false},  // a grown file shows in the last slot
           {2 * kChunk + 10, SIZE_MAX, 3 * kChunk, 2 * kChunk + 10, true},  // a shrunk one ends early
       }) {
    {
      SCOPED_TRACE(::testing::Message() << c.size << "/" << c.maxRead << "/" << c.limit);
      Bytes content = pattern(c.size);
      MemReader r(content, c.maxRead);
      ReadAhead ra(r, opts(c.limit, 4, 2));
      Drained d = drain(ra);
      if (!c.ended) {
        // The slot that reached the limit is the last one passed on.
        ASSERT_TRUE(d.err);
        EXPECT_EQ(d.err->Text(), "read past the end");
      } else {
        EXPECT_TRUE(d.ended);
        ASSERT_FALSE(d.err) << d.err->Text();
      }
      EXPECT_EQ(d.data, Bytes(content.begin(), content.begin() + std::ptrdiff_t(c.expectBytes)));
      for (size_t i = 0; i + 1 < d.sizes.size(); ++i) EXPECT_EQ(d.sizes[i], kChunk) << i;
      EXPECT_EQ(r.pos(), c.expectBytes) << "read beyond what was passed on";
    }
  }
}

TEST(ReadAhead, NeverHoldsMoreThanItsSlots) {
  Bytes content = pattern(40 * kChunk);
  MemReader r(content);
  ReadAhead ra(r, opts(-1, 4, 2));
  std::vector<ReadAhead::Slot*> held;
  for (int i = 0; i < 4; ++i) {
    auto s = ra.Next(Context::Background());
    ASSERT_TRUE(s);
    held.push_back(*s);
  }
  // Every slot is with the consumer: the reader cannot have read more.
  EXPECT_EQ(r.pos(), 4 * kChunk);
  for (auto* s : held) ra.Release(s);
  Drained d = drain(ra);
  ASSERT_TRUE(d.ended);
  EXPECT_EQ(d.data, Bytes(content.begin() + 4 * kChunk, content.end()));
}

TEST(ReadAhead, AReadErrorComesAfterTheChunksBeforeIt) {
  for (int64_t at : {int64_t(0), int64_t(5 * kChunk), int64_t(5 * kChunk + 400)}) {
    {
      SCOPED_TRACE(::testing::Message() << at);
      Bytes content = pattern(20 * kChunk);
      MemReader r(content, 300);
      r.failAt = at;
      ReadAhead ra(r, opts(-1, 4, 2));
      Drained d = drain(ra);
      ASSERT_TRUE(d.err);
      EXPECT_EQ(d.err->Text(), "read: Input/output error");
      // Only whole chunks read before the failure are passed on.
      EXPECT_EQ(d.data, Bytes(content.begin(), content.begin() + (at / int64_t(kChunk)) * int64_t(kChunk)));
      // The error stays.
      auto again = ra.Next(Context::Background());
      ASSERT_FALSE(again);
      EXPECT_EQ(again.error().Text(), "read: Input/output error");
    }
  }
}

TEST(ReadAhead, ReadsOnlyWhenItRunsOut) {
  Bytes content = pattern(10 * kChunk);
  MemReader r(content);
  ReadAhead ra(r, opts(-1, 4, 2));
  EXPECT_EQ(r.pos(), 0u);
  auto a = ra.Next(Context::Background());
  ASSERT_TRUE(a);
  EXPECT_EQ(r.pos(), 2 * kChunk);  // one batch
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel(std::nullopt);
  auto b = ra.Next(ctx);  // still one read: no waiting, so no cancellation either
  ASSERT_TRUE(b);
  auto c = ra.Next(ctx);  // the next read is not started once cancelled
  ASSERT_FALSE(c);
  EXPECT_TRUE(Is(c.error(), ErrCanceled));
  EXPECT_EQ(r.pos(), 2 * kChunk);
}

}  // namespace
}  // namespace qf::zipstream
