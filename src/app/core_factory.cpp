// The window's core: the desktop core behind the interface the shell calls, its views as JSON.
#include <boost/json.hpp>

#include "app/core_api.h"
#include "desktop/core.h"

namespace qf::app {

namespace {

namespace json = boost::json;

// Passes each operation to the desktop core and turns its views into JSON with desktop::ToJson.
// Statuses and errors go through unchanged, so the core's short codes reach the page as they are.
// It adds no lock and keeps no state beyond the core, so calls from several threads meet in the
// core itself.
class CoreAdapter : public CoreApi {
 public:
  // Takes over the core, which must not be null: the methods below use it without a test.
  explicit CoreAdapter(std::unique_ptr<desktop::Core> c) : c_(std::move(c)) {}

  std::string Busy() override { return c_->Busy(); }
  void Close() override { c_->Close(); }

  json::value SendState() override { return desktop::ToJson(c_->SendState()); }
  json::value RecvState() override { return desktop::ToJson(c_->RecvState()); }
  std::string SavedPath() override { return c_->SavedPath(); }
  Result<std::string> SaveLog() override { return c_->SaveDiagnosticLog(); }
  json::value KeptList() override { return desktop::ToJson(c_->KeptList()); }
  json::value KeptShares() override { return desktop::ToJson(c_->KeptShares()); }

  json::value Inspect(const std::vector<std::string>& paths) override { return desktop::ToJson(c_->Inspect(paths)); }
  Status CreateShare(const ShareRequest& req) override {
    // The shell and the core each have their own request type, so the fields are copied one by
    // one. A field added to both must be copied here too, or the core sees its default whatever
    // the page sent.
    desktop::ShareRequest r;
    r.paths = req.paths;
    r.downloads = req.downloads;
    r.expires = req.expires;
    r.approve = req.approve;
    r.password = req.password;
    r.from = req.from;
    return c_->CreateShare(r);
  }
  void Approve(const std::string& id, bool ok) override { c_->Approve(id, ok); }
  bool PauseShare() override { return c_->PauseShare(); }
  bool ContinueShare() override { return c_->ContinueShare(); }
  void StopShare() override { c_->StopShare(); }
  void ClearShare() override { c_->ClearShare(); }
  Status ContinueKeptShare(const std::string& id) override { return c_->ContinueKeptShare(id); }
  Status RepickKeptShare(const std::string& id, const std::vector<std::string>& paths) override {
    return c_->RepickKeptShare(id, paths);
  }
  void StopKeptShare(const std::string& id) override { c_->StopKeptShare(id); }

  Status OpenLink(const std::string& text, bool want) override { return c_->OpenLink(text, want); }
  void Download() override { c_->Download(); }
  void SubmitPassword(const std::string& password) override { c_->SubmitPassword(password); }
  void PauseDownload() override { c_->PauseDownload(); }
  void ContinueDownload() override { c_->ContinueDownload(); }
  void CheckNow() override { c_->CheckNow(); }
  void TryAgain() override { c_->TryAgain(); }
  void CancelReceive() override { c_->CancelReceive(); }
  void StartOver() override { c_->StartOver(); }
  void LeaveReceive() override { c_->LeaveReceive(); }
  Status ContinueKept(const std::string& id) override { return c_->ContinueKept(id); }
  void CancelKept(const std::string& id) override { c_->CancelKept(id); }

 private:
  // The only owner: the core is destroyed together with the adapter.
  std::unique_ptr<desktop::Core> c_;
};

}  // namespace

Result<std::unique_ptr<CoreApi>> MakeCore(const CoreOptions& opts) {
  // As with the share request, an option left out here would silently keep the core's default. The
  // protector is shared with the caller, not duplicated.
  desktop::Options o;
  o.Rendezvous = opts.rendezvous;
  o.Downloads = opts.downloads;
  o.Emit = opts.emit;
  o.Punch = opts.punch;
  o.TCPDoor = opts.tcpDoor;
  o.Kept = opts.kept;
  o.Shares = opts.shares;
  o.Protect = opts.protect;
  auto c = desktop::Core::Make(std::move(o));
  // A core that cannot be made, for instance over a bad service address, gives its error to the
  // caller and no adapter is built.
  if (!c) return std::unexpected(c.error());
  // The adapter is handed out as its base type; the virtual destructor of CoreApi makes deleting
  // it through that type destroy the core as well.
  return std::unique_ptr<CoreApi>(std::make_unique<CoreAdapter>(std::move(*c)));
}

}  // namespace qf::app
