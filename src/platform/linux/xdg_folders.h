// Folders from the XDG base and user directories.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "platform/folders.h"

namespace qf::platform {

// Reads an environment variable; absent when unset.
using Getenv = std::function<std::optional<std::string>(const std::string&)>;

// Downloads: XDG_DOWNLOAD_DIR from $XDG_CONFIG_HOME/user-dirs.dirs, else $HOME/Downloads.
// AppData: $XDG_DATA_HOME, else $HOME/.local/share. Config: $XDG_CONFIG_HOME, else
// $HOME/.config. Relative settings are ignored, as the XDG
// rules say. Tests pass their own environment.
class XdgFolders : public Folders {
 public:
  XdgFolders();
  explicit XdgFolders(Getenv env);
  std::filesystem::path Downloads() const override;
  std::filesystem::path AppData() const override;
  std::filesystem::path Config() const override { return configHome(); }

 private:
  std::filesystem::path home() const;
  std::filesystem::path configHome() const;
  Getenv env_;
};

}  // namespace qf::platform
