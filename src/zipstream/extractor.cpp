/*
 * Checks an arriving archive against the bytes that Layout derives from the file list and passes
 * file contents on to the files being saved. Write takes one step at a time from lay_: fixed bytes
 * are compared, data bytes go to cur_. When a fixed step is complete, fixedDone opens or commits a
 * file according to the stage that follows. Failures go through fail, which discards the open file
 * and keeps the first error for later calls.
 */
#include "zipstream/extractor.h"

#include <algorithm>

namespace qf::zipstream {

const Error ErrMismatch("the files do not match the announced list");
const Error ErrAborted("transfer aborted");

namespace {
Error mismatch(const std::string& rest) { return Error::Wrap(ErrMismatch.Text() + ": " + rest, ErrMismatch); }
}  // namespace

Extractor::Extractor(std::vector<wire::FileEntry> list, FileFactory create)
    : lay_(newLayout(std::move(list))), create_(std::move(create)) {}

Extractor::~Extractor() {
  // A file neither committed nor aborted must not be left half-written.
  if (cur_) cur_->Abort();
}

// Returns the stored error, which may be an earlier one than err: after a mismatch, Abort does not
// replace it.
Error Extractor::fail(Error err) {
  if (cur_) {
    cur_->Abort();
    cur_.reset();
  }
  if (!err_) err_ = std::move(err);
  return *err_;
}

// lay_.st already names the stage after the record just matched, so stBlockHeader means a local
// header ended and stLocal means a descriptor ended.
Status Extractor::fixedDone() {
  switch (lay_.st) {
    case stBlockHeader: {
      curIdx_ = int(lay_.i);
      auto f = create_(curIdx_, lay_.list[lay_.i]);
      if (!f) return std::unexpected(f.error());
      if (!*f) Fatal("zipstream: file factory returned no file");
      cur_ = std::move(*f);
      return {};
    }
    case stLocal: {
      if (cur_) {
        // Taken out of cur_ first, so that fail does not call Abort on a file whose Commit failed.
        std::unique_ptr<File> f = std::move(cur_);
        return f->Commit();
      }
      return {};
    }
    case stFinished:
      done_ = true;
      return {};
    default:
      return {};
  }
}

Status Extractor::Write(ByteView data, size_t* consumed) {
  size_t used = 0;
  auto report = [&] {
    if (consumed) *consumed = used;
  };
  if (err_) {
    report();
    return Fail(*err_);
  }
  while (used < data.size()) {
    if (!inSeg_) {
      Step s = lay_.next();
      if (s.kind == Step::finished) {
        report();
        return Fail(fail(mismatch("data after the end of the archive")));
      }
      seg_.fixed = s.kind == Step::fixed;
      seg_.bytes = s.bytes;
      seg_.count = seg_.fixed ? int64_t(s.bytes.size()) : s.count;
      // next() has already moved pos past the segment; going back by count gives the start used in
      // error offsets.
      seg_.start = lay_.pos - seg_.count;
      off_ = 0;
      inSeg_ = true;
    }
    ByteView in = data.subspan(used);
    size_t take = size_t(std::min<int64_t>(seg_.count - off_, int64_t(in.size())));
    if (seg_.fixed) {
      const uint8_t* want = seg_.bytes.data() + off_;
      auto diff = std::mismatch(in.begin(), in.begin() + long(take), want);
      if (diff.first != in.begin() + long(take)) {
        size_t k = size_t(diff.first - in.begin());
        used += k;
        report();
        return Fail(fail(mismatch(Format("unexpected byte at offset %lld", (long long)(seg_.start + off_ + int64_t(k))))));
      }
      used += take;
      off_ += int64_t(take);
      if (off_ == seg_.count) {
        inSeg_ = false;
        if (auto st = fixedDone(); !st) {
          report();
          return Fail(fail(st.error()));
        }
      }
    } else {
      ByteView piece = in.first(take);
      // The checksum must cover this piece before next() builds the descriptor, since comparing
      // the descriptor is what exposes altered file bytes.
      lay_.updateCrc(piece);
      auto n = cur_->Write(piece);
      if (!n || *n != take) {
        size_t wrote = n ? std::min(*n, take) : 0;
        used += wrote;
        report();
        return Fail(fail(n ? Error(Format("short write: %zu of %zu bytes", *n, take)) : n.error()));
      }
      used += take;
      off_ += int64_t(take);
      if (off_ == seg_.count) inSeg_ = false;
    }
  }
  report();
  return {};
}

Status Extractor::Close() {
  if (err_) return Fail(*err_);
  if (done_) return {};
  return Fail(fail(mismatch("the archive ended early")));
}

void Extractor::Abort() { (void)fail(ErrAborted); }

}  // namespace qf::zipstream
