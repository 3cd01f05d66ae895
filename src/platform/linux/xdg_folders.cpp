/*
 * Finds the download and data folders from environment variables, the user-dirs.dirs file and,
 * when HOME gives nothing, the password database. Environment lookups go through env_, so a caller
 * can supply its own. home() feeds the defaults of the others, and configHome() tells Downloads()
 * where the settings file lies. Results are not cached, so a changed setting shows on the next
 * call.
 */
#include "platform/linux/xdg_folders.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <vector>

namespace qf::platform {

namespace {

std::optional<std::string> systemGetenv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// The value of XDG_DOWNLOAD_DIR="..." in user-dirs.dirs, with $HOME expanded; empty when the
// file does not set it to an absolute path.
std::filesystem::path readUserDir(const std::filesystem::path& file, const std::string& key,
                                  const std::filesystem::path& home) {
  std::ifstream in(file);
  std::string line;
  std::filesystem::path found;
  // The loop runs to the end of the file, so a later valid line overrides an earlier one.
  while (std::getline(in, line)) {
    size_t i = line.find_first_not_of(" \t");
    if (i == std::string::npos || line[i] == '#') continue;
    // The = is part of the comparison, so a longer name that begins with key does not match.
    if (line.compare(i, key.size() + 1, key + "=") != 0) continue;
    std::string rest = line.substr(i + key.size() + 1);
    if (rest.size() < 2 || rest.front() != '"') continue;
    std::string value;
    bool closed = false;
    for (size_t k = 1; k < rest.size(); ++k) {
      // A backslash keeps the next character as it is, so an escaped quote does not end the value.
      if (rest[k] == '\\' && k + 1 < rest.size()) {
        value += rest[++k];
      } else if (rest[k] == '"') {
        closed = true;
        break;
      } else {
        value += rest[k];
      }
    }
    if (!closed) continue;
    if (value.starts_with("$HOME")) {
      // With home /home/u, $HOME/Files becomes /home/u/Files; $HOMEX is skipped, since its tail X
      // does not begin with a slash.
      std::string tail = value.substr(5);
      if (!tail.empty() && tail.front() != '/') continue;
      if (home.empty()) continue;
      found = home.string() + tail;
    } else if (value.starts_with("/")) {
      found = value;
    }
  }
  return found.lexically_normal();
}

}  // namespace

XdgFolders::XdgFolders() : env_(systemGetenv) {}
XdgFolders::XdgFolders(Getenv env) : env_(std::move(env)) {}

std::filesystem::path XdgFolders::home() const {
  if (auto h = env_("HOME"); h && !h->empty()) return *h;
  std::vector<char> buf(16384);
  struct passwd pw;
  struct passwd* out = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &out) == 0 && out != nullptr && out->pw_dir != nullptr) {
    return out->pw_dir;
  }
  return {};
}

std::filesystem::path XdgFolders::configHome() const {
  if (auto c = env_("XDG_CONFIG_HOME"); c && c->starts_with("/")) return *c;
  std::filesystem::path h = home();
  return h.empty() ? h : h / ".config";
}

std::filesystem::path XdgFolders::Downloads() const {
  std::filesystem::path h = home();
  std::filesystem::path cfg = configHome();
  if (!cfg.empty()) {
    std::filesystem::path d = readUserDir(cfg / "user-dirs.dirs", "XDG_DOWNLOAD_DIR", h);
    if (!d.empty()) return d;
  }
  if (h.empty()) {
    // The error code keeps current_path from throwing; if it fails, h stays empty and the result
    // is the relative path Downloads.
    std::error_code ec;
    h = std::filesystem::current_path(ec);
  }
  return h / "Downloads";
}

std::filesystem::path XdgFolders::AppData() const {
  if (auto d = env_("XDG_DATA_HOME"); d && d->starts_with("/")) return *d;
  std::filesystem::path h = home();
  return h.empty() ? h : h / ".local" / "share";
}

}  // namespace qf::platform
