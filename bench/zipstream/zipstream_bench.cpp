// Throughput of the archive writer and extractor over in-memory sources and sinks. The target
// is 2 GB/s or more each, so the archive never limits a transfer.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>

#include "crypto/crypto.h"
#include "zipstream/extractor.h"
#include "zipstream/stream.h"

namespace {

using qf::Bytes;
using qf::ByteView;
using qf::wire::FileEntry;
using namespace qf::zipstream;

constexpr int64_t kFileSize = 32 << 20;
constexpr int kFiles = 4;

const Bytes& content() {
  static const Bytes b = [] {
    Bytes x(static_cast<size_t>(kFileSize));
    uint32_t v = 1;
    for (auto& c : x) c = uint8_t((v = v * 1664525u + 1013904223u) >> 24);
    return x;
  }();
  return b;
}

class MemReader final : public Reader {
 public:
  qf::Result<size_t> Read(std::span<uint8_t> buf) override {
    size_t n = std::min(buf.size(), content().size() - at_);
    std::memcpy(buf.data(), content().data() + at_, n);
    at_ += n;
    return n;
  }
  qf::Status Close() override { return {}; }

 private:
  size_t at_ = 0;
};

std::vector<FileEntry> list() {
  std::vector<FileEntry> l;
  for (int k = 0; k < kFiles; ++k) l.push_back({"file" + std::to_string(k) + ".bin", kFileSize});
  return l;
}

std::vector<Source> sources() {
  std::vector<Source> s;
  for (const auto& e : list())
    s.push_back({e, []() -> qf::Result<std::unique_ptr<Reader>> { return std::make_unique<MemReader>(); }});
  return s;
}

// Reads the whole archive in caller buffers of range(0) bytes.
void BM_Writer(benchmark::State& state) {
  Bytes buf(size_t(state.range(0)));
  int64_t total = 0;
  for (auto _ : state) {
    Stream s = Stream::New(sources());
    for (;;) {
      auto n = s.Read(buf);
      if (!n) state.SkipWithError(n.error().what());
      if (!n || *n == 0) break;
      total += int64_t(*n);
    }
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(total);
}
BENCHMARK(BM_Writer)->Arg(64 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

// Copies each file's bytes into one reused buffer, as a sink that keeps them in memory would.
class MemFile final : public File {
 public:
  explicit MemFile(Bytes* sink) : sink_(sink) {}
  qf::Result<size_t> Write(ByteView data) override {
    if (at_ + data.size() > sink_->size()) at_ = 0;
    std::memcpy(sink_->data() + at_, data.data(), data.size());
    at_ += data.size();
    return data.size();
  }
  qf::Status Commit() override { return {}; }
  void Abort() override {}

 private:
  Bytes* sink_;
  size_t at_ = 0;
};

// Feeds the archive in pieces of range(0) bytes (64 KiB is one transfer chunk).
void BM_Extractor(benchmark::State& state) {
  Bytes archive;
  {
    Stream s = Stream::New(sources());
    Bytes buf(1 << 20);
    for (;;) {
      auto n = s.Read(buf);
      if (!n || *n == 0) break;
      archive.insert(archive.end(), buf.begin(), buf.begin() + long(*n));
    }
  }
  Bytes sink(1 << 20);
  const size_t piece = size_t(state.range(0));
  for (auto _ : state) {
    Extractor ex(list(), [&sink](int, const FileEntry&) -> qf::Result<std::unique_ptr<File>> {
      return std::make_unique<MemFile>(&sink);
    });
    for (size_t at = 0; at < archive.size(); at += piece) {
      if (!ex.Write(ByteView(archive).subspan(at, std::min(piece, archive.size() - at)))) {
        state.SkipWithError("extract failed");
        break;
      }
    }
    if (!ex.Close()) state.SkipWithError("close failed");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(archive.size()));
}
BENCHMARK(BM_Extractor)->Arg(64 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

// The CRC-32 both sides compute over every file byte: the ceiling of both figures above.
void BM_Crc32(benchmark::State& state) {
  uint32_t crc = 0;
  for (auto _ : state) crc = qf::crypto::Crc32(content(), crc);
  benchmark::DoNotOptimize(crc);
  state.SetBytesProcessed(int64_t(state.iterations()) * kFileSize);
}
BENCHMARK(BM_Crc32)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
