// `quillfen receive`, `quillfen kept` and `quillfen continue`: the terminal drives the desktop
// receive controller and prints what it publishes, so retrying, waiting and resuming follow the
// same rules as in the window.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <mutex>

#include "cli/commands.h"
#include "cli/format.h"
#include "cli/lines.h"
#include "cli/service.h"
#include "cli/words.h"
#include "desktop/kept_download.h"
#include "desktop/link.h"
#include "desktop/receive_policy.h"
#include "desktop/receiver.h"
#include "keep/kept.h"
#include "peer/errors.h"
#include "peer/receive.h"
#include "platform/folders.h"
#include "platform/system.h"
#include "rendezvous/client.h"
#include "sanitize/sanitize.h"

namespace qf::cli {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The connection report's line for a machine with nothing but loopback.
constexpr const char* kNoLocalAddress = "no local address to connect from";

std::chrono::milliseconds retryEvery() {
  // Tests shorten the wait between checks; people get the usual one.
  if (const char* v = std::getenv("QUILLFEN_RETRY_EVERY_MS"); v && *v) return std::chrono::milliseconds(std::atoll(v));
  return desktop::kRetryEvery;
}

// Views as the receiver publishes them, read by the terminal's thread.
class ViewQueue {
 public:
  // Each view is queued, not just the latest, so the loop sees short-lived states too and in the
  // order they were published.
  void push(const desktop::RecvView& v) {
    std::lock_guard lock(mu_);
    q_.push_back(v);
    cv_.notify_all();
  }
  // The next view; nullopt once ctx has ended.
  std::optional<desktop::RecvView> next(const Context& ctx) {
    // The callback takes the mutex before notifying; otherwise the context could end between the
    // waiter's test and its sleep, and the wake-up would be lost. The guard is made before this
    // thread locks, as both use the same mutex.
    DoneGuard wake(ctx, [this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !q_.empty() || ctx.Done(); });
    // The queue is tested, not the context: views that were already queued are still handed out
    // after Ctrl-C, and nullopt comes once they are used up.
    if (q_.empty()) return std::nullopt;
    desktop::RecvView v = std::move(q_.front());
    q_.pop_front();
    return v;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<desktop::RecvView> q_;
};

// The error the last attempt ended with: its cause is told where the view only has a code.
class LastError {
 public:
  void set(std::optional<Error> err) {
    std::lock_guard lock(mu_);
    err_ = std::move(err);
  }
  std::optional<Error> get() const {
    std::lock_guard lock(mu_);
    return err_;
  }

 private:
  mutable std::mutex mu_;
  std::optional<Error> err_;
};

struct ReceiveRun {
  std::string text;       // holds the link
  std::string out;        // empty: the Downloads folder
  std::string password;   // from --password-stdin
  bool yes = false;       // download without asking
  bool restore = false;   // continue a kept part at once
  bool hideIP = false;
  std::string rendezvous;
  std::shared_ptr<LastError> last = std::make_shared<LastError>();
};

// The service a receive talks to, as people know it: --rendezvous, else the link's host.
std::string serviceName(const ReceiveRun& run) {
  if (!run.rendezvous.empty()) {
    if (auto b = rendezvous::BaseURL(run.rendezvous)) return b->host + (b->port.empty() ? "" : ":" + b->port);
  }
  auto found = desktop::FindLink(run.text);
  return found ? found->host : "the rendezvous service";
}

desktop::ReceiverConfig receiverConfig(const ReceiveRun& run, const platform::Folders& folders,
                                       std::shared_ptr<platform::Protector> protector, Terminal& term) {
  desktop::ReceiverConfig cfg;
  cfg.recvRendezvous = run.rendezvous;
  cfg.downloads = run.out.empty() ? folders.Downloads() : fs::path(run.out);
  cfg.kept = platform::KeptFolder(folders);
  cfg.protect = std::move(protector);
  cfg.hideIP = run.hideIP;
  cfg.punch = !run.hideIP && DirectHelp("QUILLFEN_PUNCH");
  cfg.portMap = !run.hideIP && DirectHelp("QUILLFEN_PORTMAP");
  cfg.tcpDoor = *cfg.portMap;
  cfg.retryEvery = retryEvery();
  cfg.password = run.password;
  // The session's own events carry details the view does not (the path, router doors): they
  // are printed as they happen, the decisions come from the views.
  cfg.receive = [&term, last = run.last](const Context& c, peer::ReceiveOptions o) {
    peer::EventFunc inner = std::move(o.OnEvent);
    o.OnEvent = [&term, inner](const peer::Event& ev) {
      if (std::string line = ReceiverEventLine(ev); !line.empty()) term.Say(line);
      if (inner) inner(ev);
    };
    auto out = peer::Receive(c, std::move(o));
    last->set(out.err);
    return out;
  };
  return cfg;
}

// The terminal's side of one receiver: what each published view prints and does.
class ReceiveLoop {
 public:
  ReceiveLoop(const Context& ctx, const ReceiveRun& run, Terminal& term, std::shared_ptr<desktop::Receiver> r,
              fs::path keptDir, fs::path saveDir)
      : ctx_(ctx), run_(run), term_(term), r_(std::move(r)), keptDir_(std::move(keptDir)), saveDir_(std::move(saveDir)) {}

  // Until the receiver is done, failed, refused or interrupted; the exit code.
  int run(ViewQueue& views) {
    // One view at a time on the terminal's thread: a question in onView holds up the printing of
    // later views, which wait in the queue.
    for (;;) {
      auto next = views.next(ctx_);
      if (!next) return interrupted();
      if (auto code = onView(*next)) return *code;
    }
  }

 private:
  int finish(bool keep, int code) {
    // Stop asks and Wait blocks until the receiver has ended. The publish hook refers to a queue
    // in receiveThrough's frame, so returning earlier could leave it pushing into a queue that is
    // gone.
    r_->Stop(keep);
    r_->Wait();
    return code;
  }

  // Ctrl-C: the download is paused and kept when there is something worth keeping. What was
  // kept is read from the kept record once the stop is over: views come at most every 120 ms,
  // and a fast link fills many megabytes before the first one that counts them.
  int interrupted() {
    r_->Stop(true);
    r_->Wait();
    fs::path parts = run_.out.empty() ? platform::UserFolders().Downloads() : fs::path(run_.out);
    if (auto k = keep::loadKept(keptDir_, r_->HexID(), desktop::PartsIn(parts), SystemClock().Now())) {
      term_.Say("Paused with " + FormatSize(k->kept) +
                " here. Run the same command again to continue (or: quillfen continue " + r_->HexID() + ").");
    } else {
      term_.Say("Stopped.");
    }
    return kExitInterrupted;
  }

  std::optional<int> onView(const desktop::RecvView& v) {
    if ((v.state == "ready" || v.state == "receiving") && !shownOffer_ && !v.name.empty()) {
      if (v.changed) term_.Say("The file changed, so this starts from the beginning.");
      for (const auto& line : OfferLines(v)) term_.Say(line);
      shownOffer_ = true;
    }
    if (v.state == "ready") return onReady();
    if (v.state == "password") return onPassword(v);
    if (v.state == "receiving") {
      onReceiving(v);
    } else if (v.state == "waiting") {
      return onWaiting(v);
    } else if (v.state == "no_direct") {
      term_.Error(FailureWords(desktop::kNoDirect));
      if (!v.report.empty()) term_.Say(ReportLines(v.report));
      if (v.report.find(kNoLocalAddress) != std::string::npos) {
        term_.Error("this device has no network address besides loopback, so there is no path to the sender. "
                    "Connect it to a network and run the command again.");
      }
      return finish(true, kExitFailed);
    } else if (v.state == "failed") {
      term_.Error(FailureLine(v.error));
      if (v.error == desktop::kSave) {
        if (auto err = run_.last->get()) {
          std::string cause = ErrorLine(*err);
          if (cause.rfind("save: ", 0) == 0) cause.erase(0, 6);
          term_.Error("saving into " + PathLine(saveDir_.string()) + " failed: " + cause);
        }
      }
      if (v.savedCount > 0) {
        term_.Say(Format("%d of %d files were saved before it stopped; each of those is complete.", v.savedCount,
                          v.count));
      }
      return finish(true, desktop::refusal(v.error) ? kExitRefused : kExitFailed);
    } else if (v.state == "done") {
      term_.Progress(Bar(v.total, v.total, 30) + " " + ProgressLine(v.total, v.total, 0), true);
      if (!v.files.empty() || v.count > 1) {
        term_.Say(Format("Saved %d files in the folder %s.", v.savedCount, PathLine(v.savedPath).c_str()));
      } else {
        term_.Say("Saved as " + PathLine(v.savedPath) + ".");
      }
      return finish(true, kExitOK);
    }
    return std::nullopt;
  }

  std::optional<int> onReady() {
    // asked_ remembers an earlier yes: when the receiver becomes ready again, for example after
    // waiting for the sender, the download goes on without a second question.
    if (run_.yes || run_.restore || asked_) {
      r_->Download();
      return std::nullopt;
    }
    auto yes = term_.Ask("Download?", true, ctx_);
    asked_ = true;
    if (!yes) {
      // The next turn of run finds the context ended and, once the queue is empty, goes through
      // interrupted, which prints the pause message and gives exit code 130.
      if (ctx_.Done()) return std::nullopt;  // handled as an interruption on the next turn
      term_.Error("no terminal to ask on; run with --yes to download without asking");
      return finish(true, kExitUsage);
    }
    if (!*yes) {
      term_.Say("Not downloaded.");
      // The one place that stops without keeping: after a no, nothing should be left to continue.
      // Declining is a choice and not an error, so the exit code is 0.
      return finish(false, kExitOK);
    }
    r_->Download();
    return std::nullopt;
  }

  std::optional<int> onPassword(const desktop::RecvView& v) {
    // A password from standard input would be wrong again on a second try, and without a terminal
    // nobody can type another, so the first rejection ends the run.
    if (v.wrong && (!run_.password.empty() || !term_.Interactive())) {
      term_.Error(FailureWords(peer::kBadAuth));
      return finish(true, kExitRefused);
    }
    if (!term_.Interactive()) {
      term_.Error("This file has a password. Run again on a terminal to type it, or give it with --password-stdin.");
      return finish(true, kExitRefused);
    }
    // On a terminal each rejection leads to a new view and so to a new question, until the
    // password fits or the answer is empty.
    auto pw = term_.AskSecret(v.wrong ? "Wrong password. Password: " : "This file has a password. Password: ");
    if (!pw || pw->empty()) {
      term_.Error("No password given.");
      return finish(true, kExitRefused);
    }
    r_->SubmitPassword(*pw);
    return std::nullopt;
  }

  void onReceiving(const desktop::RecvView& v) {
    // Tells the user once that a kept part is being used. The flag is needed because v.kept and a
    // byte count can hold for many views in a row.
    if (!shownContinue_ && v.bytes > 0 && v.kept && v.phase != "reconnecting") {
      term_.Say(FormatSize(v.bytes) + " of " + FormatSize(v.total) + " already here; continuing.");
      shownContinue_ = true;
    }
    if (v.phase == "reconnecting") {
      term_.Say("Reconnecting…");
    } else if (v.bytes > 0 && (v.phase == "connected" || v.phase == "interrupted")) {
      // Only differences between samples count, so a kept part doesn't inflate the speed: 500 MB
      // at first and 510 MB a second later gives 10 MB/s.
      meter_.Add(SpeedMeter::Clock::now(), v.bytes);
      term_.Progress(Bar(v.bytes, v.total, 30) + " " + ProgressLine(v.bytes, v.total, meter_.BytesPerSecond()));
    }
  }

  std::optional<int> onWaiting(const desktop::RecvView& v) {
    // A service never reached in this run: its cause, and an end after a few tries, instead of
    // ten minutes of "no internet connection".
    if (v.wait == "offline" && !shownOffer_ && !v.checking) {
      if (auto err = run_.last->get()) {
        if (auto trouble = ServiceTroubleOf(*err, serviceName(run_))) {
          ++unreached_;
          if (trouble->line != lastTrouble_) term_.Error(trouble->line + ". " + trouble->hint);
          lastTrouble_ = trouble->line;
          if (trouble->hopeless || unreached_ >= kServiceTries) {
            term_.Error(Format("gave up after %d tr%s.", unreached_, unreached_ == 1 ? "y" : "ies"));
            return finish(true, kExitFailed);
          }
          auto wait = retryEvery();
          term_.Say(Format("Trying again in %lld s.", static_cast<long long>((wait.count() + 999) / 1000)));
          return std::nullopt;
        }
      }
    }
    if (v.stopped) {
      term_.Error(WaitTitle(v.wait) + " Stopped checking.");
      return finish(true, kExitFailed);
    }
    if (!v.checking) {
      auto wait = retryEvery();
      term_.Say(WaitTitle(v.wait) +
                Format(" Checking again in %lld s.", static_cast<long long>((wait.count() + 999) / 1000)));
    }
    return std::nullopt;
  }

  const Context& ctx_;
  const ReceiveRun& run_;
  Terminal& term_;
  std::shared_ptr<desktop::Receiver> r_;
  fs::path keptDir_;
  fs::path saveDir_;
  SpeedMeter meter_;
  bool shownOffer_ = false, asked_ = false, shownContinue_ = false;
  int unreached_ = 0;
  std::string lastTrouble_;
};

// Why text holds no usable link. A key is present but of the wrong length when something follows
// the "#" of a share link: a character lost or added on the way, not a link cut before its key.
std::string linkProblem(std::string_view text, const Error& err) {
  if (!Is(err, desktop::ErrNoKey)) return "That isn't a complete Quillfen link.";
  size_t s = text.find("/s/");
  size_t hash = s == std::string_view::npos ? s : text.find('#', s);
  if (hash != std::string_view::npos && hash + 1 < text.size() && !std::isspace(static_cast<unsigned char>(text[hash + 1]))) {
    return "The key in this link is damaged (a character is missing or extra after the #). Ask the sender to "
           "paste the whole link again.";
  }
  return "This link is missing its key, the part after the #. Ask the sender to paste the whole link again.";
}

// A folder that can't take the download is told before anything is asked of the sender.
std::optional<std::string> outProblem(const fs::path& out) {
  std::error_code ec;
  fs::path dir = out;
  // A folder still to be made is made under its nearest existing parent.
  while (!dir.empty() && !fs::exists(dir, ec) && dir.has_parent_path() && dir.parent_path() != dir) {
    dir = dir.parent_path();
  }
  const std::string shown = PathLine(out.string());
  if (fs::exists(dir, ec) && !fs::is_directory(dir, ec)) {
    std::string what = dir == out ? "it" : PathLine(dir.string());
    return "can't save into " + shown + ": " + what + " is a file, not a folder. Choose a folder with --out.";
  }
  std::string probe = (dir / ".quillfen-check-XXXXXX").string();
  int fd = ::mkstemp(probe.data());
  if (fd < 0) {
    return "can't save into " + shown + ": " + std::strerror(errno) + ". Choose a folder you can write to with --out.";
  }
  ::close(fd);
  ::unlink(probe.c_str());
  return std::nullopt;
}

int receiveThrough(const Context& ctx, const ReceiveRun& run, Terminal& term) {
  platform::UserFolders folders;
  ViewQueue views;
  desktop::Receiver::Hooks hooks;
  hooks.publish = [&views](const desktop::Receiver&, const desktop::RecvView& v) { views.push(v); };
  auto made = desktop::Receiver::Make(receiverConfig(run, folders, platform::NewProtector(folders), term),
                                      std::move(hooks), run.text);
  if (!made) {
    if (Is(made.error(), desktop::ErrNoKey) || Is(made.error(), desktop::ErrNotLink)) {
      term.Error(linkProblem(run.text, made.error()));
    } else {
      term.Error(made.error().Text());
    }
    return kExitUsage;
  }
  // A kept part of this link is taken up in any case; --yes (or continue) goes on at once,
  // otherwise the offer is shown first.
  (*made)->Start(run.yes || run.restore, true);
  return ReceiveLoop(ctx, run, term, *made, platform::KeptFolder(folders),
                     run.out.empty() ? folders.Downloads() : fs::path(run.out))
      .run(views);
}

// Why `quillfen continue` cannot take up a kept download.
std::string keptDownloadError(const Error& err) {
  if (Is(err, desktop::ErrKeptDamaged)) return ErrorLine(err) + ".";
  if (Is(err, desktop::ErrKeptElsewhere)) return ErrorLine(err) + ".";
  if (Is(err, desktop::ErrKeptGone)) {
    return "Nothing kept has that ID (no kept download and no kept share). quillfen kept lists the ones left.";
  }
  if (Is(err, keep::ErrLinkCleared)) {
    return "The link of that kept download can't be opened here, so it can't be continued.";
  }
  if (Is(err, desktop::ErrKeptOtherShare)) {
    return "The link of that kept download belongs to another share, so it can't be continued.";
  }
  return "The link of that kept download can't be read right now (" + ErrorLine(err) +
         "). Nothing was changed; try again later.";
}

}  // namespace

int RunReceive(const Context& ctx, const ReceiveArgs& args, Terminal& term) {
  ReceiveRun run;
  run.text = args.text;
  if (args.linkFromInput) {
    // A terminal gets a prompt that does not echo; anything else gives the first line.
    auto line = ::isatty(STDIN_FILENO) == 1 ? term.AskSecret("Paste the link (it is not shown): ") : ReadStdinLine();
    if (!line || line->empty()) {
      term.Error("no link given: pass it on standard input (quillfen receive - < file) or type it when asked");
      return kExitUsage;
    }
    run.text = std::move(*line);
  }
  run.out = args.out;
  run.yes = args.yes;
  run.hideIP = args.hideIP;
  if (auto found = desktop::FindLink(run.text); !found) {
    term.Error(linkProblem(run.text, found.error()));
    return kExitUsage;
  }
  if (!run.out.empty()) {
    if (auto problem = outProblem(run.out)) {
      term.Error(*problem);
      return kExitUsage;
    }
  }
  if (args.passwordStdin) {
    auto pw = ReadStdinLine();
    if (!pw || pw->empty()) {
      term.Error("--password-stdin: standard input held no password");
      return kExitUsage;
    }
    run.password = *pw;
  }
  if (!args.rendezvous.empty()) {
    if (auto b = rendezvous::BaseURL(args.rendezvous); !b) {
      term.Error(b.error().Text());
      return kExitUsage;
    }
    run.rendezvous = args.rendezvous;
  }
  return receiveThrough(ctx, run, term);
}

int RunContinue(const Context& ctx, const ContinueArgs& args, Terminal& term) {
  platform::UserFolders folders;
  fs::path dir = platform::KeptFolder(folders);
  if (!keep::validKeptID(args.id)) {
    term.Error("Nothing kept has that ID (no kept download and no kept share). quillfen kept lists them.");
    return kExitUsage;
  }
  auto protector = platform::NewProtector(folders);
  auto found = desktop::OpenKeptDownload(dir, args.id, args.out.empty() ? folders.Downloads() : fs::path(args.out),
                                         SystemClock().Now(), protector.get());
  if (!found && Is(found.error(), desktop::ErrKeptGone) && HasKeptShare(args.id)) {
    return RunContinueShare(ctx, args, term);
  }
  if (!found) {
    term.Error(keptDownloadError(found.error()));
    return kExitFailed;
  }
  ReceiveRun run;
  run.text = found->link;
  run.restore = true;
  run.out = args.out;
  run.hideIP = args.hideIP;
  run.rendezvous = args.rendezvous;
  return receiveThrough(ctx, run, term);
}

}  // namespace qf::cli
