/*
 * Serves the page's calls and the window's questions about starting, links and closing. A call
 * enters at Call, which checks its arguments, answers what needs no core itself and passes the
 * rest to forward. Links from launches wait in a queue until the page says Hello; later ones are
 * opened at once and announced as an event. The flags and the queue share one mutex, which is
 * released before the core or the desktop services are called. AttentionWatch stands apart and
 * turns repeated view events into single notices.
 */
#include "app/app.h"

#include <algorithm>

#include "app/bridge.h"
#include "build_settings.h"
#include "desktop/link.h"

namespace qf::app {

namespace json = boost::json;

const char kNoCore[] = "not available in this build: the desktop core is missing";

WindowFit FitToScreen(int screenHeight) {
  WindowFit f;
  // Only a screen lower than 816 pixels changes anything. At 700 the height becomes 604 and the
  // minimum stays 520; at 500 the result would be 404, so 480 is used and the minimum drops to 480
  // with it. Zero or a negative height counts as unknown and keeps the defaults.
  if (screenHeight > 0 && screenHeight - 96 < 720) {
    f.height = std::max(480, screenHeight - 96);
    f.minHeight = std::min(f.minHeight, f.height);
    f.resized = true;
  }
  return f;
}

bool AllowedURL(std::string_view url, std::string_view supportMail, std::string_view productURL) {
  std::string mail = "mailto:" + std::string(supportMail);
  // The address must end right here or go on with "?", or a longer address that merely begins with
  // the support address would pass. An empty support address turns this branch off.
  if (!supportMail.empty() && url.starts_with(mail)) {
    std::string_view rest = url.substr(mail.size());
    if (rest.empty() || rest.front() == '?') return true;
  }
  // The added slash makes the host name end where the product address ends, so a longer host that
  // starts the same is refused. The bare product address without a slash is refused too.
  std::string site = std::string(productURL) + "/";
  return !productURL.empty() && url.starts_with(site);
}

std::optional<std::string> FirstLink(const std::vector<std::string>& args) {
  for (const auto& a : args) {
    // CheckLink answers with an error code, so empty means usable. The argument is returned whole,
    // as it was given.
    if (desktop::CheckLink(a).empty()) return a;
  }
  return std::nullopt;
}

// Stands in for the core's view in hello when there is no core. The lists are empty arrays rather
// than null, as the page expects of every view.
json::object EmptySendView() {
  return json::object{{"state", ""},      {"name", ""},        {"count", 0},       {"size", 0},
                      {"files", json::array{}}, {"downloads", 0}, {"expires", 0},  {"approve", false},
                      {"password", false}, {"online", false},  {"offline", false}, {"paused", false},
                      {"completed", 0},   {"attempts", 0},     {"receivers", json::array{}}};
}

// Remembers what it has announced, so it must see the events in order. Its fields have no lock:
// calls on one object must not overlap.
std::optional<Notice> AttentionWatch::Seen(const std::string& name, const json::value& payload) {
  const json::object* v = payload.if_object();
  if (v == nullptr) return std::nullopt;
  auto text = [](const json::object& o, const char* key) {
    const json::value* x = o.if_contains(key);
    return x && x->is_string() ? std::string(x->get_string()) : std::string();
  };
  if (name == "send") {
    const json::value* rows = v->if_contains("receivers");
    if (rows == nullptr || !rows->is_array()) return std::nullopt;
    std::optional<Notice> out;
    for (const auto& r : rows->get_array()) {
      if (!r.is_object() || text(r.get_object(), "state") != "ask") continue;
      // Each id is announced once, however often the view is sent again. Rows in another state are
      // skipped before this, so a receiver who starts to ask later is still noticed. Rows without
      // an id share the empty one.
      if (!asked_.insert(text(r.get_object(), "id")).second) continue;
      std::string code = text(r.get_object(), "code");
      // When one event brings several new askers, all are remembered and the last one's notice is
      // returned.
      out = Notice{"approval", "Someone is waiting for your approval.",
                   code.empty() ? "Open Quillfen to send or decline." : "Matching code " + code};
    }
    return out;
  }
  if (name == "receive") {
    bool saved = text(*v, "state") == "done";
    bool fresh = saved && !saved_;
    // Stored before the early return, so leaving "done" arms the notice again: "done", "done"
    // gives one notice, while "done", "", "done" gives two.
    saved_ = saved;
    if (!fresh) return std::nullopt;
    std::string what = text(*v, "savedName");
    return Notice{"saved", "Download finished.",
                  what.empty() ? "Saved to your Downloads folder." : "Saved \u201C" + what + "\u201D."};
  }
  return std::nullopt;
}

json::object EmptyRecvView() {
  return json::object{{"state", ""},      {"name", ""},        {"size", 0},         {"count", 0},
                      {"files", json::array{}}, {"approval", false}, {"wrong", false},  {"held", false},
                      {"bytes", 0},       {"total", 0},        {"canPause", false},  {"kept", false},
                      {"changed", false}, {"checking", false}, {"stopped", false}};
}

// The core and the services are not owned and must outlive this object.
App::App(CoreApi* core, Services& os, std::string version)
    : core_(core), os_(os), version_(std::move(version)) {}

void App::NoteStart(const std::vector<std::string>& args) {
  auto link = FirstLink(args);
  std::lock_guard lock(mu_);
  // Drops whatever was queued, so this belongs before any second launch can add a link, and before
  // Hello, which is what empties the queue.
  pending_.clear();
  if (link) pending_.push_back(*link);
}

void App::SecondLaunch(const std::vector<std::string>& args) {
  auto link = FirstLink(args);
  if (!link) return;
  {
    std::lock_guard lock(mu_);
    // Testing the flag and queueing happen under one lock, matching hello. Otherwise the page
    // could become ready in between and the link would stay in the queue unopened.
    if (!ready_) {
      pending_.push_back(*link);
      return;
    }
  }
  Opened o = openLinks({*link});
  os_.Emit("external", json::object{{"open", o.open}, {"notice", o.notice}});
}

CloseVerdict App::BeforeClose() {
  {
    std::lock_guard lock(mu_);
    // Once Quit was called the core is no longer asked, so a close that follows it goes through
    // even during a transfer.
    if (allowClose_) return {true, {}};
  }
  // Asked outside the lock. Without a core nothing can be busy and the window may close.
  std::string busy = core_ ? core_->Busy() : std::string();
  if (busy.empty()) return {true, {}};
  return {false, busy};
}

bool App::ShowOnce() {
  std::lock_guard lock(mu_);
  bool first = !shown_;
  shown_ = true;
  return first;
}

bool App::Ready() {
  std::lock_guard lock(mu_);
  return ready_;
}

std::vector<std::string> App::Pending() {
  std::lock_guard lock(mu_);
  return pending_;
}

App::Opened App::openLinks(const std::vector<std::string>& links) {
  Opened o;
  for (const auto& link : links) {
    // The link is opened with want false. Each round overwrites the result, so with several links
    // the last one decides; with none both texts stay empty.
    Status st = core_ ? core_->OpenLink(link, false) : Status(Fail(kNoCore));
    o.open = st ? "receive" : "";
    o.notice = st ? "" : st.error().Text();
  }
  return o;
}

json::value App::hello() {
  std::vector<std::string> links;
  {
    std::lock_guard lock(mu_);
    // Setting the flag and taking the queue in one step leaves no gap: a second launch either
    // queued its link before this or sees the flag and opens it itself. A repeated Hello finds the
    // queue empty unless NoteStart refilled it.
    ready_ = true;
    links.swap(pending_);
  }
  // Comes before the states are read, so the views in the reply are taken after the links were
  // handed to the core.
  Opened o = openLinks(links);
  json::object h{{"version", version_}};
  if (core_) {
    h["send"] = core_->SendState();
    h["receive"] = core_->RecvState();
    h["kept"] = core_->KeptList();
    h["keptShares"] = core_->KeptShares();
  } else {
    h["send"] = EmptySendView();
    h["receive"] = EmptyRecvView();
    h["kept"] = json::array{};
    h["keptShares"] = json::array{};
  }
  h["open"] = o.open;
  if (!o.notice.empty()) h["notice"] = o.notice;
  return h;
}

namespace {

std::vector<std::string> textList(const json::value& v) {
  std::vector<std::string> out;
  for (const auto& e : v.get_array()) out.emplace_back(e.get_string());
  return out;
}

// Accepts the three number forms that isInt lets through. The casts keep the value because isInt
// has already bounded it and refused fractions.
int64_t intOf(const json::value& v) {
  if (v.is_int64()) return v.get_int64();
  if (v.is_uint64()) return static_cast<int64_t>(v.get_uint64());
  return static_cast<int64_t>(v.get_double());
}

// Only after CheckArgs: the types are known to be right.
ShareRequest shareRequest(const json::object& o) {
  // Keys that are absent keep the defaults of ShareRequest, so an empty object gives no paths, no
  // download limit and no approval.
  ShareRequest r;
  if (auto* v = o.if_contains("paths")) r.paths = textList(*v);
  if (auto* v = o.if_contains("downloads")) r.downloads = static_cast<int>(intOf(*v));
  if (auto* v = o.if_contains("expires")) r.expires = intOf(*v);
  if (auto* v = o.if_contains("approve")) r.approve = v->get_bool();
  if (auto* v = o.if_contains("password")) r.password = std::string(v->get_string());
  if (auto* v = o.if_contains("from")) r.from = std::string(v->get_string());
  return r;
}

// A failure here is still a successful call: the page gets the text as its result, and "" for
// success. Errors returned with std::unexpected reach it as failed calls instead.
json::value errorText(const Status& st) { return json::string(st ? std::string() : st.error().Text()); }

}  // namespace

Result<json::value> App::Call(const std::string& name, const json::array& args) {
  // Must stay first: everything below reads the arguments by index and type without testing them
  // again.
  if (auto st = CheckArgs(name, args); !st) return std::unexpected(st.error());
  auto text = [&](size_t i) { return std::string(args[i].get_string()); };

  // What needs no core.
  if (name == "Hello") return hello();
  if (name == "PickFiles") {
    json::array out;
    for (auto& p : os_.PickFiles()) out.emplace_back(p);
    return out;
  }
  if (name == "CheckLink") return json::string(desktop::CheckLink(text(0)));
  if (name == "CheckNetwork") return json::string(os_.CheckNetwork());
  if (name == "CopyText") return os_.CopyText(text(0));
  if (name == "PasteText") return json::string(os_.PasteText());
  if (name == "OpenURL") {
    std::string url = text(0);
    // A refused address also answers null, so the page cannot tell it from an opened one.
    if (AllowedURL(url, settings::kSupportMail, settings::kProductURL)) os_.OpenURI(url);
    return nullptr;
  }
  if (name == "About") return os_.About();
  if (name == "Quit") {
    {
      std::lock_guard lock(mu_);
      // Set before the services are told to quit, so that BeforeClose allows the close. The lock
      // is dropped first, because BeforeClose takes the same mutex and may run on another thread
      // that Quit waits for.
      allowClose_ = true;
    }
    os_.Quit();
    return nullptr;
  }
  // Gives for example "Inspect: not available in this build: the desktop core is missing". It also
  // keeps forward from dereferencing a null core.
  if (core_ == nullptr) return Fail(std::string(name) + ": " + kNoCore);
  return forward(name, args);
}

Result<json::value> App::forward(const std::string& name, const json::array& args) {
  CoreApi& c = *core_;
  auto text = [&](size_t i) { return std::string(args[i].get_string()); };
  if (name == "Inspect") return c.Inspect(textList(args[0]));
  if (name == "CreateShare") return errorText(c.CreateShare(shareRequest(args[0].get_object())));
  // The comma runs the void operation first and then yields nullptr, which becomes JSON null. The
  // other void operations below do the same.
  if (name == "Approve") return c.Approve(text(0), args[1].get_bool()), nullptr;
  if (name == "PauseShare") return c.PauseShare();
  if (name == "ContinueShare") return c.ContinueShare();
  if (name == "StopShare") return c.StopShare(), nullptr;
  if (name == "ClearShare") return c.ClearShare(), nullptr;
  if (name == "ContinueKeptShare") return errorText(c.ContinueKeptShare(text(0)));
  if (name == "RepickKeptShare") return errorText(c.RepickKeptShare(text(0), textList(args[1])));
  if (name == "StopKeptShare") return c.StopKeptShare(text(0)), nullptr;
  if (name == "OpenLink") return errorText(c.OpenLink(text(0), args[1].get_bool()));
  if (name == "Download") return c.Download(), nullptr;
  if (name == "SubmitPassword") return c.SubmitPassword(text(0)), nullptr;
  if (name == "PauseDownload") return c.PauseDownload(), nullptr;
  if (name == "ContinueDownload") return c.ContinueDownload(), nullptr;
  if (name == "CheckNow") return c.CheckNow(), nullptr;
  if (name == "TryAgain") return c.TryAgain(), nullptr;
  if (name == "CancelReceive") return c.CancelReceive(), nullptr;
  if (name == "StartOver") return c.StartOver(), nullptr;
  if (name == "LeaveReceive") return c.LeaveReceive(), nullptr;
  if (name == "ContinueKept") return errorText(c.ContinueKept(text(0)));
  if (name == "CancelKept") return c.CancelKept(text(0)), nullptr;
  if (name == "SaveLog") {
    auto path = c.SaveLog();
    if (!path) return std::unexpected(path.error());
    return json::string(*path);
  }
  if (name == "ShowInFolder") {
    std::string path = c.SavedPath();
    // Null means there is no finished download, which the page can tell from false, when the file
    // manager did not open.
    if (path.empty()) return nullptr;
    // The page says so when nothing opened: a click that does nothing looks broken.
    return os_.Reveal(path);
  }
  // Names outside the method table were refused by CheckArgs, so only a method listed there
  // without a branch here or in Call gets this far.
  Fatal("bound method without a body: " + name);
}

}  // namespace qf::app
