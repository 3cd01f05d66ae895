// A private D-Bus daemon with a small Secret Service on it, for tests.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/bytes.h"

typedef struct _GMainLoop GMainLoop;
typedef struct _GMainContext GMainContext;
typedef struct _GDBusConnection GDBusConnection;

namespace qf::platform::testing {

struct FakeItem {
  std::string path;
  std::map<std::string, std::string> attrs;
  Bytes secret;
  bool locked = false;
};

class FakeSecretService {
 public:
  // Starts dbus-daemon in dir; Address() is empty when that failed. With activate set, the bus
  // starts that command line when a client asks for the Secret Service (D-Bus activation).
  explicit FakeSecretService(const std::filesystem::path& dir, const std::string& activate = {});
  // A service for a bus that runs already (the activated process): items are read from and
  // written to state, as a keyring keeps them across its runs.
  struct OnBus {
    std::string address;
    std::filesystem::path state;
  };
  explicit FakeSecretService(OnBus bus);
  ~FakeSecretService();

  // Waits until the bus connection is gone (the bus ended).
  void Wait();
  // Items as the activated process saved them.
  static std::vector<FakeItem> Saved(const std::filesystem::path& state);

  const std::string& Address() const { return address_; }
  // Puts the service on the bus (owns org.freedesktop.secrets).
  bool Start();

  std::vector<FakeItem> Items();
  void AddItem(FakeItem item);
  // Unlocking then needs a prompt, which the program cannot show.
  void NeedPrompt(bool v);

  // Called on the service's thread.
  void handle(const std::string& path, const std::string& method, void* params, void* invocation);

 private:
  void save();

  pid_t daemon_ = -1;
  std::string address_;
  std::filesystem::path state_;
  std::thread thread_;
  GMainContext* ctx_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* conn_ = nullptr;
  std::mutex mu_;
  std::vector<FakeItem> items_;
  bool needPrompt_ = false;
  int sessions_ = 0;
  bool started_ = false;
  bool ok_ = false;
};

}  // namespace qf::platform::testing
