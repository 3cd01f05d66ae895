/*
 * Runs a private dbus-daemon as a child process, or joins a bus that runs already, and answers
 * Secret Service calls from a GLib main loop on its own thread. Start brings up that thread, which
 * connects, registers the objects and asks for the bus name. GDBus then passes calls through
 * onCall to handle, which works on items_ under mu_, the lock shared with the test's thread. With
 * a state file, created items are also written out, and the next process reads them in its
 * constructor.
 */
#include "platform/fake_secret_service.h"

#include <gio/gio.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <future>

namespace qf::platform::testing {

namespace {

// GDBus checks arguments and replies against these signatures, so handle unpacks its parameters
// without testing types. A change here needs the matching format string changed there.
constexpr const char* kXml = R"xml(<node>
 <interface name="org.freedesktop.Secret.Service">
  <method name="OpenSession"><arg direction="in" type="s"/><arg direction="in" type="v"/>
   <arg direction="out" type="v"/><arg direction="out" type="o"/></method>
  <method name="SearchItems"><arg direction="in" type="a{ss}"/>
   <arg direction="out" type="ao"/><arg direction="out" type="ao"/></method>
  <method name="Unlock"><arg direction="in" type="ao"/><arg direction="out" type="ao"/><arg direction="out" type="o"/></method>
 </interface>
 <interface name="org.freedesktop.Secret.Collection">
  <method name="CreateItem"><arg direction="in" type="a{sv}"/><arg direction="in" type="(oayays)"/>
   <arg direction="in" type="b"/><arg direction="out" type="o"/><arg direction="out" type="o"/></method>
 </interface>
 <interface name="org.freedesktop.Secret.Item">
  <method name="GetSecret"><arg direction="in" type="o"/><arg direction="out" type="(oayays)"/></method>
 </interface>
 <interface name="org.freedesktop.Secret.Session">
  <method name="Close"/>
 </interface>
</node>)xml";

GDBusNodeInfo* nodeInfo() {
  static GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kXml, nullptr);
  return info;
}

void onCall(GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar* method, GVariant* params,
            GDBusMethodInvocation* inv, gpointer self) {
  static_cast<FakeSecretService*>(self)->handle(path, method, params, inv);
}

const GDBusInterfaceVTable kVTable = {onCall, nullptr, nullptr, {}};

// GDBus delivers an object's calls in the thread-default main context of the thread that registers
// it. Start's thread and handle are the callers, so calls stay on the service's thread.
void registerObject(GDBusConnection* c, const std::string& path, const char* iface, FakeSecretService* self) {
  g_dbus_connection_register_object(c, path.c_str(), g_dbus_node_info_lookup_interface(nodeInfo(), iface),
                                    &kVTable, self, nullptr, nullptr);
}

// Returns a floating reference, which the @ao in a caller's format string takes over. An empty
// list still gives a valid, typed value.
GVariant* pathArray(const std::vector<std::string>& paths) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("ao"));
  for (const auto& p : paths) g_variant_builder_add(&b, "o", p.c_str());
  return g_variant_builder_end(&b);
}

}  // namespace

// daemon_ stays -1 here, so the destructor does not stop a bus that this object did not start.
FakeSecretService::FakeSecretService(OnBus bus) : address_(std::move(bus.address)), state_(std::move(bus.state)) {
  items_ = Saved(state_);
}

// Reads one item per line: path, secret in hex, 0 or 1 for locked, then key=value words. The line
// "/a 6869 0 app=x" gives the bytes 0x68 0x69, unlocked, with one attribute. A file that cannot be
// opened gives an empty list.
std::vector<FakeItem> FakeSecretService::Saved(const std::filesystem::path& state) {
  std::vector<FakeItem> out;
  std::ifstream in(state);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    FakeItem it;
    std::string hex, word;
    int locked = 0;
    if (!(words >> it.path >> hex >> locked)) continue;
    it.locked = locked != 0;
    // Two digits make one byte and an odd last digit is dropped: "0aff1" gives 10 and 255.
    for (size_t i = 0; i + 1 < hex.size(); i += 2) it.secret.push_back(uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
    while (words >> word) {
      if (auto eq = word.find('='); eq != std::string::npos) it.attrs[word.substr(0, eq)] = word.substr(eq + 1);
    }
    out.push_back(std::move(it));
  }
  return out;
}

// Under mu_.
void FakeSecretService::save() {
  // When this object started the daemon itself there is no state file, and items live in memory
  // alone.
  if (state_.empty()) return;
  std::ofstream out(state_, std::ios::trunc);
  for (const auto& it : items_) {
    out << it.path << ' ';
    for (uint8_t b : it.secret) out << "0123456789abcdef"[b >> 4] << "0123456789abcdef"[b & 15];
    out << ' ' << (it.locked ? 1 : 0);
    for (const auto& [k, v] : it.attrs) out << ' ' << k << '=' << v;
    out << '\n';
  }
}

// The thread ends when its loop quits, which the connection's closed signal brings about.
void FakeSecretService::Wait() {
  if (thread_.joinable()) thread_.join();
}

// Writes a bus configuration into dir, runs dbus-daemon on it and reads back the address it
// prints. dir must exist unless activate is set, because only that branch creates folders.
FakeSecretService::FakeSecretService(const std::filesystem::path& dir, const std::string& activate) {
  std::filesystem::path conf = dir / "bus.conf";
  std::string services;
  if (!activate.empty()) {
    std::filesystem::create_directories(dir / "services");
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // daemon starts; the configuration below relies on the same.
    std::ofstream(dir / "services/org.freedesktop.secrets.service")
        << "[D-BUS Service]\nName=org.freedesktop.secrets\nExec=" << activate << "\n";
    services = "<servicedir>" + (dir / "services").string() + "</servicedir>";
  }
  std::ofstream(conf) << "<busconfig><type>session</type><listen>unix:dir=" << dir.string()
                      << "</listen>" << services << "<auth>EXTERNAL</auth><policy context=\"default\">"
                         "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                         "<allow own=\"*\"/></policy></busconfig>";
  int fds[2];
  if (::pipe(fds) != 0) return;
  std::string exe;
  for (const char* d : {"/usr/bin/", "/bin/", "/usr/local/bin/"}) {
    if (::access((std::string(d) + "dbus-daemon").c_str(), X_OK) == 0) {
      exe = std::string(d) + "dbus-daemon";
      break;
    }
  }
  std::string confArg = "--config-file=" + conf.string();
  std::vector<std::string> args = {"dbus-daemon", confArg, "--nofork", "--print-address=1"};
  std::vector<char*> argv;
  // These pointers lead into the strings of args, which must stay unchanged until the exec.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t parent = ::getpid();
  daemon_ = exe.empty() ? -1 : ::fork();
  if (daemon_ == 0) {
    // The bus (and the services it started, which end with it) never outlives the test.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent died before prctl took effect, no signal would come; a changed parent pid
    // shows that case.
    if (::getppid() != parent) ::_exit(1);
    ::dup2(fds[1], 1);
    ::close(fds[0]);
    ::close(fds[1]);
    ::execv(exe.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  if (daemon_ < 0) {
    daemon_ = -1;
    ::close(fds[0]);
    return;
  }
  // Reads up to the first newline. The write end had to be closed in this process first: if the
  // daemon exits without printing, read then returns 0 and the address stays empty instead of
  // blocking.
  std::string line;
  char c;
  while (::read(fds[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(fds[0]);
  address_ = line;
}

FakeSecretService::~FakeSecretService() {
  // After Wait the thread is joined and has released its loop, so the joinable test keeps quit
  // from touching it.
  if (loop_ != nullptr && thread_.joinable()) {
    g_main_loop_quit(loop_);
    thread_.join();
  }
  // The test matters because kill with -1 would signal whatever processes this user may signal.
  if (daemon_ > 0) {
    ::kill(daemon_, SIGTERM);
    ::waitpid(daemon_, nullptr, 0);
  }
}

bool FakeSecretService::Start() {
  std::promise<bool> ready;
  auto done = ready.get_future();
  thread_ = std::thread([this, &ready] {
    ctx_ = g_main_context_new();
    // Must come before connecting and registering, since GDBus delivers the closed signal and the
    // object calls in the context that is current then.
    g_main_context_push_thread_default(ctx_);
    GError* err = nullptr;
    conn_ = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    if (conn_ == nullptr) {
      g_clear_error(&err);
      ready.set_value(false);
      g_main_context_pop_thread_default(ctx_);
      g_main_context_unref(ctx_);
      return;
    }
    registerObject(conn_, "/org/freedesktop/secrets", "org.freedesktop.Secret.Service", this);
    registerObject(conn_, "/org/freedesktop/secrets/aliases/default", "org.freedesktop.Secret.Collection", this);
    {
      std::lock_guard lock(mu_);
      // Items present now get their object here; CreateItem registers its own.
      for (const auto& it : items_) registerObject(conn_, it.path, "org.freedesktop.Secret.Item", this);
    }
    GVariant* r = g_dbus_connection_call_sync(conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "RequestName",
                                              g_variant_new("(su)", "org.freedesktop.secrets", 0u), nullptr,
                                              G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
    if (r != nullptr) g_variant_unref(r);
    g_clear_error(&err);
    loop_ = g_main_loop_new(ctx_, FALSE);
    // The bus going away ends the service.
    g_dbus_connection_set_exit_on_close(conn_, FALSE);
    g_signal_connect_swapped(conn_, "closed", G_CALLBACK(g_main_loop_quit), loop_);
    ready.set_value(r != nullptr);
    g_main_loop_run(loop_);
    g_object_unref(conn_);
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(ctx_);
    g_main_context_unref(ctx_);
  });
  ok_ = done.get();
  if (!ok_) {
    thread_.join();
  }
  return ok_;
}

std::vector<FakeItem> FakeSecretService::Items() {
  std::lock_guard lock(mu_);
  return items_;
}

// Call it before Start, which registers the item's object; this method adds to the list alone.
void FakeSecretService::AddItem(FakeItem item) {
  std::lock_guard lock(mu_);
  items_.push_back(std::move(item));
}

void FakeSecretService::NeedPrompt(bool v) {
  std::lock_guard lock(mu_);
  needPrompt_ = v;
}

// Holds mu_ throughout, as save requires, and answers inv once on whichever path is taken.
void FakeSecretService::handle(const std::string& path, const std::string& method, void* p, void* i) {
  auto* params = static_cast<GVariant*>(p);
  auto* inv = static_cast<GDBusMethodInvocation*>(i);
  std::lock_guard lock(mu_);
  if (method == "OpenSession") {
    std::string session = "/org/freedesktop/secrets/session/s" + std::to_string(++sessions_);
    registerObject(conn_, session, "org.freedesktop.Secret.Session", this);
    g_dbus_method_invocation_return_value(inv, g_variant_new("(vo)", g_variant_new_string(""), session.c_str()));
  } else if (method == "SearchItems") {
    // An item matches when it has all wanted pairs; an empty request matches every item. Wanting
    // a=1 finds an item with a=1 b=2, but not one with a=2.
    std::map<std::string, std::string> want;
    GVariantIter* it = nullptr;
    g_variant_get(params, "(a{ss})", &it);
    const gchar* k = nullptr;
    const gchar* v = nullptr;
    while (g_variant_iter_next(it, "{&s&s}", &k, &v)) want[k] = v;
    g_variant_iter_free(it);
    std::vector<std::string> unlocked, locked;
    for (const auto& item : items_) {
      bool match = true;
      for (const auto& [wk, wv] : want) match = match && item.attrs.contains(wk) && item.attrs.at(wk) == wv;
      if (match) (item.locked ? locked : unlocked).push_back(item.path);
    }
    g_dbus_method_invocation_return_value(inv, g_variant_new("(@ao@ao)", pathArray(unlocked), pathArray(locked)));
  } else if (method == "Unlock") {
    // Reports nothing unlocked and names a prompt path where no object is registered; the items
    // stay locked.
    if (needPrompt_) {
      g_dbus_method_invocation_return_value(
          inv, g_variant_new("(@aoo)", pathArray({}), "/org/freedesktop/secrets/prompt/p1"));
      return;
    }
    std::vector<std::string> done;
    GVariantIter* it = nullptr;
    g_variant_get(params, "(ao)", &it);
    const gchar* o = nullptr;
    while (g_variant_iter_next(it, "&o", &o)) {
      for (auto& item : items_) {
        if (item.path == o) {
          item.locked = false;
          done.push_back(o);
        }
      }
    }
    g_variant_iter_free(it);
    g_dbus_method_invocation_return_value(inv, g_variant_new("(@aoo)", pathArray(done), "/"));
  } else if (method == "CreateItem") {
    FakeItem item;
    // Numbered by the list's size, which never shrinks: with two items present the new one ends in
    // /3.
    item.path = "/org/freedesktop/secrets/collection/login/" + std::to_string(items_.size() + 1);
    GVariant* props = g_variant_get_child_value(params, 0);
    GVariant* attrs = g_variant_lookup_value(props, "org.freedesktop.Secret.Item.Attributes", G_VARIANT_TYPE("a{ss}"));
    if (attrs != nullptr) {
      GVariantIter it;
      g_variant_iter_init(&it, attrs);
      const gchar* k = nullptr;
      const gchar* v = nullptr;
      while (g_variant_iter_next(&it, "{&s&s}", &k, &v)) item.attrs[k] = v;
      g_variant_unref(attrs);
    }
    g_variant_unref(props);
    GVariant* secret = g_variant_get_child_value(params, 1);
    GVariant* value = g_variant_get_child_value(secret, 2);
    gsize n = 0;
    const auto* data = static_cast<const uint8_t*>(g_variant_get_fixed_array(value, &n, 1));
    // Copied before value is released, since data points into it.
    item.secret.assign(data, data + n);
    g_variant_unref(value);
    g_variant_unref(secret);
    registerObject(conn_, item.path, "org.freedesktop.Secret.Item", this);
    items_.push_back(item);
    save();
    g_dbus_method_invocation_return_value(inv, g_variant_new("(oo)", item.path.c_str(), "/"));
  } else if (method == "GetSecret") {
    const gchar* session = nullptr;
    // The caller's session path goes back unchanged in the reply; the item is found by the object
    // path that was called.
    g_variant_get(params, "(&o)", &session);
    for (const auto& item : items_) {
      if (item.path != path) continue;
      if (item.locked) {
        g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.Secret.Error.IsLocked", "locked");
        return;
      }
      GVariant* empty = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1);
      GVariant* value = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, item.secret.data(), item.secret.size(), 1);
      g_dbus_method_invocation_return_value(
          inv, g_variant_new("((o@ay@ays))", session, empty, value, "application/octet-stream"));
      return;
    }
    g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.Secret.Error.NoSuchObject", "no item");
  } else if (method == "Close") {
    g_dbus_method_invocation_return_value(inv, nullptr);
  } else {
    // GDBus itself refuses methods missing from kXml, so this is reached only by one declared
    // there without a branch here.
    g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.UnknownMethod", method.c_str());
  }
}

}  // namespace qf::platform::testing
