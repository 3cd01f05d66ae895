#include "platform/system.h"

#include "platform/linux/xdg_folders.h"

namespace qf::platform {

std::unique_ptr<Folders> NewFolders() { return std::make_unique<XdgFolders>(); }

}  // namespace qf::platform
