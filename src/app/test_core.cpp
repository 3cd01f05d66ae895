/*
 * Keeps one share and one receiver as JSON views and changes them on request without any transfer
 * behind them. Each change is made under mu_ and announced through emit after the lock is
 * released, so a listener may call straight back into SendState or RecvState. Calls about kept
 * transfers, passwords and downloads do nothing or fail.
 */
#include "app/test_core.h"

#include "app/app.h"
#include "desktop/link.h"

namespace qf::app {

namespace json = boost::json;

namespace {

class TestCore : public CoreApi {
 public:
  explicit TestCore(EmitFn emit) : emit_(std::move(emit)), send_(EmptySendView()), recv_(EmptyRecvView()) {}

  // A share wins over a receiver. OpenLink leaves the receiver at "connecting", which does not
  // count as busy.
  std::string Busy() override {
    std::lock_guard lock(mu_);
    if (send_["state"].as_string() == "sharing" || send_["state"].as_string() == "creating") return "sharing";
    if (recv_["state"].as_string() == "receiving") return "receiving";
    return "";
  }
  void Close() override {}
  json::value SendState() override {
    std::lock_guard lock(mu_);
    return send_;
  }
  json::value RecvState() override {
    std::lock_guard lock(mu_);
    return recv_;
  }
  std::string SavedPath() override { return ""; }
  Result<std::string> SaveLog() override { return Fail("the test core keeps no log"); }
  json::value KeptList() override { return json::array{}; }
  json::value KeptShares() override { return json::array{}; }
  json::value Inspect(const std::vector<std::string>&) override {
    return json::object{{"files", json::array{}}, {"folders", 0}, {"missing", 0}, {"empty", json::array{}}};
  }
  // Three paths give state "sharing" with count 3 and one "send" event. A second call while that
  // share runs fails with "busy" and emits nothing, but an ended share is simply replaced.
  Status CreateShare(const ShareRequest& req) override {
    if (req.paths.empty()) return Fail("no_files");
    json::value v;
    {
      std::lock_guard lock(mu_);
      if (sharingNow()) return Fail("busy");
      send_ = EmptySendView();
      send_["state"] = "sharing";
      send_["count"] = req.paths.size();
      v = send_;
    }
    emit("send", v);
    return {};
  }
  void StopShare() override { endShare(); }
  void ClearShare() override {
    {
      std::lock_guard lock(mu_);
      send_ = EmptySendView();
    }
    emit("send", EmptySendView());
  }
  // The text is parsed before any state changes, so a bad link leaves the receiver as it was. A
  // good one replaces whatever was open.
  Status OpenLink(const std::string& text, bool) override {
    auto found = desktop::FindLink(text);
    if (!found) return std::unexpected(found.error());
    json::value v;
    {
      std::lock_guard lock(mu_);
      recv_ = EmptyRecvView();
      recv_["state"] = "connecting";
      recv_["phase"] = "joining";
      recv_["link"] = found->link;
      v = recv_;
    }
    emit("receive", v);
    return {};
  }
  void LeaveReceive() override { clearReceive(); }
  void CancelReceive() override { clearReceive(); }

  void Approve(const std::string&, bool) override {}
  bool PauseShare() override { return false; }
  bool ContinueShare() override { return false; }
  // Matches the empty lists from KeptList and KeptShares: no id can exist.
  Status ContinueKeptShare(const std::string&) override { return Fail("gone"); }
  Status RepickKeptShare(const std::string&, const std::vector<std::string>&) override { return Fail("gone"); }
  void StopKeptShare(const std::string&) override {}
  void Download() override {}
  void SubmitPassword(const std::string&) override {}
  void PauseDownload() override {}
  void ContinueDownload() override {}
  void CheckNow() override {}
  void TryAgain() override {}
  void StartOver() override {}
  Status ContinueKept(const std::string&) override { return Fail("gone"); }
  void CancelKept(const std::string&) override {}

 private:
  // The caller must hold mu_; locking here again would deadlock, as std::mutex is not recursive.
  bool sharingNow() { return send_["state"].as_string() == "sharing"; }
  // Call without mu_ held, or a listener that reads a view would deadlock.
  void emit(const std::string& name, json::value v) {
    if (emit_) emit_(name, std::move(v));
  }
  // Stopping when nothing is shared emits nothing. The ended view keeps its count.
  void endShare() {
    json::value v;
    {
      std::lock_guard lock(mu_);
      if (send_["state"].as_string() != "sharing") return;
      send_["state"] = "ended";
      send_["end"] = "stopped";
      v = send_;
    }
    emit("send", v);
  }
  void clearReceive() {
    {
      std::lock_guard lock(mu_);
      recv_ = EmptyRecvView();
    }
    emit("receive", EmptyRecvView());
  }

  EmitFn emit_;
  std::mutex mu_;
  json::object send_;
  json::object recv_;
};

}  // namespace

std::unique_ptr<CoreApi> NewTestCore(EmitFn emit) { return std::make_unique<TestCore>(std::move(emit)); }

}  // namespace qf::app
