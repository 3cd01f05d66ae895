/*
 * Reads file content through blocking POSIX calls and turns errno into error texts. OpenPath gives
 * a callable that opens the path anew at each call, while FileContent adopts a descriptor already
 * open; both end in the same reader, which owns its descriptor until Close or destruction.
 */
#include "peer/content.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>

namespace qf::peer {

namespace {

class FdContent : public Content {
 public:
  explicit FdContent(int fd) : fd_(fd) {}
  ~FdContent() override {
    if (fd_ >= 0) ::close(fd_);
  }
  Result<size_t> Read(std::span<uint8_t> buf) override {
    for (;;) {
      ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n >= 0) return size_t(n);
      if (errno != EINTR) return Failf("read: %s", std::strerror(errno));
    }
  }
  Result<size_t> ReadVec(std::span<const std::span<uint8_t>> bufs) override {
    // At most 16 buffers are filled per call: of 20 spans the last four stay untouched, so the
    // caller has to go by the returned count.
    iovec iov[16];
    int n = int(std::min<size_t>(bufs.size(), std::size(iov)));
    for (int i = 0; i < n; ++i) iov[i] = iovec{bufs[size_t(i)].data(), bufs[size_t(i)].size()};
    for (;;) {
      ssize_t r = ::readv(fd_, iov, n);
      if (r >= 0) return size_t(r);
      if (errno != EINTR) return Failf("read: %s", std::strerror(errno));
    }
  }
  Status Close() override {
    int fd = fd_;
    // Cleared before the close, so that the destructor cannot close a number the process has since
    // reused.
    fd_ = -1;
    if (fd >= 0 && ::close(fd) != 0) return Failf("close: %s", std::strerror(errno));
    return {};
  }
  bool CanSeek() const override { return true; }
  Status Seek(int64_t pos) override {
    if (::lseek(fd_, pos, SEEK_SET) < 0) return Failf("seek: %s", std::strerror(errno));
    return {};
  }

 private:
  int fd_;
};

}  // namespace

std::unique_ptr<Content> FileContent(int fd) { return std::make_unique<FdContent>(fd); }

OpenFunc OpenPath(std::filesystem::path path) {
  return [path]() -> Result<std::unique_ptr<Content>> {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Failf("open %s: %s", path.c_str(), std::strerror(errno));
    return std::unique_ptr<Content>(new FdContent(fd));
  };
}

}  // namespace qf::peer
