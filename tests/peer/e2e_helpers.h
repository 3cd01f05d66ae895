// A real host and receiver over the real service (TLS on loopback) and the real engine.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "crypto/crypto.h"
#include "peer/errors.h"
#include "peer/host.h"
#include "peer/receive.h"
#include "rendezvous/rdv_testing.h"
#include "wire/keys.h"
#include "zipstream/extractor.h"

namespace qf::peer::testing {

using namespace std::chrono_literals;

// Collects events from any thread.
struct EventLog {
  std::mutex mu;
  std::vector<Event> events;
  EventFunc fn() {
    return [this](const Event& e) {
      std::lock_guard lock(mu);
      events.push_back(e);
    };
  }
  // Returns copies, so a caller can index and keep them without the lock while other threads go on
  // adding events.
  std::vector<Event> of(EventKind k) {
    std::lock_guard lock(mu);
    std::vector<Event> out;
    for (const auto& e : events)
      if (e.Kind == k) out.push_back(e);
    return out;
  }
  // n counts the events of this kind since the log began, not since the call. To wait for a
  // further one, pass the number seen before plus one.
  bool waitFor(EventKind k, size_t n = 1, Duration timeout = 60s) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      if (of(k).size() >= n) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
};

// An output in memory; Write may be held back by a gate.
struct MemOutput : Output {
  // Shared, because the session owns the output and may destroy it before the test looks at the
  // bytes and the close count.
  std::shared_ptr<Bytes> data = std::make_shared<Bytes>();
  std::shared_ptr<std::atomic<int>> closes = std::make_shared<std::atomic<int>>(0);
  std::function<void()> beforeWrite;
  Status Write(ByteView d) override {
    // Runs before the bytes are stored, so a gate that blocks here holds up the receiver with this
    // chunk not yet in data.
    if (beforeWrite) beforeWrite();
    data->insert(data->end(), d.begin(), d.end());
    return {};
  }
  Status Close() override {
    ++*closes;
    return {};
  }
};

// A gate that threads wait at until it opens.
struct Latch {
  std::mutex mu;
  std::condition_variable cv;
  bool isOpen = false;
  void wait() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return isOpen; });
  }
  void open() {
    std::lock_guard lock(mu);
    // Never reset, so a thread that comes to wait after the opening passes straight through.
    isOpen = true;
    cv.notify_all();
  }
};

inline Bytes randomBytes(size_t n) { return crypto::RandomBytes(n); }

inline std::filesystem::path writeTemp(const std::string& name, const Bytes& data) {
  // The process id keeps test runs side by side out of each other's files; the same name within
  // one run is overwritten.
  auto dir = std::filesystem::temp_directory_path() / ("qf-peer-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto p = dir / name;
  std::ofstream f(p, std::ios::binary);
  f.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
  return p;
}

struct Env : ::testing::Environment {
  // Shared by all tests of the process, so a test that stops the server must start it again before
  // it ends.
  static inline rendezvous::testing::TestServer* server = nullptr;
  void SetUp() override {
    ::setenv("QUILLFEN_ICE_LOOPBACK", "1", 1);
    auto s = rendezvous::testing::TestServer::Start();
    ASSERT_TRUE(s) << s.error().Text();
    server = s->release();
  }
  void TearDown() override {
    delete server;
    server = nullptr;
  }
};

// A host running on its own thread.
struct RunningHost {
  std::shared_ptr<Host> host;
  EventLog log;
  Context ctx = Context::Background();
  CancelFunc cancel;
  std::thread thread;
  std::optional<Status> result;
  std::mutex mu;

  // Joins the thread before any member goes away: Run's result and its lock are declared after the
  // thread and would otherwise be destroyed first.
  ~RunningHost() { stop(); }
  void start() {
    auto [c, k] = Context::WithCancel(Context::Background());
    ctx = c;
    cancel = k;
    thread = std::thread([this] {
      auto st = host->Run(ctx);
      std::lock_guard lock(mu);
      result = st;
    });
  }
  // May be called again: a second cancel follows the first, and a thread already joined is
  // skipped.
  void stop() {
    if (cancel) cancel(std::nullopt);
    if (thread.joinable()) thread.join();
  }
  bool waitEnded(Duration timeout = 30s) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      {
        std::lock_guard lock(mu);
        if (result) return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
};

inline HostOptions baseHostOptions(const wire::Share& share) {
  HostOptions o;
  o.Rendezvous = Env::server->Base();
  o.Share = share;
  // Stays in use only if no fresh key can be made.
  o.RegKey = Bytes(32, 7);
  auto k = wire::NewRegKey();
  if (k) o.RegKey.assign(k->begin(), k->end());
  return o;
}

inline std::unique_ptr<RunningHost> startHost(HostOptions o) {
  auto rh = std::make_unique<RunningHost>();
  o.OnEvent = rh->log.fn();
  auto h = NewHost(std::move(o));
  EXPECT_TRUE(h) << h.error().Text();
  if (!h) return nullptr;
  rh->host = *h;
  rh->start();
  // Receivers can look up the share only once the service knows it, so tests get the host after
  // its first registration.
  EXPECT_TRUE(rh->log.waitFor(EventKind::Registered));
  return rh;
}

inline ReceiveOptions baseReceiveOptions(const wire::Share& share) {
  ReceiveOptions o;
  o.Share = share;
  o.Rendezvous = Env::server->Base();
  return o;
}

}  // namespace qf::peer::testing
