/*
 * Keeps the 32-byte key as an item in the desktop keyring, reached by blocking D-Bus calls over a
 * private connection. Each lookup connects, opens a session, searches by fixed attributes, unlocks
 * if needed and reads the secret. When allowed to, it creates a missing item, from the key file if
 * that holds a key, then searches again so that racing processes agree. The reply types given to
 * call must match what the callers unpack.
 */
#include "platform/linux/secret_service.h"

#include <gio/gio.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "crypto/crypto.h"

namespace qf::platform {

namespace {

constexpr const char* kName = "org.freedesktop.secrets";
constexpr const char* kServicePath = "/org/freedesktop/secrets";
constexpr const char* kDefaultCollection = "/org/freedesktop/secrets/aliases/default";
constexpr const char* kService = "org.freedesktop.Secret.Service";
constexpr const char* kCollection = "org.freedesktop.Secret.Collection";
constexpr const char* kItem = "org.freedesktop.Secret.Item";
constexpr const char* kSession = "org.freedesktop.Secret.Session";
// Applies to each call, so a lookup making several may take longer in all.
constexpr int kTimeoutMs = 10000;
constexpr size_t kKeySize = 32;

// For owned references only; floating ones go straight into the call or container that consumes
// them.
struct Unref {
  void operator()(GDBusConnection* c) const { g_object_unref(c); }
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using Conn = std::unique_ptr<GDBusConnection, Unref>;
using Var = std::unique_ptr<GVariant, Unref>;

// Takes over err: the message is copied before the error is freed.
Error gerror(const char* what, GError* err) {
  Error e(std::string("protect: ") + what + ": " + (err != nullptr ? err->message : "unknown error"));
  if (err != nullptr) g_error_free(err);
  return e;
}

Result<Conn> connect(const std::string& address) {
  GError* err = nullptr;
  GDBusConnection* c = nullptr;
  if (address.empty()) {
    // A private connection: the shared one would tie us to whoever else uses it.
    gchar* addr = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    if (addr == nullptr) return std::unexpected(gerror("session bus", err));
    // The message bus flag makes GIO say Hello to the bus, without which the bus would not route
    // our calls.
    c = g_dbus_connection_new_for_address_sync(
        addr, GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                   G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    g_free(addr);
  } else {
    c = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
  }
  if (c == nullptr) return std::unexpected(gerror("session bus", err));
  return Conn(c);
}

// Calls a method; params is consumed (floating reference).
Result<Var> call(GDBusConnection* c, const char* dest, const char* path, const char* iface, const char* method,
                 GVariant* params, const char* replyType) {
  GError* err = nullptr;
  // GIO checks the reply against replyType and turns a mismatch into an error, so callers can
  // unpack without checking again. NO_AUTO_START keeps ordinary calls from launching the service;
  // only Available asks for that.
  GVariant* r = g_dbus_connection_call_sync(c, dest, path, iface, method, params, G_VARIANT_TYPE(replyType),
                                            G_DBUS_CALL_FLAGS_NO_AUTO_START, kTimeoutMs, nullptr, &err);
  if (r == nullptr) return std::unexpected(gerror(method, err));
  return Var(r);
}

// Used both to search and to create, so that an item made here is found again; changing a value
// would orphan existing keys. The result is floating and is consumed by the variant it is put
// into.
GVariant* attributes() {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a{ss}"));
  g_variant_builder_add(&b, "{ss}", "application", "Quillfen");
  g_variant_builder_add(&b, "{ss}", "purpose", "protect-key");
  return g_variant_builder_end(&b);
}

std::vector<std::string> paths(GVariant* ao) {
  std::vector<std::string> out;
  GVariantIter it;
  g_variant_iter_init(&it, ao);
  const gchar* p = nullptr;
  while (g_variant_iter_next(&it, "&o", &p)) out.push_back(p);
  // Sorted so that front() is the same item for each process, whatever order the service replies
  // in.
  std::sort(out.begin(), out.end());
  return out;
}

struct Found {
  std::vector<std::string> unlocked;
  std::vector<std::string> locked;
};

Result<Found> search(GDBusConnection* c) {
  auto r = call(c, kName, kServicePath, kService, "SearchItems", g_variant_new("(@a{ss})", attributes()), "(aoao)");
  if (!r) return std::unexpected(r.error());
  // The reply lists unlocked items first, then locked ones.
  Var u(g_variant_get_child_value(r->get(), 0));
  Var l(g_variant_get_child_value(r->get(), 1));
  return Found{paths(u.get()), paths(l.get())};
}

Result<Bytes> secretOf(GDBusConnection* c, const std::string& item, const std::string& session) {
  auto r = call(c, kName, item.c_str(), kItem, "GetSecret", g_variant_new("(o)", session.c_str()), "((oayays))");
  if (!r) return std::unexpected(r.error());
  Var secret(g_variant_get_child_value(r->get(), 0));
  // The secret is (session, parameters, value, content type), so index 2 is the key itself.
  Var value(g_variant_get_child_value(secret.get(), 2));
  gsize n = 0;
  // The pointer borrows from value, so the bytes are copied out before it goes.
  const auto* data = static_cast<const uint8_t*>(g_variant_get_fixed_array(value.get(), &n, 1));
  if (n != kKeySize) return Fail("protect: the key in the keyring is damaged");
  return Bytes(data, data + n);
}

GVariant* bytesVariant(ByteView b) {
  // An empty view may have a null data pointer, so a valid one is passed instead; with size 0
  // nothing is read from it.
  return g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, b.empty() ? "" : static_cast<const void*>(b.data()),
                                   b.size(), 1);
}

}  // namespace

namespace {

// Without a session bus GIO would try to autolaunch one; there is then no service.
bool sessionBus(const std::string& busAddress) {
  // A given address or the environment variable is taken at its word; otherwise the usual socket,
  // such as /run/user/1000/bus, has to exist.
  if (!busAddress.empty() || g_getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr) return true;
  const gchar* runtime = g_getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr) return false;
  std::string sock = std::string(runtime) + "/bus";
  return g_file_test(sock.c_str(), G_FILE_TEST_EXISTS);
}

bool hasOwner(GDBusConnection* c) {
  auto r = call(c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                g_variant_new("(s)", kName), "(b)");
  if (!r) return false;
  // A gboolean is int-sized, and g_variant_get writes that much; a C++ bool would be overrun.
  gboolean has = FALSE;
  g_variant_get(r->get(), "(b)", &has);
  return has != FALSE;
}

}  // namespace

// Only looks and never starts the service, unlike Available.
bool SecretServiceKeyStore::Running(const std::string& busAddress) {
  if (!sessionBus(busAddress)) return false;
  auto c = connect(busAddress);
  return c && hasOwner(c->get());
}

bool SecretServiceKeyStore::Available(const std::string& busAddress) {
  if (!sessionBus(busAddress)) return false;
  auto c = connect(busAddress);
  if (!c) return false;
  if (hasOwner(c->get())) return true;
  // The bus starts it when a service file names it; otherwise this fails at once.
  auto r = call(c->get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                "StartServiceByName", g_variant_new("(su)", kName, 0u), "(u)");
  // Asks again after the start, so true means that the name has an owner now.
  return r && hasOwner(c->get());
}

Result<Bytes> SecretServiceKeyStore::Key() { return find(true); }

Result<Bytes> SecretServiceKeyStore::Existing() { return find(false); }

Result<Bytes> SecretServiceKeyStore::find(bool make) {
  if (!sessionBus(bus_)) return Fail("protect: no session bus");
  auto conn = connect(bus_);
  if (!conn) return std::unexpected(conn.error());
  GDBusConnection* c = conn->get();

  // The "plain" algorithm passes secrets unencrypted over the bus, which is why secretOf can use
  // the value without decrypting it.
  auto opened = call(c, kName, kServicePath, kService, "OpenSession",
                     g_variant_new("(sv)", "plain", g_variant_new_string("")), "(vo)");
  if (!opened) return std::unexpected(opened.error());
  const gchar* sessionPath = nullptr;
  Var output;
  {
    GVariant* out = nullptr;
    // "v" gives a new reference, which output takes over, while "&o" borrows from the reply and is
    // copied below.
    g_variant_get(opened->get(), "(v&o)", &out, &sessionPath);
    output.reset(out);
  }
  std::string session = sessionPath;
  // Closes the session on every return from here on. Declared after conn, it is destroyed first,
  // while the connection is still open.
  struct Closer {
    GDBusConnection* c;
    std::string session;
    ~Closer() { (void)call(c, kName, session.c_str(), kSession, "Close", nullptr, "()"); }
  } closer{c, session};

  auto found = search(c);
  if (!found) return std::unexpected(found.error());
  // Unlocking is tried only when no matching item is readable already.
  if (found->unlocked.empty() && !found->locked.empty()) {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("ao"));
    for (const auto& p : found->locked) g_variant_builder_add(&b, "o", p.c_str());
    auto un = call(c, kName, kServicePath, kService, "Unlock", g_variant_new("(ao)", &b), "(aoo)");
    if (!un) return std::unexpected(un.error());
    // Index 0 lists what was unlocked without a prompt. The prompt path is not followed, so an
    // item that needs one leaves this list empty.
    Var done(g_variant_get_child_value(un->get(), 0));
    found->unlocked = paths(done.get());
    // Fails even when make is set: a key exists behind the lock, and a second one could not open
    // what it sealed.
    if (found->unlocked.empty()) return Fail("protect: the keyring is locked");
  }
  if (!found->unlocked.empty()) return secretOf(c, found->unlocked.front(), session);
  if (!make) return Fail("protect: the keyring holds no key of this program");

  Bytes key;
  bool fromFile = false;
  // The file's key is taken over when there is one, so that data sealed with it opens with the
  // keyring's key too.
  if (!keyFile_.empty()) {
    if (auto old = FileKeyStore(keyFile_).Existing()) {
      key = *old;
      fromFile = true;
    }
  }
  if (!fromFile) key = crypto::RandomBytes(kKeySize);
  GVariantBuilder props;
  g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&props, "{sv}", "org.freedesktop.Secret.Item.Label", g_variant_new_string("Quillfen"));
  g_variant_builder_add(&props, "{sv}", "org.freedesktop.Secret.Item.Attributes", attributes());
  // Same layout as in secretOf; a plain session needs no parameters, so that array is empty.
  GVariant* secret = g_variant_new("(o@ay@ays)", session.c_str(), bytesVariant({}), bytesVariant(key),
                                   "application/octet-stream");
  // FALSE means do not replace: an item another process has just made stays, and the search below
  // settles which one counts.
  auto made = call(c, kName, kDefaultCollection, kCollection, "CreateItem",
                   g_variant_new("(a{sv}@(oayays)b)", &props, secret, FALSE), "(oo)");
  if (!made) return std::unexpected(made.error());
  const gchar* item = nullptr;
  const gchar* prompt = nullptr;
  g_variant_get(made->get(), "(&o&o)", &item, &prompt);
  // "/" means no prompt is needed; with any other path the item does not exist yet.
  if (std::string_view(prompt) != "/") return Fail("protect: the keyring asks for a prompt");

  // Two processes may have made an item at once: all settle on the first by path.
  auto again = search(c);
  if (!again) return std::unexpected(again.error());
  Result<Bytes> chosen = key;
  // If we made ".../9" and another process ".../10", both take ".../10", which sorts first as
  // text. The key may then differ from ours, and in that case the key file is kept, since its key
  // may still be needed to open older data.
  if (!again->unlocked.empty() && again->unlocked.front() != item) chosen = secretOf(c, again->unlocked.front(), session);
  // The key is in the keyring now; the file copy is no longer needed.
  if (fromFile && chosen && *chosen == key) ::unlink(keyFile_.c_str());
  return chosen;
}

}  // namespace qf::platform
