/*
 * Shares files from the terminal: RunSend starts a share, RunContinueShare takes up one kept
 * earlier. A share that is not kept is set up by hostOptions and run directly as a peer::Host.
 * With --keep, and on continue, KeptSharing drives a desktop::Core instead: make(), then creating
 * or continuing the share, then serve(). Both ways hold the link back until the service has
 * registered the share, and ServiceWatch decides when to give up. Host callbacks reach the waiting
 * command through atomics, or through flags under KeptSharing's mutex.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>

#include <algorithm>
#include <condition_variable>
#include <set>

#include "build_settings.h"
#include "cli/commands.h"
#include "cli/format.h"
#include "cli/lines.h"
#include "cli/service.h"
#include "cli/terminal_qr.h"
#include "desktop/core.h"
#include "desktop/link.h"
#include "keep/kept.h"
#include "peer/errors.h"
#include "peer/host.h"
#include "platform/folders.h"
#include "platform/system.h"
#include "rendezvous/client.h"
#include "wire/keys.h"

namespace qf::cli {

// The flag wins over QUILLFEN_RENDEZVOUS, which wins over the built-in host. A variable that is
// set but empty counts as unset.
std::string ServiceAddress(const std::string& flag) {
  if (!flag.empty()) return flag;
  if (const char* env = std::getenv("QUILLFEN_RENDEZVOUS"); env && *env) return env;
  return settings::kDefaultServiceHost;
}

// On unless the variable is exactly "0": unset, empty and "false" all leave it on.
bool DirectHelp(const char* env) {
  const char* v = std::getenv(env);
  return v == nullptr || std::string(v) != "0";
}

namespace {

// Receivers are numbered in the order they join, so people never see session IDs.
class Receivers {
 public:
  // emplace leaves a known ID's number alone: the first ID gets 0 + 1 = 1, the next new one 2, and
  // asking for the first again still gives 1.
  std::string Name(const std::string& sid) {
    std::lock_guard lock(mu_);
    auto [it, added] = numbers_.emplace(sid, int(numbers_.size()) + 1);
    return Format("Receiver %d", it->second);
  }
  // The first call for an ID creates its meter. std::map does not move its elements, so the
  // reference stays valid as more receivers join; the lock covers the lookup only.
  SpeedMeter& Meter(const std::string& sid) {
    std::lock_guard lock(mu_);
    return meters_[sid];
  }

 private:
  std::mutex mu_;
  std::map<std::string, int> numbers_;
  std::map<std::string, SpeedMeter> meters_;
};

// The files to share (absolute path, size), each a regular file.
using PickedFiles = std::vector<std::pair<std::filesystem::path, int64_t>>;

// The files to share; nullopt (after saying why) when one is not a regular file.
std::optional<PickedFiles> pickFiles(const std::vector<std::string>& names, Terminal& term) {
  PickedFiles picked;
  for (const auto& f : names) {
    // stat follows symbolic links, so a link to a regular file is accepted, with the size of its
    // target.
    struct stat st{};
    if (::stat(f.c_str(), &st) != 0) {
      term.Error("cannot read " + f + ": " + std::strerror(errno));
      return std::nullopt;
    }
    if (!S_ISREG(st.st_mode)) {
      term.Error(f + " is not a regular file");
      return std::nullopt;
    }
    // A file that opens only for its owner would fail each receiver, after the link went out.
    int fd = ::open(f.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    // O_NONBLOCK keeps the open above from hanging should the path have become a pipe since the
    // stat. The descriptor is only a probe and is closed at once.
    if (fd < 0) {
      term.Error("cannot read " + f + ": " + std::strerror(errno));
      return std::nullopt;
    }
    ::close(fd);
    picked.emplace_back(std::filesystem::absolute(f), int64_t(st.st_size));
  }
  return picked;
}

// Prints what a host reports: progress on the redrawn line, everything else as a line of its own.
void printEvent(Terminal& term, Receivers& receivers, int64_t total, const peer::Event& ev) {
  // An event without a session ID must not reach Name(), which would hand out a receiver number
  // for the empty ID and shift the ones after it.
  std::string who = ev.SID.empty() ? "" : receivers.Name(ev.SID);
  if (ev.Kind == peer::EventKind::Progress) {
    auto& meter = receivers.Meter(ev.SID);
    meter.Add(SpeedMeter::Clock::now(), ev.Bytes);
    int64_t t = ev.Total > 0 ? ev.Total : total;
    term.Progress(who + " " + Bar(ev.Bytes, t, 24) + " " + ProgressLine(ev.Bytes, t, meter.BytesPerSecond()));
    return;
  }
  if (std::string line = SenderEventLine(who, ev); !line.empty()) term.Say(line);
}

std::string ServiceName(const rendezvous::BaseAddress& base) {
  return base.host + (base.port.empty() ? "" : ":" + base.port);
}

std::string downloadsWord(int n) { return Format("%d download%s", n, n == 1 ? "" : "s"); }

// A share run by the desktop core, so that it is kept (record and sealed secrets) exactly as the
// window keeps its shares: `send --keep` and `continue ID` of a kept share.
class KeptSharing {
 public:
  KeptSharing(Terminal& term, std::string rendezvous, bool hideIP, bool keepTrying)
      : term_(term), rendezvous_(std::move(rendezvous)), hideIP_(hideIP), keepTrying_(keepTrying) {}
  // core_ is null when make() failed. After a serve() that closed the core itself this is a second
  // Close, so Close has to tolerate being called again.
  ~KeptSharing() {
    if (core_) core_->Close();
  }

  // Fails on a service address that cannot be used.
  Status make() {
    platform::UserFolders folders;
    shares_ = platform::SharesFolder(folders);
    desktop::Options o;
    o.Rendezvous = ServiceAddress(rendezvous_);
    auto base = rendezvous::BaseURL(o.Rendezvous);
    if (!base) return std::unexpected(base.error());
    // Has to exist before the core, because the host callbacks set up below use service_ without a
    // null check.
    service_ = std::make_unique<ServiceWatch>(ServiceName(*base), keepTrying_);
    o.Downloads = folders.Downloads();
    o.Kept = platform::KeptFolder(folders);
    o.Shares = shares_;
    o.Protect = platform::NewProtector(folders);
    o.Punch = !hideIP_ && DirectHelp("QUILLFEN_PUNCH");
    // Only posts: the terminal's thread reads the view itself.
    o.Emit = [this](const std::string& name, const boost::json::value&) {
      if (name != "send") return;
      {
        std::lock_guard lock(mu_);
        changed_ = true;
      }
      cv_.notify_all();
    };
    std::string token;
    if (const char* tok = std::getenv("QUILLFEN_RENDEZVOUS_TOKEN")) token = tok;
    bool hide = hideIP_;
    bool portMap = !hideIP_ && DirectHelp("QUILLFEN_PORTMAP");
    // The terminal's own switches, and its lines for what the host reports.
    o.makeHost = [this, token, hide, portMap](peer::HostOptions ho) {
      ho.Token = token;
      ho.HideIP = hide;
      ho.PortMap = ho.TCPDoor = portMap;
      // A single file has its size in Meta, several have theirs in Files: files of 3 and 5 bytes
      // start at 0 and add up to 8.
      int64_t total = ho.Files.empty() ? ho.Meta.Size : 0;
      for (const auto& f : ho.Files) total += f.Size;
      auto inner = std::move(ho.OnEvent);
      ho.OnEvent = [this, inner, total](const peer::Event& ev) {
        // Registrations up to the first success go to ServiceWatch, which decides what to print;
        // later ones, and all other events, go to printEvent.
        if (ev.Kind == peer::EventKind::Registered && !service_->IsReady()) {
          // Until the service has the share, no link is shown (announce waits for "online").
          if (!ev.Err) {
            service_->Ready();
          } else {
            auto step = service_->Failed(*ev.Err);
            if (!step.line.empty()) term_.Error(step.line);
            // Only raises a flag and wakes serve(), which closes the core from its own loop and
            // not from inside this callback.
            if (step.giveUp) {
              {
                std::lock_guard lock(mu_);
                gaveUp_ = true;
              }
              cv_.notify_all();
            }
          }
        } else {
          printEvent(term_, receivers_, total, ev);
        }
        if (inner) inner(ev);
      };
      return desktop::RealHosts()(std::move(ho));
    };
    auto c = desktop::Core::Make(std::move(o));
    if (!c) return std::unexpected(c.error());
    core_ = std::move(*c);
    return {};
  }
  desktop::Core& core() { return *core_; }

  // Runs the share until it ends or ctx does; Ctrl-C keeps it for `quillfen continue`.
  int serve(const Context& ctx) {
    // Wakes the wait below when ctx ends. Taking and dropping mu_ first means serve() has either
    // not yet checked its condition or is already asleep; without that the wake-up could be lost
    // and Ctrl-C go unnoticed until the next change.
    DoneGuard wake(ctx, [this] {
      { std::lock_guard lock(mu_); }
      cv_.notify_all();
    });
    bool announced = false;
    std::string id;
    for (;;) {
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return changed_ || gaveUp_ || ctx.Done(); });
        // Cleared before the state is read, so a change that comes in while the loop works sets it
        // again and brings another round. Several changes may fold into one round, since the loop
        // reads the whole view each time.
        changed_ = false;
      }
      // Tested first, so Ctrl-C wins over a give-up or an end that arrives in the same round.
      if (ctx.Done()) break;
      if (gaveUpNow()) return gaveUp();
      desktop::SendView v = core_->SendState();
      // State, link and online have to hold in the same view. announced keeps the lines from being
      // printed again in later rounds.
      if (!announced && v.state == "sharing" && !v.link.empty() && v.online) {
        id = announce(v);
        announced = true;
      }
      // A row may stay in state "ask" over several rounds, so asked_ remembers the IDs already
      // asked and insert().second is true only for a new one. ask() runs inside the loop, so no
      // other view is handled until it returns.
      for (const auto& row : v.receivers) {
        if (row.state == "ask" && asked_.insert(row.id).second) ask(ctx, row);
      }
      if (v.state == "ended") return ended(v);
    }
    core_->Close();
    // Read after Close, so that v.end tells how the share ended; only for "closed" is the user
    // told that it is kept.
    desktop::SendView v = core_->SendState();
    if (v.end == "closed") {
      term_.Say("Stopped sharing (" + downloadsWord(v.completed) + "). The share is kept: quillfen continue " + id +
                " serves the same link again.");
    } else {
      term_.Say("Stopped sharing (" + downloadsWord(v.completed) + ").");
    }
    return kExitInterrupted;
  }

 private:
  // The lines a new share prints; its hex ID.
  std::string announce(const desktop::SendView& v) {
    if (v.count == 1) {
      term_.Say("Sharing " + v.name + " (" + FormatSize(v.size) + ").");
    } else {
      term_.Say(Format("Sharing %d files (%s) as one archive.", v.count, FormatSize(v.size).c_str()));
    }
    if (auto qr = TerminalQR(v.link); qr && term_.Interactive()) term_.Say(*qr);
    term_.Say("Link: " + v.link);
    if (v.completed > 0) term_.Say(downloadsWord(v.completed) + " so far.");
    if (v.downloads > 0) {
      // With a limit of 5 and 2 completed, 3 are left. At 5 of 5 the difference is 0 and max
      // raises it to 1, so the line does not announce 0 more.
      int left = std::max(v.downloads - v.completed, 1);
      term_.Say(Format("The share ends after %d more download%s.", left, left == 1 ? "" : "s"));
    }
    auto found = desktop::FindLink(v.link);
    std::string id = found ? keep::HexShareID(found->share.IDString()) : "";
    std::error_code ec;
    // The record file, the ID plus .json in the shares folder, shows whether the share was kept.
    // The error_code form of exists gives false on a failed lookup instead of throwing.
    if (!id.empty() && !shares_.empty() && std::filesystem::exists(shares_ / (id + ".json"), ec)) {
      term_.Say("Kept as " + id + ": after Ctrl-C, quillfen continue " + id + " serves the same link again.");
    } else {
      term_.Error("this share could not be kept (no data folder or no key to seal it with); it ends with this program");
    }
    term_.Say("Ready. Waiting for receivers…");
    term_.Say("Press Ctrl-C to stop sharing.");
    return id;
  }

  bool gaveUpNow() {
    std::lock_guard lock(mu_);
    return gaveUp_;
  }

  // The service stayed out of reach: the share stays kept, unannounced, for a later continue.
  int gaveUp() {
    // The view is taken before Close here, as its link is needed for the ID below.
    desktop::SendView v = core_->SendState();
    core_->Close();
    term_.Error(service_->GaveUpLine());
    auto found = desktop::FindLink(v.link);
    std::error_code ec;
    if (found) {
      std::string id = keep::HexShareID(found->share.IDString());
      if (!shares_.empty() && std::filesystem::exists(shares_ / (id + ".json"), ec)) {
        term_.Say("The share is kept: quillfen continue " + id + " tries again.");
      }
    }
    return kExitFailed;
  }

  void ask(const Context& ctx, const desktop::ReceiverView& row) {
    std::string who = receivers_.Name(row.id);
    auto yes = term_.Ask(who + " asks for the files. Matching code " + row.code +
                             ": does the receiver see the same code? Send",
                         false, ctx);
    if (!yes) term_.Say(who + ": not approved (no answer).");
    // Approve is called even when nobody answered, and then with false, so the core gets a
    // decision for each row that was asked about.
    core_->Approve(row.id, yes.value_or(false));
  }

  // Reaching the download limit or the expiry is a normal end with kExitOK; other ends are
  // failures. For an end not named here, v.error replaces the general text if it is set.
  int ended(const desktop::SendView& v) {
    std::string done = downloadsWord(v.completed);
    if (v.end == "limit") {
      term_.Say("The share ended (" + done + ").");
      return kExitOK;
    }
    if (v.end == "expired") {
      term_.Say("The share expired (" + done + ").");
      return kExitOK;
    }
    if (v.end == "replaced") {
      term_.Error("another program now serves this share's link (" + done + ")");
    } else {
      term_.Error(v.error.empty() ? "the share stopped (" + done + ")" : v.error);
    }
    return kExitFailed;
  }

  Terminal& term_;
  std::string rendezvous_;
  bool hideIP_;
  bool keepTrying_;
  std::unique_ptr<ServiceWatch> service_;
  bool gaveUp_ = false;  // under mu_
  std::filesystem::path shares_;
  Receivers receivers_;
  std::set<std::string> asked_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool changed_ = false;
  std::unique_ptr<desktop::Core> core_;  // last: closed and gone before what its host calls into
};

// A kept share lasts this long when no expiry is given: the longest --expires.
constexpr std::chrono::seconds kKeepFor{4 * 604800};

int sendKept(const Context& ctx, const SendArgs& args, const std::vector<std::string>& paths, std::string password,
             Terminal& term) {
  KeptSharing ks(term, args.rendezvous, args.hideIP, args.keepTrying);
  if (auto st = ks.make(); !st) {
    term.Error(st.error().Text());
    return kExitUsage;
  }
  desktop::Picked p = ks.core().Inspect(paths);
  for (const auto& e : p.empty) term.Say("Left out " + e + ": it is empty.");
  if (p.files.empty()) {
    term.Error("nothing to share: every file is empty");
    return kExitUsage;
  }
  desktop::ShareRequest req;
  for (const auto& f : p.files) req.paths.push_back(f.path);
  req.downloads = args.downloads;
  // A kept share gets an expiry in any case: without --expires it is 4 * 604800 = 2419200 seconds,
  // which is 28 days.
  req.expires = (args.expires ? *args.expires : kKeepFor).count();
  req.approve = args.approve;
  req.password = std::move(password);
  req.from = args.from;
  auto st = ks.core().CreateShare(req);
  // Overwrites req's copy of the password once CreateShare has returned, before st is tested so
  // that a failure passes here too.
  std::fill(req.password.begin(), req.password.end(), '\0');
  if (!st) {
    term.Error("could not make the share: " + st.error().Text());
    return kExitFailed;
  }
  return ks.serve(ctx);
}

}  // namespace

int RunContinueShare(const Context& ctx, const ContinueArgs& args, Terminal& term) {
  KeptSharing ks(term, args.rendezvous, args.hideIP, args.keepTrying);
  if (auto st = ks.make(); !st) {
    term.Error(st.error().Text());
    return kExitUsage;
  }
  auto st = ks.core().ContinueKeptShare(args.id);
  if (!st) {
    // The error text doubles as a code: exactly "pick" or "gone" selects a message written for
    // people, and other errors are shown through ErrorLine.
    const std::string code = st.error().Text();
    if (code == "pick") {
      term.Error("A file of that share changed since it was shared, so its link can't offer it any more. "
                 "quillfen forget " + args.id + " drops it; share the files again with quillfen send.");
    } else if (code == "gone") {
      term.Error("That kept share is gone (it ended, expired, or can't be opened here). quillfen kept lists the ones left.");
    } else if (platform::IsKeyUnavailable(st.error())) {
      term.Error("The secrets of that kept share can't be read right now (" + ErrorLine(st.error()) +
                 "). Nothing was changed; try again later.");
    } else {
      term.Error("could not continue the share: " + ErrorLine(st.error()));
    }
    return kExitFailed;
  }
  return ks.serve(ctx);
}

namespace {

// The host of a share that is not kept: a new share ID and registration key, the picked files
// and the terminal's switches; nullopt (after saying why) without a random source.
std::optional<peer::HostOptions> hostOptions(const SendArgs& args, const rendezvous::BaseAddress& base,
                                             const PickedFiles& picked, std::string password, Terminal& term) {
  peer::HostOptions opts;
  opts.Rendezvous = base;
  if (const char* tok = std::getenv("QUILLFEN_RENDEZVOUS_TOKEN")) opts.Token = tok;
  opts.Password = std::move(password);

  auto share = wire::NewShare();
  auto reg = wire::NewRegKey();
  if (!share || !reg) {
    term.Error("could not make a share: no random source");
    return std::nullopt;
  }
  opts.Share = *share;
  opts.RegKey.assign(reg->begin(), reg->end());
  opts.Meta.From = args.from;
  // A single file is described by Meta and Open, several by Files. In the second case Name and
  // Size are not set here, and later code takes the size from the finished host's Meta.
  if (picked.size() == 1) {
    opts.Meta.Name = picked[0].first.filename().string();
    opts.Meta.Size = picked[0].second;
    opts.Open = peer::OpenPath(picked[0].first);
  } else {
    for (const auto& [path, size] : picked) {
      opts.Files.push_back(peer::FileSource{path.filename().string(), size, peer::OpenPath(path)});
    }
  }
  opts.MaxDownloads = args.downloads;
  if (args.expires) opts.Expires = SystemClock().Now() + *args.expires;
  opts.HideIP = args.hideIP;
  opts.Punch = !args.hideIP && DirectHelp("QUILLFEN_PUNCH");
  opts.PortMap = !args.hideIP && DirectHelp("QUILLFEN_PORTMAP");
  opts.TCPDoor = opts.PortMap;
  return opts;
}

// The lines a share that is not kept prints once its host is made.
void announceHost(peer::Host& host, int downloads, Terminal& term) {
  const auto& files = host.Files();
  if (files.empty()) {
    term.Say("Sharing " + host.Meta().Name + " (" + FormatSize(host.Meta().Size) + ").");
  } else {
    term.Say(Format("Sharing %zu files (%s) as one archive.", files.size(), FormatSize(host.Meta().Size).c_str()));
  }
  std::string link = host.Link();
  if (auto qr = TerminalQR(link); qr && term.Interactive()) term.Say(*qr);
  term.Say("Link: " + link);
  if (downloads > 0) term.Say(Format("The share ends after %d download%s.", downloads, downloads == 1 ? "" : "s"));
  term.Say("Press Ctrl-C to stop sharing.");
}

// What the end of the host's run prints; the exit code.
int hostEnded(const Context& ctx, const Status& run, int done, Terminal& term) {
  // ctx is checked before run, because a run cut short by Ctrl-C may come back as an error and
  // should still count as an interruption.
  if (ctx.Done()) {
    term.Say("Stopped sharing (" + downloadsWord(done) + ").");
    return kExitInterrupted;
  }
  if (!run) {
    if (peer::IsCode(run.error(), peer::kForbidden) || peer::IsCode(run.error(), peer::kBusy)) {
      term.Error("the rendezvous service refused the share: " + ErrorLine(run.error()));
      return kExitRefused;
    }
    term.Error(ErrorLine(run.error()));
    return kExitFailed;
  }
  term.Say("The share ended (" + downloadsWord(done) + ").");
  return kExitOK;
}

}  // namespace

int RunSend(const Context& ctx, const SendArgs& args, Terminal& term) {
  auto base = rendezvous::BaseURL(ServiceAddress(args.rendezvous));
  if (!base) {
    term.Error(base.error().Text());
    return kExitUsage;
  }
  auto picked = pickFiles(args.files, term);
  if (!picked) return kExitUsage;
  std::string password;
  if (args.passwordStdin) {
    auto pw = ReadStdinLine();
    // A failed read and an empty line are both refused, so --password-stdin can't quietly lead to
    // a share without a password.
    if (!pw || pw->empty()) {
      term.Error("--password-stdin: standard input held no password");
      return kExitUsage;
    }
    password = *pw;
  }
  if (args.keep) {
    std::vector<std::string> paths;
    for (const auto& [path, size] : *picked) paths.push_back(path.string());
    return sendKept(ctx, args, paths, std::move(password), term);
  }
  auto opts = hostOptions(args, *base, *picked, std::move(password), term);
  if (!opts) return kExitFailed;

  Receivers receivers;
  if (args.approve) {
    // Holds term and receivers by reference; both outlive the host, which is declared after them.
    // No answer counts as a no.
    opts->Approve = [&](const Context& c, const peer::ApprovalRequest& req) {
      auto yes = term.Ask(receivers.Name(req.SID) + " asks for the files. Matching code " + req.Code +
                              ": does the receiver see the same code? Send",
                          false, c);
      if (!yes) term.Say(receivers.Name(req.SID) + ": not approved (no answer).");
      return yes.value_or(false);
    };
  }
  std::atomic<int64_t> total{0};
  // The link goes out only once the service has the share ("ready"); until then each failure
  // says why, and a service that stays out of reach ends the command.
  ServiceWatch service(ServiceName(*base), args.keepTrying);
  // A context of its own lets the callback stop the host without ending ctx, and that difference
  // is how the code after Run tells a give-up from Ctrl-C.
  auto [hostCtx, stopHost] = Context::WithCancel(ctx);
  std::atomic<bool> gaveUp{false};
  // Null until NewHost has returned, since the callback is built before the host it has to
  // announce.
  std::atomic<peer::Host*> running{nullptr};
  opts->OnEvent = [&, stopHost](const peer::Event& ev) {
    if (ev.Kind == peer::EventKind::Registered && !service.IsReady()) {
      if (ev.Err) {
        auto step = service.Failed(*ev.Err);
        if (!step.line.empty()) term.Error(step.line);
        if (step.giveUp && !gaveUp.exchange(true)) stopHost(std::nullopt);
        return;
      }
      // True once only, so a later registration doesn't print the link again. The event then goes
      // on to printEvent like the others.
      if (service.Ready()) {
        if (peer::Host* h = running.load()) announceHost(*h, args.downloads, term);
      }
    }
    printEvent(term, receivers, total.load(), ev);
  };

  auto host = peer::NewHost(std::move(*opts));
  if (!host) {
    term.Error(host.error().Text());
    return kExitUsage;
  }
  // total and running are set before Run, as the callbacks read both once the host is at work.
  total = (*host)->Meta().Size;
  running = host->get();
  term.Say("Registering the share at " + ServiceName(*base) + "…");
  Status run = (*host)->Run(hostCtx);
  if (gaveUp && !ctx.Done()) {
    term.Error(service.GaveUpLine());
    return kExitFailed;
  }
  return hostEnded(ctx, run, (*host)->Completed(), term);
}

}  // namespace qf::cli
