// What the desktop end-to-end tests share: file contents made and read back, and a receiving
// session slowed down enough that a transfer on loopback can be paused or cut mid-way.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/context.h"
#include "peer/receive.h"

namespace qf::desktop::testing {

// n bytes that differ from one seed to the next.
inline std::string content(size_t n, char seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = char(seed + i * 31 % 251);
  return s;
}

inline std::string readFile(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

inline Bytes readBytes(const std::filesystem::path& p) {
  std::string s = readFile(p);
  return Bytes(s.begin(), s.end());
}

// Holds back each write a little, so a transfer on loopback lasts long enough to act on it.
class SlowOutput : public peer::Output {
 public:
  SlowOutput(std::unique_ptr<peer::Output> inner, Duration perWrite) : inner_(std::move(inner)), per_(perWrite) {}
  Status Write(ByteView data) override {
    std::this_thread::sleep_for(per_);
    return inner_->Write(data);
  }
  Status Close() override { return inner_->Close(); }

 private:
  std::unique_ptr<peer::Output> inner_;
  Duration per_;
};

using ReceiveFunc = std::function<peer::ReceiveOutcome(const Context&, peer::ReceiveOptions)>;

// The real receiving session with every write of what it accepts held back by perWrite.
inline ReceiveFunc slowReceive(Duration perWrite) {
  return [perWrite](const Context& ctx, peer::ReceiveOptions o) {
    auto accept = std::move(o.Accept);
    o.Accept = [accept, perWrite](const Context& c, const peer::Announcement& offer) -> Result<std::unique_ptr<peer::Output>> {
      auto out = accept(c, offer);
      if (!out) return out;
      return std::unique_ptr<peer::Output>(new SlowOutput(std::move(*out), perWrite));
    };
    return peer::Receive(ctx, std::move(o));
  };
}

}  // namespace qf::desktop::testing
