// Arbitrary bytes against a fixed list: the extractor must never crash, and must never commit a
// file unless its data matched the descriptor that followed it.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "crypto/crypto.h"
#include "zipstream/extractor.h"

namespace {

using qf::Bytes;
using qf::ByteView;
using qf::wire::FileEntry;
using namespace qf::zipstream;

const std::vector<FileEntry> kList{{"a.txt", 5}, {"b", 0}, {"ü", 70}};

struct Expectations {
  std::vector<int64_t> descriptor;  // archive offset of each file's descriptor
  int64_t size = 0;
};

const Expectations& expected() {
  static const Expectations e = [] {
    Expectations x;
    x.descriptor.resize(kList.size());
    Layout lay = newLayout(kList);
    for (;;) {
      int64_t at = lay.pos;
      Stage before = lay.st;
      size_t idx = lay.i;
      if (lay.next().kind == Step::finished) break;
      if (before == stDescriptor) x.descriptor[idx] = at;
    }
    x.size = lay.pos;
    return x;
  }();
  return e;
}

struct State {
  ByteView input;       // the archive bytes fed so far come from here
  size_t fed = 0;       // how many of them the extractor has consumed up to the current call
  std::vector<int> committed;
};

class CheckedFile final : public File {
 public:
  CheckedFile(State* s, int idx) : s_(s), idx_(idx) {}
  qf::Result<size_t> Write(ByteView data) override {
    data_.insert(data_.end(), data.begin(), data.end());
    if (data_.size() > size_t(kList[size_t(idx_)].size)) __builtin_trap();
    return data.size();
  }
  qf::Status Commit() override {
    const auto& want = expected();
    int64_t d = want.descriptor[size_t(idx_)];
    // The whole descriptor must be in the input, and its CRC must be that of the data written.
    if (data_.size() != size_t(kList[size_t(idx_)].size)) __builtin_trap();
    if (int64_t(s_->input.size()) < d + 16) __builtin_trap();
    uint32_t crc = qf::GetU32LE(s_->input.data() + d + 4);
    if (crc != qf::crypto::Crc32(data_)) __builtin_trap();
    if (!s_->committed.empty() && s_->committed.back() >= idx_) __builtin_trap();
    s_->committed.push_back(idx_);
    return {};
  }
  void Abort() override { aborted_ = true; }

 private:
  State* s_;
  int idx_;
  Bytes data_;
  bool aborted_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t piece = 1 + data[0] % 64;
  State s;
  s.input = ByteView(data + 1, size - 1);
  Extractor ex(kList, [&s](int idx, const FileEntry& e) -> qf::Result<std::unique_ptr<File>> {
    if (e.name != kList[size_t(idx)].name) __builtin_trap();
    return std::make_unique<CheckedFile>(&s, idx);
  });
  bool failed = false;
  for (size_t at = 0; at < s.input.size(); at += piece) {
    size_t n = std::min(piece, s.input.size() - at);
    size_t consumed = 0;
    auto st = ex.Write(s.input.subspan(at, n), &consumed);
    if (consumed > n) __builtin_trap();
    if (!st) {
      if (!qf::Is(st.error(), ErrMismatch)) __builtin_trap();  // no local failures here
      failed = true;
      break;
    }
  }
  auto closed = ex.Close();
  if (failed && closed) __builtin_trap();
  if (closed) {
    if (int64_t(s.input.size()) != expected().size) __builtin_trap();
    if (s.committed.size() != kList.size()) __builtin_trap();
  }
  return 0;
}
