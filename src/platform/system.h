// The current system's folders and protector; each system's folder implements these, so the
// front ends need no system header of their own.
#pragma once

#include <memory>

#include "platform/folders.h"
#include "platform/protector.h"

namespace qf::platform {

// The current user's folders.
std::unique_ptr<Folders> NewFolders();

// NewFolders as a value, for a caller that wants the folders for a while.
class UserFolders : public Folders {
 public:
  UserFolders() : f_(NewFolders()) {}
  std::filesystem::path Downloads() const override { return f_->Downloads(); }
  std::filesystem::path AppData() const override { return f_->AppData(); }
  std::filesystem::path Config() const override { return f_->Config(); }

 private:
  std::unique_ptr<Folders> f_;
};

// The protector of the current user; absent when none can be had (the features that keep
// secrets are then off).
std::unique_ptr<Protector> NewProtector(const Folders& f);

}  // namespace qf::platform
