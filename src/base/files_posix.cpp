/*
 * Replaces whole files, reads and writes them through owned descriptors, and looks up or removes
 * paths, all with POSIX calls. A failing system call comes back as an error value with the
 * strerror text. InputFile and OutputFile keep their descriptor in h_, where kClosed marks one
 * already given up. OutputFile starts from an existing regular file, and Truncate and Write then
 * share that descriptor's offset.
 */
#include "base/system.h"
#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>

namespace qf {

namespace {
// Takes the error number as an argument, because a cleanup call or the string building here could
// overwrite errno.
Error sysError(const std::string& what, const std::filesystem::path& p, int err) {
  return Error(what + " " + PathText(p) + ": " + std::strerror(err));
}
// The rename only survives a power loss once the folder's entry is on disk too.
Status syncDir(const std::filesystem::path& path) {
  std::filesystem::path dir = path.parent_path();
  // A bare file name has no parent path; its entry is in the current folder.
  if (dir.empty()) dir = ".";
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(sysError("open", dir, errno));
  int rc = ::fsync(fd);
  int e = errno;
  ::close(fd);
  // EINVAL means this kind of descriptor can't be synced, which some file systems answer for
  // folders; it counts as done.
  if (rc != 0 && e != EINVAL) return std::unexpected(sysError("flush", dir, e));
  return {};
}
}  // namespace

Status WriteFileAtomic(const std::filesystem::path& path, ByteView data) {
  std::filesystem::path tmp = path;
  tmp += ".tmp";
  // A stale temporary file (or a link planted in its place) is removed, never written through.
  int fd = -1;
  // Another process may create the name between the unlink and the open. O_EXCL then gives EEXIST
  // and the pair runs again, at most ten times; any other failure leaves the loop with errno
  // intact for the message below.
  for (int i = 0; i < 10 && fd < 0; ++i) {
    if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) break;
    // Mode 0600 applies from the moment the file exists, and the rename carries it over to path.
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return std::unexpected(sysError("open", tmp, errno));
  size_t off = 0;
  while (off < data.size()) {
    // write may take fewer bytes than offered: with 10 offered and 4 taken, off becomes 4 and the
    // next round offers the last 6.
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return std::unexpected(sysError("write", tmp, e));
    }
    off += size_t(n);
  }
  // The content must be on disk before the rename, or a power loss could leave path naming a
  // partial file.
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(sysError("flush", tmp, e));
  }
  int lastErr = 0;
  for (int i = 0; i < 10; ++i) {
    // An error from syncDir comes after the rename, so path already holds the new content then.
    if (::rename(tmp.c_str(), path.c_str()) == 0) return syncDir(path);
    lastErr = errno;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::unlink(tmp.c_str());
  return std::unexpected(sysError("rename", path, lastErr));
}

// create_directories accepts a folder that already exists, and the chmod runs then too, so wider
// permissions on it are narrowed to the owner. Parents made on the way keep the default mode.
Status MakeStateDir(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return Fail("create " + dir.string() + ": " + ec.message());
  if (::chmod(dir.c_str(), 0700) != 0) return std::unexpected(sysError("chmod", dir, errno));
  return {};
}

Result<InputFile> InputFile::Open(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(sysError("open", path, errno));
  return InputFile(fd);
}

// May return fewer bytes than buf holds before the end of the file. For a non-empty buf, 0 means
// the end.
Result<size_t> InputFile::Read(std::span<uint8_t> buf) {
  if (h_ == kClosed) return Fail("read of a closed file");
  for (;;) {
    ssize_t n = ::read(int(h_), buf.data(), buf.size());
    if (n >= 0) return size_t(n);
    if (errno != EINTR) return Failf("read: %s", std::strerror(errno));
  }
}

Status InputFile::Close() {
  if (h_ == kClosed) return {};
  int rc = ::close(int(h_));
  // Marked closed even when close failed: the number may already belong to another file and must
  // not be closed again.
  h_ = kClosed;
  if (rc != 0) return Failf("close: %s", std::strerror(errno));
  return {};
}

// Nothing under that name is an empty optional, not an error. lstat describes a symbolic link
// itself, so a link to a plain file is reported as not regular.
Result<std::optional<FileInfo>> LookUp(const std::filesystem::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<FileInfo>();
    return std::unexpected(sysError("lstat", path, errno));
  }
  return std::optional<FileInfo>(FileInfo{S_ISREG(st.st_mode), int64_t(st.st_size)});
}

Status RemoveFile(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(sysError("remove", path, errno));
  return {};
}

Result<OutputFile> OutputFile::OpenExisting(const std::filesystem::path& path) {
  struct stat before;
  // The kind is checked before the open, since opening a FIFO for writing would wait for a reader.
  if (::lstat(path.c_str(), &before) != 0) return std::unexpected(sysError("lstat", path, errno));
  if (!S_ISREG(before.st_mode)) return std::unexpected(ErrNotRegular);
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::unexpected(sysError("open", path, errno));
  OutputFile f(fd);
  struct stat after;
  if (::fstat(fd, &after) != 0) return std::unexpected(sysError("fstat", path, errno));
  // Another file put in its place between the two looks.
  if (after.st_dev != before.st_dev || after.st_ino != before.st_ino) return std::unexpected(ErrFileChanged);
  return f;
}

Result<int64_t> OutputFile::Size() const {
  struct stat st;
  if (::fstat(int(h_), &st) != 0) return Fail(std::string("fstat: ") + std::strerror(errno));
  return int64_t(st.st_size);
}

Status OutputFile::Truncate(int64_t n) {
  if (::ftruncate(int(h_), n) != 0) return Fail(std::string("truncate: ") + std::strerror(errno));
  // ftruncate leaves the offset alone; moving it to the end makes the next Write continue at byte
  // n.
  if (::lseek(int(h_), 0, SEEK_END) < 0) return Fail(std::string("seek: ") + std::strerror(errno));
  return {};
}

// May take only a part of data; the caller has to offer the rest again, starting at the returned
// count.
Result<size_t> OutputFile::Write(ByteView data) {
  for (;;) {
    ssize_t n = ::write(int(h_), data.data(), data.size());
    if (n >= 0) return size_t(n);
    if (errno != EINTR) return Fail(std::string("write: ") + std::strerror(errno));
  }
}

Status OutputFile::Flush() {
  // fdatasync writes out the content and the size needed to read it back, but may leave out the
  // timestamps.
  if (::fdatasync(int(h_)) != 0) return Fail(std::string("flush: ") + std::strerror(errno));
  return {};
}

Status OutputFile::Close() {
  if (h_ == kClosed) return {};
  int rc = ::close(int(std::exchange(h_, kClosed)));
  if (rc != 0) return Fail(std::string("close: ") + std::strerror(errno));
  return {};
}

void SetEnv(const std::string& name, const std::string& value) { ::setenv(name.c_str(), value.c_str(), 1); }
void UnsetEnv(const std::string& name) { ::unsetenv(name.c_str()); }

long ThreadID() { return long(::gettid()); }

}  // namespace qf
