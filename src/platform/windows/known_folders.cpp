#include "platform/windows/known_folders.h"

#include <windows.h>
// After windows.h, which they need.
#include <knownfolders.h>
#include <shlobj.h>

#include <cstdlib>

namespace qf::platform {

namespace {

std::filesystem::path known(REFKNOWNFOLDERID id) {
  PWSTR p = nullptr;
  std::filesystem::path out;
  if (SUCCEEDED(SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &p)) && p) out = p;
  // Freed even on failure, as the shell asks.
  CoTaskMemFree(p);
  return out;
}

}  // namespace

std::filesystem::path KnownFolders::Downloads() const {
  if (auto d = known(FOLDERID_Downloads); !d.empty()) return d;
  std::filesystem::path home = known(FOLDERID_Profile);
  if (home.empty()) {
    if (const wchar_t* p = _wgetenv(L"USERPROFILE"); p && *p) home = p;
  }
  if (home.empty()) home = L".";
  return home / L"Downloads";
}

std::filesystem::path KnownFolders::AppData() const { return known(FOLDERID_LocalAppData); }

}  // namespace qf::platform
