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
  // Starts dbus-daemon in dir; Address() is empty when that failed.
  explicit FakeSecretService(const std::filesystem::path& dir);
  ~FakeSecretService();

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
  void run();

  pid_t daemon_ = -1;
  std::string address_;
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
