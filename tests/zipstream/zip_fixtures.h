// Generated sources and recording sinks for the archive tests.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "zipstream/extractor.h"
#include "zipstream/stream.h"

namespace qf::zipstream::ziptest {

// A fixed pseudo-random table; a file's bytes are the table read cyclically from an offset
// given by its seed. The odd period keeps block boundaries and table boundaries apart.
inline const Bytes& patternTable() {
  static const Bytes table = [] {
    Bytes t(65521);
    uint32_t x = 2463534242u;
    for (auto& b : t) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      b = uint8_t(x);
    }
    return t;
  }();
  return table;
}

inline void fillPattern(uint64_t seed, uint64_t offset, uint8_t* out, size_t n) {
  const Bytes& t = patternTable();
  size_t at = size_t((seed * 7919 + offset) % t.size());
  while (n > 0) {
    size_t k = std::min(n, t.size() - at);
    std::memcpy(out, t.data() + at, k);
    out += k;
    n -= k;
    at = 0;
  }
}

inline Bytes patternBytes(uint64_t seed, size_t n) {
  Bytes b(n);
  fillPattern(seed, 0, b.data(), n);
  return b;
}

// Generates `actual` bytes, at most maxRead per call.
class GenReader final : public Reader {
 public:
  GenReader(uint64_t seed, int64_t actual, size_t maxRead, int* closes)
      : seed_(seed), left_(actual), maxRead_(maxRead), closes_(closes) {}
  Result<size_t> Read(std::span<uint8_t> buf) override {
    size_t n = size_t(std::min<int64_t>(left_, int64_t(std::min(buf.size(), maxRead_))));
    fillPattern(seed_, uint64_t(off_), buf.data(), n);
    off_ += int64_t(n);
    left_ -= int64_t(n);
    return n;
  }
  Status Close() override {
    if (closes_) ++*closes_;
    return {};
  }

 private:
  uint64_t seed_;
  int64_t off_ = 0;
  int64_t left_;
  size_t maxRead_;
  int* closes_;
};

// A source whose content is generated; actual differs from the announced size to simulate
// files that changed after they were announced.
inline Source genSource(std::string name, int64_t size, uint64_t seed, int64_t actual = -1,
                        size_t maxRead = SIZE_MAX, int* closes = nullptr) {
  if (actual < 0) actual = size;
  return Source{wire::FileEntry{std::move(name), size},
                [=]() -> Result<std::unique_ptr<Reader>> {
                  return std::make_unique<GenReader>(seed, actual, maxRead, closes);
                }};
}

inline std::vector<Source> genSources(const std::vector<wire::FileEntry>& list) {
  std::vector<Source> out;
  for (size_t k = 0; k < list.size(); ++k) out.push_back(genSource(list[k].name, list[k].size, k + 1));
  return out;
}

inline std::vector<wire::FileEntry> entriesOf(const std::vector<Source>& sources) {
  std::vector<wire::FileEntry> list;
  for (const auto& s : sources) list.push_back(s.entry);
  return list;
}

// Reads a whole stream with a fixed buffer size.
inline Result<Bytes> readAll(Stream& s, size_t bufSize = 65536) {
  Bytes out;
  Bytes buf(bufSize);
  for (;;) {
    auto n = s.Read(buf);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return out;
    out.insert(out.end(), buf.begin(), buf.begin() + long(*n));
  }
}

inline Bytes archiveOf(const std::vector<wire::FileEntry>& list) {
  Stream s = Stream::New(genSources(list));
  auto a = readAll(s);
  EXPECT_TRUE(a.has_value()) << (a ? "" : a.error().Text());
  return a ? *a : Bytes{};
}

// Where each file's records lie in the archive of a list.
struct FileOffsets {
  int64_t local = -1, descriptor = -1;
};
struct ArchiveMap {
  std::vector<FileOffsets> files;
  int64_t cdStart = 0, total = 0;
};
inline ArchiveMap mapArchive(const std::vector<wire::FileEntry>& list) {
  ArchiveMap m;
  m.files.resize(list.size());
  Layout lay = newLayout(list);
  for (;;) {
    int64_t at = lay.pos;
    Stage before = lay.st;
    size_t idx = lay.i;
    Step s = lay.next();
    if (s.kind == Step::finished) break;
    if (before == stLocal && lay.st == stBlockHeader) m.files[idx].local = at;
    if (before == stDescriptor) m.files[idx].descriptor = at;
  }
  m.cdStart = lay.cdStart;
  m.total = lay.pos;
  return m;
}

// Records everything the extractor does with its files.
struct SinkLog {
  std::vector<std::string> events;  // "create 0", "commit 0", "abort 1", ...
  std::map<int, Bytes> content;
  std::vector<int> committed;
  std::optional<int> failCreate;  // index whose create fails
  std::optional<int> failWrite;   // index whose writes fail
  std::optional<int> failCommit;  // index whose commit fails
};

class RecordingFile final : public File {
 public:
  RecordingFile(SinkLog* log, int idx) : log_(log), idx_(idx) {}
  Result<size_t> Write(ByteView data) override {
    if (log_->failWrite == idx_) return Fail("disk full");
    auto& c = log_->content[idx_];
    c.insert(c.end(), data.begin(), data.end());
    return data.size();
  }
  Status Commit() override {
    log_->events.push_back("commit " + std::to_string(idx_));
    if (log_->failCommit == idx_) return Fail("rename failed");
    log_->committed.push_back(idx_);
    return {};
  }
  void Abort() override { log_->events.push_back("abort " + std::to_string(idx_)); }

 private:
  SinkLog* log_;
  int idx_;
};

inline FileFactory recordingFactory(SinkLog* log) {
  return [log](int idx, const wire::FileEntry&) -> Result<std::unique_ptr<File>> {
    log->events.push_back("create " + std::to_string(idx));
    if (log->failCreate == idx) return Fail("cannot create");
    log->content[idx];
    return std::make_unique<RecordingFile>(log, idx);
  };
}

// Feeds data in pieces of the given size; returns the first error, if any.
inline Status feed(Extractor& ex, ByteView data, size_t piece) {
  for (size_t at = 0; at < data.size(); at += piece) {
    auto st = ex.Write(data.subspan(at, std::min(piece, data.size() - at)));
    if (!st) return st;
  }
  return {};
}

}  // namespace qf::zipstream::ziptest
