/*
 * Answers questions about the Linux desktop by asking the system in order of preference and
 * falling back when a source is missing. The text and install checks come in pairs: one overload
 * works on values passed in, the other feeds it the machine's real files and environment.
 * ColorScheme picks its source once, in the constructor, and Watch then attaches to that same
 * source; both handlers end in set(), which drops repeats. RevealInFileManager first tries a D-Bus
 * call and then launches the folder. The GLib calls here hand out references and strings that must
 * be released by hand.
 */
#include "app/desktop_env.h"

#include <gio/gio.h>
#include <sys/utsname.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace qf::app {

namespace {

// One os-release value: quotes and backslash escapes removed.
std::string unquote(std::string_view v) {
  // Only a matching pair of quotes is removed, and the length check keeps a lone quote character
  // from being taken as both ends.
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
    v = v.substr(1, v.size() - 2);
  }
  std::string out;
  for (size_t i = 0; i < v.size(); i++) {
    // A backslash is skipped and the character after it is kept as it is, so a\"b becomes a"b. A
    // backslash at the very end has nothing to escape and stays.
    if (v[i] == '\\' && i + 1 < v.size()) i++;
    out += v[i];
  }
  return out;
}

// A file that cannot be opened gives an empty string, the same as an empty file; SystemName()
// relies on this to move on to its next source.
std::string readFile(const char* path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

std::string SystemName(std::string_view osRelease, std::string_view fallback) {
  // std::less<> lets find() take a plain literal without building a std::string for each lookup.
  std::map<std::string, std::string, std::less<>> kv;
  std::istringstream in{std::string(osRelease)};
  for (std::string line; std::getline(in, line);) {
    auto eq = line.find('=');
    if (line.empty() || line[0] == '#' || eq == std::string::npos) continue;
    // Only the first '=' splits the line, so a value may contain more of them. A key that appears
    // twice keeps its last value.
    kv[line.substr(0, eq)] = unquote(std::string_view(line).substr(eq + 1));
  }
  if (auto it = kv.find("PRETTY_NAME"); it != kv.end() && !it->second.empty()) return it->second;
  // With NAME=Foo and VERSION_ID="12" the answer is "Foo 12"; without a version it is just "Foo".
  // An empty value counts as absent throughout.
  if (auto it = kv.find("NAME"); it != kv.end() && !it->second.empty()) {
    auto v = kv.find("VERSION_ID");
    return v != kv.end() && !v->second.empty() ? it->second + " " + v->second : it->second;
  }
  return std::string(fallback);
}

std::string SystemName() {
  std::string fallback = "Linux";
  struct utsname u {};
  // The kernel's answer, such as "Linux 6.1.0", is prepared first and used only if the os-release
  // text yields no name. If uname fails, plain "Linux" remains.
  if (uname(&u) == 0) fallback = std::string(u.sysname) + " " + u.release;
  std::string text = readFile("/etc/os-release");
  if (text.empty()) text = readFile("/usr/lib/os-release");
  return SystemName(text, fallback);
}

std::string InstalledFrom(const std::function<std::optional<std::string>(const char*)>& env,
                          const std::function<bool(const char*)>& exists) {
  // A variable that is set but empty counts as not set.
  auto set = [&](const char* name) {
    auto v = env(name);
    return v && !v->empty();
  };
  if (set("FLATPAK_ID") || exists("/.flatpak-info")) return "Flatpak";
  if (set("SNAP")) return "Snap";
  return "website";
}

std::string InstalledFrom() {
  return InstalledFrom(
      [](const char* n) -> std::optional<std::string> {
        const char* v = std::getenv(n);
        return v ? std::optional<std::string>(v) : std::nullopt;
      },
      [](const char* p) {
        // The error_code overload does not throw on a filesystem error; the answer is then false.
        std::error_code ec;
        return std::filesystem::exists(p, ec);
      });
}

std::vector<std::string> PathsFromURIs(const std::vector<std::string>& uris) {
  std::vector<std::string> out;
  for (const auto& uri : uris) {
    GError* err = nullptr;
    gchar* host = nullptr;
    gchar* path = g_filename_from_uri(uri.c_str(), &host, &err);
    // A file on another machine has no local path.
    bool local = host == nullptr || g_strcmp0(host, "localhost") == 0;
    if (path != nullptr && local && path[0] == '/') out.emplace_back(path);
    g_free(path);
    g_free(host);
    if (err) g_error_free(err);
  }
  return out;
}

// ---- colour scheme ----

namespace {
constexpr char kPortalName[] = "org.freedesktop.portal.Desktop";
constexpr char kPortalPath[] = "/org/freedesktop/portal/desktop";
constexpr char kPortalSettings[] = "org.freedesktop.portal.Settings";
constexpr char kAppearance[] = "org.freedesktop.appearance";
constexpr char kGnomeInterface[] = "org.gnome.desktop.interface";

// The value inside any number of variant wrappers (the portal's old Read wraps twice).
GVariant* unwrap(GVariant* v) {
  // Starts with a reference of its own so that each round can drop the outer value uniformly. The
  // caller must unref the result.
  GVariant* cur = g_variant_ref(v);
  while (g_variant_is_of_type(cur, G_VARIANT_TYPE_VARIANT)) {
    GVariant* inner = g_variant_get_variant(cur);
    g_variant_unref(cur);
    cur = inner;
  }
  return cur;
}

std::optional<unsigned> portalValue(GVariant* v) {
  GVariant* u = unwrap(v);
  std::optional<unsigned> out;
  // The type is checked first because g_variant_get_uint32 requires a uint32; another type gives
  // no value instead.
  if (g_variant_is_of_type(u, G_VARIANT_TYPE_UINT32)) out = g_variant_get_uint32(u);
  g_variant_unref(u);
  return out;
}
}  // namespace

struct ColorScheme::Impl {
  GDBusConnection* bus = nullptr;
  // Zero means not subscribed; GLib's subscription ids are nonzero.
  guint subscription = 0;
  bool portal = false;  // the portal answered: it decides
  GSettings* gnome = nullptr;
};

std::optional<bool> ColorScheme::FromPortal(unsigned value) {
  if (value == 1) return true;
  if (value == 2) return false;
  return std::nullopt;
}

ColorScheme::ColorScheme() : impl_(new Impl) {
  impl_->bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (impl_->bus) {
    // Read is tried only if ReadOne fails or returns something other than a number. Each call
    // blocks for at most 1000 ms.
    for (const char* method : {"ReadOne", "Read"}) {
      GVariant* r = g_dbus_connection_call_sync(impl_->bus, kPortalName, kPortalPath, kPortalSettings, method,
                                                g_variant_new("(ss)", kAppearance, "color-scheme"), nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
      if (r == nullptr) continue;
      // The reply is a tuple, and its first child holds the value.
      GVariant* v = g_variant_get_child_value(r, 0);
      auto value = portalValue(v);
      g_variant_unref(v);
      g_variant_unref(r);
      if (value) {
        impl_->portal = true;
        // A portal answer of 0 still counts as an answer: it means light here, and GNOME's setting
        // is not consulted.
        dark_ = FromPortal(*value).value_or(false);
        break;
      }
    }
  }
  if (!impl_->portal) {
    GSettingsSchemaSource* src = g_settings_schema_source_get_default();
    // g_settings_new aborts the program when the schema is not installed, and reading an unknown
    // key does too, so both are looked up beforehand.
    GSettingsSchema* schema = src ? g_settings_schema_source_lookup(src, kGnomeInterface, TRUE) : nullptr;
    if (schema && g_settings_schema_has_key(schema, "color-scheme")) {
      impl_->gnome = g_settings_new(kGnomeInterface);
      gchar* s = g_settings_get_string(impl_->gnome, "color-scheme");
      dark_ = g_strcmp0(s, "prefer-dark") == 0;
      g_free(s);
    }
    if (schema) g_settings_schema_unref(schema);
  }
}

ColorScheme::~ColorScheme() {
  // Both handlers carry a bare pointer to this object, so they are detached before it goes away,
  // and before the bus and settings references are dropped.
  if (impl_->subscription) g_dbus_connection_signal_unsubscribe(impl_->bus, impl_->subscription);
  if (impl_->gnome) {
    g_signal_handlers_disconnect_by_data(impl_->gnome, this);
    g_object_unref(impl_->gnome);
  }
  if (impl_->bus) g_object_unref(impl_->bus);
  delete impl_;
}

void ColorScheme::set(bool dark) {
  if (dark == dark_) return;
  dark_ = dark;
  if (changed_) changed_(dark);
}

// The current value is not reported; read Dark() for that. Call this once: a second call would
// overwrite the subscription id the destructor needs.
void ColorScheme::Watch(std::function<void(bool)> changed) {
  changed_ = std::move(changed);
  if (impl_->portal) {
    impl_->subscription = g_dbus_connection_signal_subscribe(
        impl_->bus, kPortalName, kPortalSettings, "SettingChanged", kPortalPath, kAppearance,
        G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
           gpointer self) {
          const gchar* ns = nullptr;
          const gchar* key = nullptr;
          GVariant* v = nullptr;
          // The & in the format borrows both strings from params, so they are not freed; v is a
          // new reference and is released below.
          g_variant_get(params, "(&s&sv)", &ns, &key, &v);
          if (g_strcmp0(ns, kAppearance) == 0 && g_strcmp0(key, "color-scheme") == 0) {
            if (auto value = portalValue(v)) static_cast<ColorScheme*>(self)->set(FromPortal(*value).value_or(false));
          }
          g_variant_unref(v);
        },
        this, nullptr);
  } else if (impl_->gnome) {
    g_signal_connect(impl_->gnome, "changed::color-scheme",
                     G_CALLBACK(+[](GSettings* s, const gchar*, gpointer self) {
                       gchar* v = g_settings_get_string(s, "color-scheme");
                       static_cast<ColorScheme*>(self)->set(g_strcmp0(v, "prefer-dark") == 0);
                       g_free(v);
                     }),
                     this);
  }
}

// ---- file manager ----

bool RevealInFileManager(const std::string& path) {
  std::error_code ec;
  std::filesystem::path p(path);
  // Relative paths are refused too, since the file manager does not share this process's working
  // directory.
  if (!p.is_absolute() || !std::filesystem::exists(p, ec)) return false;
  bool folder = std::filesystem::is_directory(p, ec);
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  if (uri == nullptr) return false;
  bool shown = false;
  if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
    // The ^as format expects a null-terminated array.
    const gchar* uris[] = {uri, nullptr};
    // Blocks for up to 5000 ms. A null reply, for example because no file manager offers this
    // interface, leads to the fallback below.
    GVariant* r = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        folder ? "ShowFolders" : "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE,
        5000, nullptr, nullptr);
    if (r) {
      shown = true;
      g_variant_unref(r);
    }
    g_object_unref(bus);
  }
  if (!shown) {
    // For /home/a/b.txt this opens /home/a; a folder is opened itself.
    std::string dir = folder ? path : p.parent_path().string();
    gchar* dirURI = g_filename_to_uri(dir.c_str(), nullptr, nullptr);
    if (dirURI) shown = g_app_info_launch_default_for_uri(dirURI, nullptr, nullptr);
    g_free(dirURI);
  }
  g_free(uri);
  return shown;
}

}  // namespace qf::app
