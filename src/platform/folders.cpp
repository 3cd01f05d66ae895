/*
 * Builds the program's data paths below AppData; an empty base is passed on as empty, since
 * joining onto it would give a relative path.
 */
#include "platform/folders.h"

namespace qf::platform {

std::filesystem::path DataFolder(const Folders& f) {
  std::filesystem::path base = f.AppData();
  if (base.empty()) return {};
  return base / "Quillfen";
}

std::filesystem::path KeptFolder(const Folders& f) {
  std::filesystem::path d = DataFolder(f);
  return d.empty() ? d : d / "Kept";
}

std::filesystem::path SharesFolder(const Folders& f) {
  std::filesystem::path d = DataFolder(f);
  return d.empty() ? d : d / "Shares";
}

}  // namespace qf::platform
