/*
 * Reads and replaces whole files and prepares state folders, returning failures as errors that
 * name the path and the system's reason. A replacement is written to a neighbouring temporary
 * file, flushed and renamed over the target, and then the folder is flushed, so a reader opening
 * the path finds the old content or the new, not a mixture.
 */
#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace qf {

namespace {
Error sysError(const std::string& what, const std::filesystem::path& p, int err) {
  return Error(what + " " + p.string() + ": " + std::strerror(err));
}
// The rename only survives a power loss once the folder's entry is on disk too.
Status syncDir(const std::filesystem::path& path) {
  std::filesystem::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(sysError("open", dir, errno));
  int rc = ::fsync(fd);
  // Saved before close, which may overwrite errno.
  int e = errno;
  ::close(fd);
  // EINVAL is let through because some file systems cannot flush a folder.
  if (rc != 0 && e != EINVAL) return std::unexpected(sysError("flush", dir, e));
  return {};
}
}  // namespace

Status WriteFileAtomic(const std::filesystem::path& path, ByteView data) {
  std::filesystem::path tmp = path;
  tmp += ".tmp";
  // A stale temporary file (or a link planted in its place) is removed, never written through.
  int fd = -1;
  // Tries again only when another file took the name between unlink and open (EEXIST); O_EXCL
  // makes open fail then instead of reusing that file.
  for (int i = 0; i < 10 && fd < 0; ++i) {
    if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) break;
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return std::unexpected(sysError("open", tmp, errno));
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return std::unexpected(sysError("write", tmp, e));
    }
    // write may accept only part of the data, so the loop goes on from the new offset.
    off += size_t(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(sysError("flush", tmp, e));
  }
  int lastErr = 0;
  for (int i = 0; i < 10; ++i) {
    // The new content is already in place when syncDir runs, so an error from it does not mean
    // that the old file is still there.
    if (::rename(tmp.c_str(), path.c_str()) == 0) return syncDir(path);
    lastErr = errno;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::unlink(tmp.c_str());
  return std::unexpected(sysError("rename", path, lastErr));
}

Result<Bytes> ReadFile(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(sysError("open", path, errno));
  Bytes out;
  uint8_t buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return std::unexpected(sysError("read", path, e));
    }
    // Reads until end of file instead of trusting a size taken beforehand, so a file that grows
    // meanwhile is still read to its end.
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  ::close(fd);
  return out;
}

Status MakeStateDir(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return Fail("create " + dir.string() + ": " + ec.message());
  // Applied separately so that an existing folder is tightened too and the umask has no say;
  // parents created on the way keep their default mode.
  if (::chmod(dir.c_str(), 0700) != 0) return std::unexpected(sysError("chmod", dir, errno));
  return {};
}

}  // namespace qf
