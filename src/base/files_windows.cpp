#include <windows.h>

#include <thread>

#include "base/files.h"

namespace qf {

namespace {

std::string systemText(DWORD err) {
  wchar_t* buf = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, err, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string out = n ? PathText(std::filesystem::path(std::wstring(buf, n))) : "error " + std::to_string(err);
  LocalFree(buf);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == '.')) out.pop_back();
  return out;
}

Error sysError(const std::string& what, const std::filesystem::path& p, DWORD err) {
  return Error(what + " " + PathText(p) + ": " + systemText(err));
}

HANDLE handle(intptr_t h) { return reinterpret_cast<HANDLE>(h); }

}  // namespace

Status WriteFileAtomic(const std::filesystem::path& path, ByteView data) {
  std::filesystem::path tmp = path;
  tmp += ".tmp";
  // CREATE_NEW never opens what is already there, a link planted in its place included.
  HANDLE f = INVALID_HANDLE_VALUE;
  DWORD err = 0;
  for (int i = 0; i < 10 && f == INVALID_HANDLE_VALUE; ++i) {
    if (!DeleteFileW(tmp.c_str()) && GetLastError() != ERROR_FILE_NOT_FOUND) {
      err = GetLastError();
      break;
    }
    f = CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f == INVALID_HANDLE_VALUE) {
      err = GetLastError();
      if (err != ERROR_FILE_EXISTS) break;
    }
  }
  if (f == INVALID_HANDLE_VALUE) return std::unexpected(sysError("open", tmp, err));
  size_t off = 0;
  while (off < data.size()) {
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
  CloseHandle(f);
  // A scanner or indexer may hold the old file open for a moment: the retries are for them.
  for (int i = 0; i < 10; ++i) {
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
  std::filesystem::create_directories(dir, ec);
  if (ec) return Fail("create " + PathText(dir) + ": " + ec.message());
  return {};
}

Result<InputFile> InputFile::Open(const std::filesystem::path& path) {
  HANDLE f = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (f == INVALID_HANDLE_VALUE) return std::unexpected(sysError("open", path, GetLastError()));
  return InputFile(reinterpret_cast<intptr_t>(f));
}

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
  h_ = kClosed;
  if (!ok) return Fail("close: " + systemText(GetLastError()));
  return {};
}

}  // namespace qf
