// What the window needs from the desktop core: its operations and views. The shell forwards the
// page's calls here and never looks inside; the core implements this interface.
#pragma once

#include <boost/json.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/protector.h"

namespace qf::app {

// The argument of CreateShare, as the page sends it (keys "paths", "downloads", "expires",
// "approve", "password", "from").
struct ShareRequest {
  std::vector<std::string> paths;
  int downloads = 0;     // 0: no limit
  int64_t expires = 0;   // seconds
  bool approve = false;
  std::string password;
  std::string from;
};

// Views are JSON values with the keys the page reads: SendView and RecvView objects, arrays of
// KeptRow and KeptShareRow, the Picked object. Every list is an array, never null.
//
// All operations are safe to call from any thread and return quickly (the work runs on the
// core's own tasks). Errors carry the short codes the page maps to words ("busy", "gone", ...).
class CoreApi {
 public:
  virtual ~CoreApi() = default;

  virtual std::string Busy() = 0;  // "sharing", "receiving" or ""
  // Stops or keeps what runs; waits for it. Called once at shutdown.
  virtual void Close() = 0;

  virtual boost::json::value SendState() = 0;
  virtual boost::json::value RecvState() = 0;
  virtual std::string SavedPath() = 0;  // the finished download, else ""
  virtual Result<std::string> SaveLog() = 0;  // the diagnostic log, saved; its path
  virtual boost::json::value KeptList() = 0;
  virtual boost::json::value KeptShares() = 0;

  virtual boost::json::value Inspect(const std::vector<std::string>& paths) = 0;
  virtual Status CreateShare(const ShareRequest& req) = 0;
  virtual void Approve(const std::string& id, bool ok) = 0;
  virtual bool PauseShare() = 0;
  virtual bool ContinueShare() = 0;
  virtual void StopShare() = 0;
  virtual void ClearShare() = 0;
  virtual Status ContinueKeptShare(const std::string& id) = 0;
  virtual Status RepickKeptShare(const std::string& id, const std::vector<std::string>& paths) = 0;
  virtual void StopKeptShare(const std::string& id) = 0;

  virtual Status OpenLink(const std::string& text, bool want) = 0;
  virtual void Download() = 0;
  virtual void SubmitPassword(const std::string& password) = 0;
  virtual void PauseDownload() = 0;
  virtual void ContinueDownload() = 0;
  virtual void CheckNow() = 0;
  virtual void TryAgain() = 0;
  virtual void CancelReceive() = 0;
  virtual void StartOver() = 0;
  virtual void LeaveReceive() = 0;
  virtual Status ContinueKept(const std::string& id) = 0;
  virtual void CancelKept(const std::string& id) = 0;
};

// How the core's views reach the page: event name and payload. Never blocks; callable from any
// thread, but never with a core lock held.
using EmitFn = std::function<void(const std::string& name, boost::json::value payload)>;

struct CoreOptions {
  // The service's address as configured; MakeCore checks it (a bad one is an error, which stops
  // the program at start).
  std::string rendezvous;
  std::filesystem::path downloads;
  EmitFn emit;
  bool punch = true;
  bool tcpDoor = false;           // only when running as a packaged app
  std::filesystem::path kept;     // empty: kept downloads off
  std::filesystem::path shares;   // empty: kept shares off
  std::shared_ptr<platform::Protector> protect;  // absent: features that need it off
};

// Makes the core of this build.
Result<std::unique_ptr<CoreApi>> MakeCore(const CoreOptions& opts);

}  // namespace qf::app
