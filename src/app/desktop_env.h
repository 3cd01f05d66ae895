// What the program learns from the Linux desktop it runs on: the system's name, how it was
// installed, the colour-scheme preference (live), dropped files, and revealing a file.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qf::app {

// "PRETTY_NAME" of an os-release text, else "NAME VERSION_ID", else the fallback.
std::string SystemName(std::string_view osRelease, std::string_view fallback);
// The system of this machine (/etc/os-release, else /usr/lib/os-release, else the kernel).
std::string SystemName();

// "Flatpak" (FLATPAK_ID set or /.flatpak-info present), "Snap" (SNAP set), else "website".
std::string InstalledFrom(const std::function<std::optional<std::string>(const char*)>& env,
                          const std::function<bool(const char*)>& exists);
std::string InstalledFrom();

// Local paths of a text/uri-list's file URIs; anything else is left out.
std::vector<std::string> PathsFromURIs(const std::vector<std::string>& uris);

// The desktop's colour-scheme preference: the settings portal
// (org.freedesktop.appearance color-scheme: 1 dark, 2 light, 0 none), else GNOME's
// org.gnome.desktop.interface color-scheme ("prefer-dark"). Watch() calls back on the main
// thread when the answer changes.
class ColorScheme {
 public:
  ColorScheme();
  ~ColorScheme();
  ColorScheme(const ColorScheme&) = delete;
  ColorScheme& operator=(const ColorScheme&) = delete;

  bool Dark() const { return dark_; }
  void Watch(std::function<void(bool dark)> changed);

  // The meaning of the portal's value; none for "no preference" and unknown values.
  static std::optional<bool> FromPortal(unsigned value);

 private:
  struct Impl;
  void set(bool dark);
  Impl* impl_;
  bool dark_ = false;
  std::function<void(bool)> changed_;
};

// Shows a file in the file manager (FileManager1 ShowItems on the session bus), else opens its
// folder with the default program. A path that does not exist is ignored.
bool RevealInFileManager(const std::string& path);

}  // namespace qf::app
