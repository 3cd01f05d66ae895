// The user's folders as the operating system names them.
#pragma once

#include <filesystem>

namespace qf::platform {

class Folders {
 public:
  virtual ~Folders() = default;
  // Where received files are saved; never empty.
  virtual std::filesystem::path Downloads() const = 0;
  // The per-user folder for application data; empty when the system gives none.
  virtual std::filesystem::path AppData() const = 0;
  // The per-user folder for settings; empty when the system gives none.
  virtual std::filesystem::path Config() const { return {}; }
};

// AppData joined with "Quillfen" (and "Kept", "Shares"); empty when AppData is empty, which
// switches the features that need them off.
std::filesystem::path DataFolder(const Folders& f);
std::filesystem::path KeptFolder(const Folders& f);
std::filesystem::path SharesFolder(const Folders& f);

}  // namespace qf::platform
