// A receiver whose output is slow holds a real sender back through the channel's window, and the
// host's read-ahead keeps its place when a download continues.
#include "e2e_helpers.h"

#include <atomic>

namespace qf::peer::testing {
namespace {

wire::Share newShare() {
  auto s = wire::NewShare();
  EXPECT_TRUE(s);
  return *s;
}

// A content in memory that counts what the host read of it; seeking is optional.
class CountingContent : public Content {
 public:
  CountingContent(std::shared_ptr<const Bytes> data, bool seekable, std::shared_ptr<std::atomic<int64_t>> read)
      : data_(std::move(data)), seekable_(seekable), read_(std::move(read)) {}
  Result<size_t> Read(std::span<uint8_t> buf) override {
    size_t n = std::min(buf.size(), data_->size() - pos_);
    std::copy_n(data_->begin() + std::ptrdiff_t(pos_), n, buf.begin());
    pos_ += n;
    *read_ += int64_t(n);
    return n;
  }
  Status Close() override { return {}; }
  bool CanSeek() const override { return seekable_; }
  Status Seek(int64_t pos) override {
    pos_ = size_t(pos);
    return {};
  }

 private:
  std::shared_ptr<const Bytes> data_;
  bool seekable_;
  size_t pos_ = 0;
  std::shared_ptr<std::atomic<int64_t>> read_;
};

OpenFunc countingOpen(std::shared_ptr<const Bytes> data, bool seekable, std::shared_ptr<std::atomic<int64_t>> read) {
  return [=]() -> Result<std::unique_ptr<Content>> {
    return std::unique_ptr<Content>(new CountingContent(data, seekable, read));
  };
}

// An output that holds its first write until opened.
struct HeldOutput : Output {
  std::shared_ptr<Bytes> data;
  Latch* gate;
  std::atomic<bool>* entered;
  Status Write(ByteView d) override {
    *entered = true;
    gate->wait();
    data->insert(data->end(), d.begin(), d.end());
    return {};
  }
  Status Close() override { return {}; }
};

TEST(Backpressure, AStuckOutputHoldsTheSenderBack) {
  // Far more than every buffer on the way holds: the receiving session's backlog (8 MiB), the
  // two engines' buffers (4 MiB each), the sender's queue and read-ahead.
  constexpr size_t kSize = 96 << 20;
  constexpr int64_t kBound = 48 << 20;
  auto content = std::make_shared<const Bytes>(randomBytes(kSize));
  auto read = std::make_shared<std::atomic<int64_t>>(0);
  wire::Share share = newShare();
  HostOptions ho = baseHostOptions(share);
  ho.Meta.Name = "big.bin";
  ho.Meta.Size = int64_t(kSize);
  ho.Open = countingOpen(content, true, read);
  auto host = startHost(std::move(ho));
  ASSERT_TRUE(host);

  Latch gate;
  std::atomic<bool> entered{false};
  auto data = std::make_shared<Bytes>();
  ReceiveOptions ro = baseReceiveOptions(share);
  ro.Accept = [&](const Context&, const Announcement&) -> Result<std::unique_ptr<Output>> {
    auto o = std::make_unique<HeldOutput>();
    o->data = data;
    o->gate = &gate;
    o->entered = &entered;
    return std::unique_ptr<Output>(std::move(o));
  };
  ReceiveOutcome out;
  std::thread receiver([&] { out = Receive(Context::Background(), ro); });

  // Wait until the sender stops reading: its reads stay unchanged for a second.
  int64_t last = -1;
  auto stableSince = std::chrono::steady_clock::now();
  auto until = stableSince + 60s;
  bool held = false;
  while (std::chrono::steady_clock::now() < until) {
    int64_t now = read->load();
    if (now != last || !entered) {
      last = now;
      stableSince = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - stableSince >= 1s) {
      held = true;
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(held) << "the sender kept reading: " << read->load();
  RecordProperty("read_while_held", std::to_string(read->load()));
  EXPECT_LE(read->load(), kBound);
  EXPECT_TRUE(data->empty());

  gate.open();
  receiver.join();
  ASSERT_TRUE(out.ok()) << out.err->Text();
  EXPECT_EQ(out.result.Bytes, int64_t(kSize));
  EXPECT_TRUE(*data == *content);
  ASSERT_TRUE(host->log.waitFor(EventKind::Done));
  EXPECT_EQ(read->load(), int64_t(kSize));
}

// Continuing at a chunk that is not on a read-ahead boundary, from a content that seeks and
// from one that can only be read through.
TEST(Backpressure, ContinuingReadsAheadFromTheChunk) {
  constexpr size_t kSize = 40 * 65536 + 123;
  constexpr uint32_t kStart = 17;
  auto content = std::make_shared<const Bytes>(randomBytes(kSize));
  for (bool seekable : {true, false}) {
    SCOPED_TRACE(seekable);
    auto read = std::make_shared<std::atomic<int64_t>>(0);
    wire::Share share = newShare();
    HostOptions ho = baseHostOptions(share);
    ho.Meta.Name = "part.bin";
    ho.Meta.Size = int64_t(kSize);
    ho.Open = countingOpen(content, seekable, read);
    auto host = startHost(std::move(ho));
    ASSERT_TRUE(host);
    auto data = std::make_shared<Bytes>();
    ReceiveOptions ro = baseReceiveOptions(share);
    ro.Continue = [](const Announcement&) -> uint32_t { return kStart; };
    ro.Accept = [data](const Context&, const Announcement&) -> Result<std::unique_ptr<Output>> {
      auto m = std::make_unique<MemOutput>();
      m->data = data;
      return std::unique_ptr<Output>(std::move(m));
    };
    auto out = Receive(Context::Background(), ro);
    ASSERT_TRUE(out.ok()) << out.err->Text();
    EXPECT_EQ(out.result.Start, kStart);
    EXPECT_TRUE(*data == Bytes(content->begin() + kStart * 65536, content->end()));
    // A seeking content is read from the chunk on; the other one through.
    EXPECT_EQ(read->load(), int64_t(seekable ? kSize - kStart * 65536 : kSize));
  }
}

}  // namespace
}  // namespace qf::peer::testing

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new qf::peer::testing::Env);
  return RUN_ALL_TESTS();
}
