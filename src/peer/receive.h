// The receiving session: one attempt to fetch a share's content.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "peer/content.h"
#include "peer/event.h"
#include "peer/host.h"
#include "peer/signal.h"
#include "rendezvous/client.h"
#include "rtc/engine.h"
#include "wire/files.h"
#include "wire/keys.h"

namespace qf::peer {

struct Announcement {
  FileMeta Meta;
  bool Approval = false;
  std::string MatchCode;
  std::vector<wire::FileEntry> Files;
  std::string FID;
  uint32_t Start = 0;
};

struct ReceiveOptions {
  wire::Share Share;
  std::string Host;
  std::optional<rendezvous::BaseAddress> Rendezvous;
  std::string Password;
  std::function<Result<std::string>(const Context&)> AskPassword;
  std::function<Result<std::unique_ptr<Output>>(const Context&, const Announcement&)> Accept;
  bool HideIP = false;
  std::function<uint32_t(const Announcement&)> Continue;
  bool Punch = false;
  bool PortMap = false;
  bool TCPDoor = false;
  EventFunc OnEvent;

  // Test hooks.
  std::function<void(rtc::Settings&)> apiHook;
  std::optional<PortmapTestSettings> portmapTest;
  Classifier netClassify;  // the network check; the real STUN check when empty
  std::function<void(const wire::Msg&)> onSignal;
  std::shared_ptr<Dialer> dial;  // the rendezvous client when empty
  // The waits for the network check, the door and the punch answer, and the punch race; the
  // system clock (the steady clock for the race) when unset.
  Clock* clock = nullptr;
};

// What an attempt got (named ReceiveResult: qf::Result is the error-carrying result type).
struct ReceiveResult {
  FileMeta Meta;
  int64_t Bytes = 0;
  std::string MatchCode;
  std::vector<wire::FileEntry> Files;
  uint32_t Start = 0;
};

// The outcome travels with any error: Meta, MatchCode, Files and Start are filled as soon as the
// offer is known; Bytes only on success.
struct ReceiveOutcome {
  ReceiveResult result;
  std::optional<Error> err;
  bool ok() const { return !err; }
};

ReceiveOutcome Receive(const Context& ctx, ReceiveOptions opts);

}  // namespace qf::peer
