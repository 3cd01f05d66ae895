/*
 * Does whole-file replacement, streaming reads and writes, look-ups, removal and environment
 * changes with Win32 calls. Open handles are kept in h_ as integers and turned back by handle(),
 * while kClosed marks one already given up. The system keeps one last error code per thread, so it
 * is fetched soon after a failing call, and systemText makes it readable. OutputFile opens only
 * what LookUp reports as a plain file, and then checks the opened handle itself.
 */
#include <windows.h>

#include <cstdlib>
#include <thread>

#include "base/system.h"
#include "base/files.h"

namespace qf {

namespace {

// Gives the system's message for err without its closing full stop and line break, so that it can
// end a longer text. If the system has no message, the number is shown instead.
std::string systemText(DWORD err) {
  wchar_t* buf = nullptr;
  // With FORMAT_MESSAGE_ALLOCATE_BUFFER the system allocates the text and stores its address in
  // buf, hence the cast of a pointer to the pointer.
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, err, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string out = n ? PathText(std::filesystem::path(std::wstring(buf, n))) : "error " + std::to_string(err);
  // out already holds its own copy. buf is still null if formatting failed, which LocalFree
  // accepts.
  LocalFree(buf);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == '.')) out.pop_back();
  return out;
}

Error sysError(const std::string& what, const std::filesystem::path& p, DWORD err) {
  return Error(what + " " + PathText(p) + ": " + systemText(err));
}

HANDLE handle(intptr_t h) { return reinterpret_cast<HANDLE>(h); }

}  // namespace

// Puts the whole content into a sibling with .tmp added, which then takes path's place in one
// move. Until that move the old file is untouched, and a failed write, flush or move deletes the
// sibling.
Status WriteFileAtomic(const std::filesystem::path& path, ByteView data) {
  std::filesystem::path tmp = path;
  tmp += ".tmp";
  // CREATE_NEW never opens what is already there, a link planted in its place included.
  HANDLE f = INVALID_HANDLE_VALUE;
  DWORD err = 0;
  // Deleting and creating are two steps. If another process puts the name back in between,
  // CREATE_NEW reports ERROR_FILE_EXISTS and both are run again, at most ten times.
  for (int i = 0; i < 10 && f == INVALID_HANDLE_VALUE; ++i) {
    if (!DeleteFileW(tmp.c_str()) && GetLastError() != ERROR_FILE_NOT_FOUND) {
      err = GetLastError();
      break;
    }
    // Share mode 0 keeps others from opening the temporary file while it is being written.
    f = CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f == INVALID_HANDLE_VALUE) {
      err = GetLastError();
      if (err != ERROR_FILE_EXISTS) break;
    }
  }
  if (f == INVALID_HANDLE_VALUE) return std::unexpected(sysError("open", tmp, err));
  size_t off = 0;
  while (off < data.size()) {
    // WriteFile counts in 32 bits, so a chunk is at most 1 GiB: 2.5 GiB goes out as 1, 1 and 0.5.
    // Without the cap, exactly 4 GiB left would convert to 0 and the loop would make no progress.
    DWORD chunk = DWORD(std::min<size_t>(data.size() - off, 1u << 30));
    DWORD n = 0;
    if (!WriteFile(f, data.data() + off, chunk, &n, nullptr)) {
      err = GetLastError();
      CloseHandle(f);
      DeleteFileW(tmp.c_str());
      return std::unexpected(sysError("write", tmp, err));
    }
    off += n;
  }
  if (!FlushFileBuffers(f)) {
    err = GetLastError();
    CloseHandle(f);
    DeleteFileW(tmp.c_str());
    return std::unexpected(sysError("flush", tmp, err));
  }
  // Must come before the move: the handle was opened without delete sharing, so the file can't be
  // renamed while it is open.
  CloseHandle(f);
  // A scanner or indexer may hold the old file open for a moment: the retries are for them.
  for (int i = 0; i < 10; ++i) {
    // MOVEFILE_WRITE_THROUGH makes the call return only once the move is on disk, so no separate
    // folder sync follows.
    if (MoveFileExW(tmp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return {};
    err = GetLastError();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  DeleteFileW(tmp.c_str());
  return std::unexpected(sysError("rename", path, err));
}

// The folders this makes live under the user's own profile, whose permissions they inherit.
Status MakeStateDir(const std::filesystem::path& dir) {
  std::error_code ec;
  // A folder that already exists is no error; ec stays clear.
  std::filesystem::create_directories(dir, ec);
  if (ec) return Fail("create " + PathText(dir) + ": " + ec.message());
  return {};
}

Result<InputFile> InputFile::Open(const std::filesystem::path& path) {
  // Sharing all three kinds lets others write, rename or delete the file while it is being read,
  // so the content may change between two reads.
  HANDLE f = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (f == INVALID_HANDLE_VALUE) return std::unexpected(sysError("open", path, GetLastError()));
  return InputFile(reinterpret_cast<intptr_t>(f));
}

// Reads at most 1 GiB per call, whatever the size of buf, as the count has to fit a DWORD. For a
// non-empty buf, 0 means the end of the file.
Result<size_t> InputFile::Read(std::span<uint8_t> buf) {
  if (h_ == kClosed) return Fail("read of a closed file");
  DWORD n = 0;
  DWORD want = DWORD(std::min<size_t>(buf.size(), 1u << 30));
  if (!::ReadFile(handle(h_), buf.data(), want, &n, nullptr)) return Fail("read: " + systemText(GetLastError()));
  return size_t(n);
}

Status InputFile::Close() {
  if (h_ == kClosed) return {};
  BOOL ok = CloseHandle(handle(h_));
  // Given up even when CloseHandle failed, so a second Close does nothing.
  h_ = kClosed;
  if (!ok) return Fail("close: " + systemText(GetLastError()));
  return {};
}

namespace {

// The second code means that a folder on the way is missing; either way the file isn't there.
bool missing(DWORD err) { return err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND; }

// One of these bits is enough to make a path not regular; links are among the reparse points.
constexpr DWORD kNotPlain = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE;

}  // namespace

Result<std::optional<FileInfo>> LookUp(const std::filesystem::path& path) {
  WIN32_FILE_ATTRIBUTE_DATA a;
  // Reports a link's own attributes, never its target's.
  if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &a)) {
    DWORD err = GetLastError();
    if (missing(err)) return std::optional<FileInfo>();
    return std::unexpected(sysError("look up", path, err));
  }
  // The size comes in two 32-bit halves: high 1 and low 5 give 4294967296 + 5 = 4294967301. The
  // high half is widened first, since a 32-bit value can't be shifted by 32.
  int64_t size = (int64_t(a.nFileSizeHigh) << 32) | a.nFileSizeLow;
  return std::optional<FileInfo>(FileInfo{(a.dwFileAttributes & kNotPlain) == 0, size});
}

Status RemoveFile(const std::filesystem::path& path) {
  if (!DeleteFileW(path.c_str()) && !missing(GetLastError())) {
    return std::unexpected(sysError("remove", path, GetLastError()));
  }
  return {};
}

// Opens for writing without creating the file or changing its length. The sharing flags leave out
// writing, so no second writer can open the file while this handle is open.
Result<OutputFile> OutputFile::OpenExisting(const std::filesystem::path& path) {
  auto seen = LookUp(path);
  if (!seen) return std::unexpected(seen.error());
  if (!*seen) return std::unexpected(sysError("open", path, ERROR_FILE_NOT_FOUND));
  if (!(*seen)->regular) return std::unexpected(ErrNotRegular);
  // FILE_FLAG_OPEN_REPARSE_POINT opens a link itself, never what it points to; what was opened is
  // checked below, so a link or folder put in place after the look-up is refused too.
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(sysError("open", path, GetLastError()));
  OutputFile f(reinterpret_cast<intptr_t>(h));
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(h, &info)) return std::unexpected(sysError("look up", path, GetLastError()));
  // Checks the opened object, not the path, which could name something else by now. FILE_TYPE_DISK
  // also rules out pipes and consoles.
  if ((info.dwFileAttributes & kNotPlain) != 0 || GetFileType(h) != FILE_TYPE_DISK) {
    return std::unexpected(ErrFileChanged);
  }
  return f;
}

Result<int64_t> OutputFile::Size() const {
  LARGE_INTEGER n;
  if (!GetFileSizeEx(handle(h_), &n)) return Fail("size: " + systemText(GetLastError()));
  return int64_t(n.QuadPart);
}

Status OutputFile::Truncate(int64_t n) {
  LARGE_INTEGER at;
  at.QuadPart = n;
  // SetEndOfFile cuts or extends the file at the current position, so the pointer has to move to n
  // first. It stays there, and the next Write continues at the new end.
  if (!SetFilePointerEx(handle(h_), at, nullptr, FILE_BEGIN) || !SetEndOfFile(handle(h_))) {
    return Fail("truncate: " + systemText(GetLastError()));
  }
  return {};
}

// Takes at most 1 GiB per call; the caller goes on from the returned count.
Result<size_t> OutputFile::Write(ByteView data) {
  DWORD n = 0;
  DWORD want = DWORD(std::min<size_t>(data.size(), 1u << 30));
  if (!::WriteFile(handle(h_), data.data(), want, &n, nullptr)) return Fail("write: " + systemText(GetLastError()));
  return size_t(n);
}

Status OutputFile::Flush() {
  if (!FlushFileBuffers(handle(h_))) return Fail("flush: " + systemText(GetLastError()));
  return {};
}

Status OutputFile::Close() {
  if (h_ == kClosed) return {};
  BOOL ok = CloseHandle(handle(h_));
  h_ = kClosed;
  if (!ok) return Fail("close: " + systemText(GetLastError()));
  return {};
}

// The C runtime's copy, which getenv reads; an empty value there would remove the name.
void SetEnv(const std::string& name, const std::string& value) { _putenv_s(name.c_str(), value.c_str()); }
void UnsetEnv(const std::string& name) { _putenv_s(name.c_str(), ""); }

long ThreadID() { return long(GetCurrentThreadId()); }

}  // namespace qf
