#include "platform/system.h"

#include "platform/windows/dpapi_protector.h"
#include "platform/windows/known_folders.h"

namespace qf::platform {

std::unique_ptr<Folders> NewFolders() { return std::make_unique<KnownFolders>(); }

// The system's data protection needs neither a folder nor a key of ours.
std::unique_ptr<Protector> NewProtector(const Folders&) { return std::make_unique<DpapiProtector>(); }

}  // namespace qf::platform
