/*
 * Produces the archive on demand by alternating between records made by Layout and contents read
 * from the sources. Read hands out pending_ first, then file bytes while dataLeft_ is positive,
 * and otherwise asks lay_ for the next step. sources_ and lay_.list share one order, so lay_.i
 * picks the source to open, and its reader stays open across the file's blocks until the length
 * check. An error is stored in err_ and ends later reads.
 */
#include "zipstream/stream.h"

#include "base/files.h"

namespace qf::zipstream {
namespace {

class FileReader final : public Reader {
 public:
  explicit FileReader(InputFile f) : f_(std::move(f)) {}
  Result<size_t> Read(std::span<uint8_t> buf) override { return f_.Read(buf); }
  Status Close() override { return f_.Close(); }

 private:
  InputFile f_;
};

}  // namespace

// Makes one Read into the first buffer with room and leaves the rest untouched, so a caller must
// loop to fill them all.
Result<size_t> Reader::ReadVec(std::span<const std::span<uint8_t>> bufs) {
  for (auto b : bufs) {
    if (!b.empty()) return Read(b);
  }
  return size_t(0);
}

Source FileSource(wire::FileEntry entry, std::filesystem::path path) {
  return Source{std::move(entry), [path = std::move(path)]() -> Result<std::unique_ptr<Reader>> {
                  auto f = InputFile::Open(path);
                  if (!f) return std::unexpected(f.error());
                  return std::make_unique<FileReader>(std::move(*f));
                }};
}

Stream Stream::New(std::vector<Source> sources) {
  std::vector<wire::FileEntry> list;
  list.reserve(sources.size());
  for (const auto& s : sources) list.push_back(s.entry);
  Stream s;
  s.sources_ = std::move(sources);
  s.lay_ = newLayout(std::move(list));
  return s;
}

Stream::Stream(Stream&&) noexcept = default;
Stream& Stream::operator=(Stream&&) noexcept = default;
Stream::~Stream() = default;

void Stream::closeCurrent() {
  if (reader_) (void)reader_->Close();
  reader_.reset();
}

Status Stream::Close() {
  // Makes later reads fail, while an earlier error keeps its place.
  if (!err_) err_ = Error("archive stream closed");
  if (!reader_) return {};
  Status st = reader_->Close();
  reader_.reset();
  return st;
}

Result<size_t> Stream::Read(std::span<uint8_t> buf) {
  if (err_) return Fail(*err_);
  if (buf.empty()) return 0;
  while (pending_.empty()) {
    if (dataLeft_ > 0) {
      const auto& name = lay_.list[size_t(readerIdx_)].name;
      size_t want = size_t(std::min<int64_t>(int64_t(buf.size()), dataLeft_));
      size_t got = 0;
      bool ended = false;
      while (got < want) {
        auto n = reader_->Read(buf.subspan(got, want - got));
        if (!n) {
          err_ = n.error();
          break;
        }
        if (*n == 0) {
          ended = true;
          break;
        }
        got += *n;
      }
      // The descriptor carries the CRC, so the file's bytes must be added before the layout steps
      // on to it.
      lay_.updateCrc(ByteView(buf.data(), got));
      dataLeft_ -= int64_t(got);
      if (ended) err_ = Error(Format("%s is shorter than announced", name.c_str()));
      if (err_ && got == 0) return Fail(*err_);
      return got;
    }
    // st already names the stage after the segment in hand, so this test has to follow the
    // dataLeft_ branch.
    if (reader_ && lay_.st >= stDescriptor) {
      // The announced bytes are all in; one more byte means the file grew.
      uint8_t extra = 0;
      auto n = reader_->Read(std::span<uint8_t>(&extra, 1));
      closeCurrent();
      const auto& name = lay_.list[size_t(readerIdx_)].name;
      if (!n) {
        err_ = n.error();
        return Fail(*err_);
      }
      if (*n > 0) {
        err_ = Error(Format("%s is longer than announced", name.c_str()));
        return Fail(*err_);
      }
    }
    Step s = lay_.next();
    if (s.kind == Step::finished) return 0;
    if (s.kind == Step::data) {
      dataLeft_ = s.count;
      continue;
    }
    // A view into the layout's buffer; the loop condition keeps next() from running until it is
    // used up.
    pending_ = s.bytes;
    if (lay_.st == stBlockHeader) {
      readerIdx_ = int(lay_.i);
      auto r = sources_[lay_.i].Open();
      if (!r) {
        // This call still returns header bytes; the open error is reported by the next Read.
        err_ = r.error();
      } else {
        reader_ = std::move(*r);
      }
    }
  }
  size_t n = std::min(buf.size(), pending_.size());
  std::memcpy(buf.data(), pending_.data(), n);
  pending_ = pending_.subspan(n);
  return n;
}

}  // namespace qf::zipstream
