// Scripted stand-ins for the core's tests: a host the test drives, a receiver whose views the
// test publishes, a protector with a key in memory, and a log of what the core emitted.
#pragma once

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <unistd.h>

#include "base/clock.h"
#include "desktop/core.h"
#include "desktop/link.h"
#include "keep/record.h"
#include "peer/errors.h"
#include "platform/linux/key_protector.h"
#include "wire/keys.h"

namespace qf::desktop::testing {

using namespace std::chrono_literals;
namespace json = boost::json;

// Lets a test play the parts around a Core. The factories in Hosts and Receivers hand the core a
// fake and keep a shared_ptr to it, so the test drives the very object the core uses. A host's Run
// and a receiver's loop block on condition variables until the test ends them or the core cancels
// or stops them, and what the core reports comes back through EmitLog. Waiting that is not tied to
// one fake goes through waitUntil, which polls every 2 ms.
template <typename F>
bool waitUntil(F f, std::chrono::milliseconds limit = 5s) {
  // Real time, even in tests whose core runs on a fake clock, so moving that clock neither
  // shortens nor extends a wait.
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (f()) return true;
    std::this_thread::sleep_for(2ms);
  }
  // One last look after the deadline, so a condition that came true during the final sleep still
  // counts.
  return f();
}

// What the core emitted, in order.
struct EmitLog {
  struct Entry {
    std::string name;
    json::value v;
    // Time by the log's clock, or a default TimePoint when none is set.
    TimePoint at;
  };
  Clock* clock = nullptr;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Entry> all;
  std::function<void(const std::string&)> also;  // runs inside the emission

  EmitFunc fn() {
    // The function captures this, so the log must outlive the core that was given it.
    return [this](const std::string& name, json::value v) {
      {
        std::lock_guard lock(mu);
        all.push_back({name, std::move(v), clock ? clock->Now() : TimePoint{}});
      }
      cv.notify_all();
      // Called after mu is released, so the callback may use the log itself; under the lock that
      // would deadlock.
      if (also) also(name);
    };
  }
  std::vector<Entry> of(const std::string& name) {
    std::lock_guard lock(mu);
    std::vector<Entry> out;
    for (const auto& e : all)
      if (e.name == name) out.push_back(e);
    return out;
  }
  size_t count(const std::string& name) { return of(name).size(); }
  std::optional<json::value> last(const std::string& name) {
    auto v = of(name);
    if (v.empty()) return std::nullopt;
    return v.back().v;
  }
  // Waits for an emission of name whose "state" (or the whole value) satisfies pred.
  bool waitFor(const std::string& name, std::function<bool(const json::value&)> pred, std::chrono::milliseconds limit = 5s) {
    // Searches from the first emission each time, so one made before the call also satisfies it.
    // of() returns copies, so pred runs without the lock.
    return waitUntil([&] {
      for (const auto& e : of(name))
        if (pred(e.v)) return true;
      return false;
    }, limit);
  }
  void clear() {
    std::lock_guard lock(mu);
    all.clear();
  }
  // Where the next emission will go; with next(), waits only on what comes after it.
  size_t mark() {
    std::lock_guard lock(mu);
    return all.size();
  }
  // The first emission of name from index `from` on that pred accepts, or the first that
  // `stop` accepts (a state that ends the road early), waiting up to limit for it.
  std::optional<json::value> next(const std::string& name, std::function<bool(const json::value&)> pred,
                                  size_t from = 0, std::chrono::milliseconds limit = 60s,
                                  std::function<bool(const json::value&)> stop = {}) {
    // Unlike in waitFor, pred and stop run with mu held here and must not call the log's own
    // methods.
    std::unique_lock lock(mu);
    std::optional<json::value> found;
    cv.wait_for(lock, limit, [&] {
      for (size_t i = from; i < all.size(); ++i) {
        if (all[i].name != name) continue;
        if (pred(all[i].v) || (stop && stop(all[i].v))) {
          found = all[i].v;
          return true;
        }
      }
      // Entries already rejected are not tested again: after three, from is 3 and the next wake
      // starts at the fourth. clear() must not run during the wait, or new entries would land
      // below from and be skipped.
      from = all.size();
      return false;
    });
    // Empty after a timeout. A value does not say whether pred or stop accepted it, so the caller
    // has to look at the state inside.
    return found;
  }
};

// A missing key or a value that is not a string gives "", but v itself must be an object, as
// as_object throws otherwise.
inline std::string str(const json::value& v, const char* key) {
  const auto* p = v.as_object().if_contains(key);
  return p && p->is_string() ? std::string(p->get_string()) : std::string();
}

// A host whose run the test ends; events go through the options' callbacks.
struct FakeHost : ShareHost {
  peer::HostOptions opts;
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Status> finish;
  // Keeps Run going after its token ends, until end() is called, to imitate a host that is slow to
  // wind down.
  bool ignoreCancel = false;
  bool running = false;
  bool ran = false;
  bool paused = false;
  int completed = 0;
  // Runs on the host's thread when its token ends, before Run returns.
  std::function<void()> onCancel;

  Status Run(const Context& ctx) override {
    DoneGuard g(ctx, [this] {
      { std::lock_guard l(mu); }
      // Taking and dropping mu first means Run is either before its check or already waiting.
      // Without it, the token could end between the check and the sleep, and this wakeup would be
      // lost.
      cv.notify_all();
    });
    std::unique_lock lock(mu);
    running = ran = true;
    cv.notify_all();
    cv.wait(lock, [&] { return finish.has_value() || (ctx.Done() && !ignoreCancel); });
    running = false;
    // A result set by the test wins over a cancelled token, and onCancel is then not called.
    if (finish) return *finish;
    // Released so that onCancel can call methods of this host that take mu.
    lock.unlock();
    if (onCancel) onCancel();
    return Fail(*ctx.Err());
  }
  // The result tells whether the call changed something: a second Pause in a row returns false.
  bool Pause() override {
    std::lock_guard l(mu);
    if (paused) return false;
    paused = true;
    return true;
  }
  bool Resume() override {
    std::lock_guard l(mu);
    if (!paused) return false;
    paused = false;
    return true;
  }
  int Completed() const override { return completed; }
  std::string Link() const override {
    return opts.Share.Link(opts.Rendezvous ? opts.Rendezvous->host : "rdv.example");
  }
  peer::FileMeta Meta() const override {
    if (opts.Files.empty()) return opts.Meta;
    peer::FileMeta m = opts.Meta;
    m.Name = "files.zip";
    m.Size = 0;
    // Files of 5 and 300 bytes give a Size of 305, the sum of the contents with nothing added for
    // the archive.
    for (const auto& f : opts.Files) m.Size += f.Size;
    return m;
  }
  bool SeveralFiles() const override { return !opts.Files.empty(); }

  void end(Status st) {
    std::lock_guard l(mu);
    // May come before Run: the result is kept, and Run then returns at once.
    finish = std::move(st);
    cv.notify_all();
  }
  bool waitRunning() {
    std::unique_lock l(mu);
    // Tests running, which is false again after Run returns, so a host that has already finished
    // makes this time out after 5 seconds.
    return cv.wait_for(l, 5s, [&] { return running; });
  }
  // Runs the core's handler on the caller's thread, so its effects can be checked as soon as this
  // returns.
  void event(peer::Event ev) { opts.OnEvent(ev); }
};

struct Hosts {
  std::mutex mu;
  std::vector<std::shared_ptr<FakeHost>> made;
  std::optional<Error> fail;
  std::function<void()> beforeMake;  // may block to hold a share in "creating"

  HostFactory factory() {
    return [this](peer::HostOptions o) -> Result<std::shared_ptr<ShareHost>> {
      // Called before mu is taken, so a callback that blocks does not lock the test out of wait().
      if (beforeMake) beforeMake();
      std::lock_guard l(mu);
      if (fail) return std::unexpected(*fail);
      auto h = std::make_shared<FakeHost>();
      h->opts = std::move(o);
      made.push_back(h);
      return std::shared_ptr<ShareHost>(h);
    };
  }
  // n counts from 1. The host exists on return but may not be running yet; after 5 seconds without
  // it the result is null.
  std::shared_ptr<FakeHost> wait(size_t n = 1) {
    if (!waitUntil([&] {
          std::lock_guard l(mu);
          return made.size() >= n;
        }))
      return nullptr;
    std::lock_guard l(mu);
    return made[n - 1];
  }
};

// A receiver whose views the test publishes. Its loop is a real thread, so a receiver that is
// never waited for is a thread never joined.
struct FakeReceiver : Receiver {
  std::string hex, link;
  Hooks hooks;
  mutable std::mutex mu;
  std::condition_variable cv;
  RecvView last;
  bool record = false;  // a kept-download record exists
  bool started = false, want = false, restore = false;
  // The keep value of the first Stop; having any value is what lets the loop end.
  std::optional<bool> stoppedKeep;
  std::vector<bool> stops;  // every Stop, in order
  std::atomic<bool> ended{false};
  std::atomic<bool> waited{false};
  std::vector<std::string> cmds;
  std::thread loop;

  ~FakeReceiver() override {
    // Nobody waited: the test sees the thread alive.
    if (loop.joinable()) {
      ADD_FAILURE() << "a receiver was never waited for";
      // The loop ends only after a Stop, so joining without one could hang the test.
      Stop(false);
      loop.join();
    }
  }
  const std::string& HexID() const override { return hex; }
  const std::string& Link() const override { return link; }
  void Start(bool w, bool r) override {
    {
      std::lock_guard l(mu);
      started = true;
      want = w;
      restore = r;
    }
    loop = std::thread([this] {
      std::unique_lock l(mu);
      cv.wait(l, [&] { return stoppedKeep.has_value(); });
      // The hook runs unlocked so that it can call Last() and the other methods that take mu. It
      // runs on the loop's own thread, so it must not call Wait(), which would join itself.
      l.unlock();
      // Set before the hook, so Ended() is already true when the core hears of the end.
      ended = true;
      if (hooks.ended) hooks.ended(*this);
    });
  }
  void cmd(const char* c) {
    std::lock_guard l(mu);
    cmds.push_back(c);
  }
  void Download() override { cmd("download"); }
  void SubmitPassword(std::string) override { cmd("password"); }
  void Pause() override { cmd("pause"); }
  void Continue() override { cmd("continue"); }
  void StartOver() override { cmd("startover"); }
  void CheckNow() override { cmd("check"); }
  void TryAgain() override { cmd("tryagain"); }
  void Stop(bool keep) override {
    std::lock_guard l(mu);
    stops.push_back(keep);
    // The first call decides: Stop(true) and then Stop(false) leaves true here, while stops holds
    // both.
    if (!stoppedKeep) stoppedKeep = keep;
    cv.notify_all();
  }
  void Wait() override {
    waited = true;
    // A receiver that was never started has no thread, and a second Wait after the join returns at
    // once.
    if (loop.joinable()) loop.join();
  }
  bool Ended() const override { return ended; }
  RecvView Last() const override {
    std::lock_guard l(mu);
    return last;
  }
  bool Active() const override {
    std::lock_guard l(mu);
    const std::string& s = last.state;
    if (s == "receiving" || s == "paused") return true;
    if (s.empty() || s == "done" || s == "failed") return false;
    // In any other state the receiver counts as active only if its last view says it is kept.
    return last.kept;
  }
  bool KeptOnClose() const override {
    std::lock_guard l(mu);
    // The threshold is inclusive: with a record, 65536 bytes are kept and 65535 are not.
    return record && last.bytes >= 65536;
  }
  bool KeptOnStop() const override {
    std::lock_guard l(mu);
    // A paused receiver is kept on a stop even without a record or any bytes, which does not hold
    // on close.
    return (record && last.bytes >= 65536) || last.state == "paused";
  }
  void publish(RecvView v, bool withRecord = false) {
    {
      std::lock_guard l(mu);
      // Stored before the hook runs, so a handler that calls Last() sees the view it is being told
      // about.
      last = v;
      record = withRecord;
    }
    if (hooks.publish) hooks.publish(*this, v);
  }
};

struct Receivers {
  std::mutex mu;
  std::vector<std::shared_ptr<FakeReceiver>> made;
  ReceiverFactory factory() {
    return [this](ReceiverConfig, Receiver::Hooks hooks, std::string_view text) -> Result<std::shared_ptr<Receiver>> {
      // Text without a usable link returns the error and adds nothing to made.
      auto found = FindLink(text);
      if (!found) return std::unexpected(found.error());
      auto r = std::make_shared<FakeReceiver>();
      r->link = found->link;
      r->hooks = std::move(hooks);
      const auto& id = found->share.ID;
      static const char* hexd = "0123456789abcdef";
      for (uint8_t b : id) {
        // High half first, so a byte of 0x1f becomes "1f".
        r->hex.push_back(hexd[b >> 4]);
        r->hex.push_back(hexd[b & 15]);
      }
      std::lock_guard l(mu);
      made.push_back(r);
      return std::shared_ptr<Receiver>(r);
    };
  }
  // Counts from 0 and does not wait, unlike Hosts::wait; null when there is no such receiver yet.
  std::shared_ptr<FakeReceiver> at(size_t i) {
    std::lock_guard l(mu);
    return i < made.size() ? made[i] : nullptr;
  }
};

// A key store in memory; `down` makes it fail as a locked keyring would.
struct MemKeyStore : platform::KeyStore {
  Bytes key;
  // Shared so that the test can still flip it after the store has moved into its protector.
  std::shared_ptr<std::atomic<bool>> down = std::make_shared<std::atomic<bool>>(false);
  explicit MemKeyStore(uint8_t fill) : key(32, fill) {}
  Result<Bytes> Key() override {
    if (*down) return Fail("protect: the keyring is locked");
    return key;
  }
};

struct TestProtector {
  std::shared_ptr<std::atomic<bool>> down;
  std::shared_ptr<platform::Protector> p;
};
// Protectors with the same fill hold the same key and can open each other's seals; another fill
// stands for another user.
inline TestProtector makeProtector(uint8_t fill) {
  auto store = std::make_unique<MemKeyStore>(fill);
  // Has to be copied out before the store is moved away in the return.
  auto down = store->down;
  return {down, std::make_shared<platform::KeyProtector>(std::move(store))};
}

inline std::string shareLink(const wire::Share& s) { return s.Link("rdv.example"); }

inline wire::Share someShare(uint8_t n) {
  wire::Share s;
  // someShare(4) has an ID of 4s and a Secret of 5s, so equal n gives equal shares and a test can
  // rebuild one to compare.
  s.ID.fill(n);
  s.Secret.fill(uint8_t(n + 1));
  return s;
}

// A folder of its own for one test.
struct TempDir {
  std::filesystem::path dir;
  TempDir() {
    static std::atomic<int> n{0};
    dir = std::filesystem::temp_directory_path() /
          ("qf-core-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code form does not throw on a file system error, which would end the program from
    // a destructor.
    std::filesystem::remove_all(dir, ec);
  }
  std::filesystem::path file(const std::string& name, const std::string& content) const {
    auto p = dir / name;
    std::filesystem::create_directories(p.parent_path());
    // The stream is a temporary, closed at the end of this statement, so the contents are written
    // out before the path is returned.
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
};

}  // namespace qf::desktop::testing
