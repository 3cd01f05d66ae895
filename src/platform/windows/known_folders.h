// Folders from the shell's known folders.
#pragma once

#include "platform/folders.h"

namespace qf::platform {

// Downloads: the Downloads known folder, else the profile folder joined with "Downloads".
// AppData: the local application data folder (not the roaming one: what is kept there, a
// partial download and its record, belongs to this machine).
class KnownFolders : public Folders {
 public:
  std::filesystem::path Downloads() const override;
  std::filesystem::path AppData() const override;
};

}  // namespace qf::platform
