#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "cli/commands.h"
#include "cli/format.h"
#include "cli/lines.h"
#include "cli/words.h"
#include "desktop/link.h"
#include "desktop/receive_policy.h"
#include "peer/connreport.h"
#include "peer/errors.h"
#include "peer/receive.h"
#include "platform/folders.h"
#include "platform/linux/key_protector.h"
#include "platform/linux/xdg_folders.h"
#include "rendezvous/client.h"
#include "wire/chunk.h"

namespace qf::cli {

namespace {

namespace fs = std::filesystem;

// The person at the terminal said no to the offer.
const Error errDeclined("not downloaded");
// No --yes and no terminal to ask on.
const Error errNoTerminal("no terminal to ask on; run with --yes to download without asking");

std::chrono::milliseconds retryEvery() {
  // Tests shorten the wait between checks; people get the usual one.
  if (const char* v = std::getenv("QUILLFEN_RETRY_EVERY_MS"); v && *v) return std::chrono::milliseconds(std::atoll(v));
  return desktop::kRetryEvery;
}

// Codes that mean the sender (or the link) refused, rather than that something broke.
bool refusal(const std::string& code) {
  for (const char* c : {peer::kDenied, peer::kExpired, peer::kBadAuth, desktop::kInvalidLink, desktop::kBusyApproval,
                        "rate_limited"}) {
    if (code == c) return true;
  }
  return false;
}

std::string pausedLine(int64_t have) {
  return "Paused with " + FormatSize(have) + " here. Run the same command again to continue.";
}

}  // namespace

int RunReceive(const Context& ctx, const ReceiveArgs& args, Terminal& term) {
  auto found = desktop::FindLink(args.text);
  if (!found) {
    if (Is(found.error(), desktop::ErrNoKey)) {
      term.Error("This link is missing its key, the part after the #. Ask the sender to paste the whole link again.");
    } else {
      term.Error("That isn't a complete Quillfen link.");
    }
    return kExitUsage;
  }
  std::optional<std::string> password;
  if (args.passwordStdin) {
    password = ReadStdinLine();
    if (!password || password->empty()) {
      term.Error("--password-stdin: standard input held no password");
      return kExitUsage;
    }
  }
  std::optional<rendezvous::BaseAddress> service;
  if (!args.rendezvous.empty()) {
    auto b = rendezvous::BaseURL(args.rendezvous);
    if (!b) {
      term.Error(b.error().Text());
      return kExitUsage;
    }
    service = *b;
  }

  platform::XdgFolders folders;
  auto protector = platform::NewProtector(folders);
  desktop::DownloadFiles files(args.out.empty() ? folders.Downloads() : fs::path(args.out),
                               platform::KeptFolder(folders), found->link, found->share.IDString(), protector.get());
  files.restore(SystemClock().Now());

  SpeedMeter meter;
  desktop::Checks checks;
  bool check = false;        // the next attempt is a check made while waiting
  bool shownOffer = false;
  bool accepted = false;     // the person said yes (or --yes)
  bool approval = false;     // the offer needs the sender's approval
  int64_t bytes = 0;         // held so far
  int64_t total = -1;
  for (;;) {
    desktop::Attempt att;
    att.check = check;
    att.start = bytes;

    peer::ReceiveOptions opts;
    opts.Share = found->share;
    opts.Host = found->host;
    opts.Rendezvous = service;
    if (password) opts.Password = *password;
    opts.AskPassword = [&](const Context&) -> Result<std::string> {
      if (!term.Interactive()) return Fail(desktop::ErrPasswordNeeded);
      auto pw = term.AskSecret("This file has a password. Password: ");
      if (!pw || pw->empty()) return Fail(desktop::ErrPasswordNeeded);
      password = *pw;
      return *pw;
    };
    opts.HideIP = args.hideIP;
    opts.Punch = !args.hideIP && DirectHelp("QUILLFEN_PUNCH");
    opts.PortMap = !args.hideIP && DirectHelp("QUILLFEN_PORTMAP");
    opts.TCPDoor = opts.PortMap;
    if (files.canContinue()) opts.Continue = [&](const peer::Offer& offer) { return files.continueAt(offer); };
    opts.Accept = [&](const Context& c, const peer::Offer& offer) -> Result<std::unique_ptr<peer::Output>> {
      switch (files.checkOffer(offer)) {
        case desktop::OfferCheck::Changed: return Fail(desktop::ErrChanged);
        case desktop::OfferCheck::Dropped: term.Say("The file changed, so this starts from the beginning."); break;
        case desktop::OfferCheck::Fresh: break;
      }
      approval = offer.Approval;
      total = offer.Meta.Size;
      if (!shownOffer) {
        for (const auto& line : OfferLines(offer)) term.Say(line);
        if (offer.Start > 0) {
          term.Say(FormatSize(int64_t(offer.Start) * int64_t(wire::kChunkSize)) + " of " +
                   FormatSize(offer.Meta.Size) + " already here; continuing.");
        }
        shownOffer = true;
      }
      if (!accepted && !args.yes) {
        auto yes = term.Ask("Download?", true, c);
        if (!yes) return Fail(errNoTerminal);
        if (!*yes) return Fail(errDeclined);
      }
      accepted = true;
      auto out = files.accept(offer, SystemClock().Now());
      if (out) {
        bytes = offer.Files.empty() ? int64_t(offer.Start) * int64_t(wire::kChunkSize) : 0;
        att.start = bytes;
      }
      return out;
    };
    opts.OnEvent = [&](const peer::Event& ev) {
      switch (ev.Kind) {
        case peer::EventKind::Joined: att.joined = true; break;
        case peer::EventKind::Connecting:
          att.net = ev.Net;
          att.peer = ev.PeerNet;
          break;
        case peer::EventKind::Progress: {
          att.last = bytes = ev.Bytes;
          int64_t t = ev.Total > 0 ? ev.Total : total;
          meter.Add(SpeedMeter::Clock::now(), ev.Bytes);
          term.Progress(Bar(ev.Bytes, t, 30) + " " + ProgressLine(ev.Bytes, t, meter.BytesPerSecond()));
          return;
        }
        default: break;
      }
      if (std::string line = ReceiverEventLine(ev); !line.empty()) term.Say(line);
    };

    peer::ReceiveOutcome out = peer::Receive(ctx, std::move(opts));
    if (out.ok()) {
      term.Progress(Bar(out.result.Bytes, out.result.Bytes, 30) + " " + ProgressLine(out.result.Bytes, out.result.Bytes, 0),
                    true);
      desktop::Saved saved = files.finish();
      if (saved.folder) {
        term.Say(Sprintf("Saved %zu files in the folder %s.", saved.count, PathLine(saved.path.string()).c_str()));
      } else if (!saved.path.empty()) {
        term.Say("Saved as " + PathLine(saved.path.string()) + ".");
      }
      return kExitOK;
    }

    const Error& err = *out.err;
    if (ctx.Done()) {
      int64_t have = files.held();
      if (files.cleanUp(true)) term.Say(pausedLine(have));
      else term.Say("Stopped.");
      return kExitInterrupted;
    }
    if (Is(err, errDeclined)) {
      files.drop();
      term.Say("Not downloaded.");
      return kExitOK;
    }
    if (Is(err, errNoTerminal)) {
      files.cleanUp(true);
      term.Error(err.Text());
      return kExitUsage;
    }

    desktop::Facts facts;
    facts.attempt = att;
    facts.password = password && !password->empty();
    facts.approval = approval;
    facts.want = accepted || args.yes;
    facts.partExists = files.partExists();
    size_t savedFiles = files.savedCount(), listed = files.listed();
    desktop::Failure f = desktop::onError(err, facts);
    files.settle(f);
    switch (f.next) {
      case desktop::Next::Password:
        term.Error("This file has a password. Run again on a terminal to type it, or give it with --password-stdin.");
        return kExitRefused;
      case desktop::Next::WrongPassword:
        term.Error(FailureWords(peer::kBadAuth));
        return kExitRefused;
      case desktop::Next::NoDirect:
        term.Error(FailureWords(f.code));
        if (auto* de = As<peer::DirectError>(err)) term.Say(ReportLines(de->Report));
        return kExitFailed;
      case desktop::Next::Reconnect:
        term.Say("Reconnecting…");
        check = false;
        continue;
      case desktop::Next::Wait: {
        checks = desktop::waitFor(checks, att);
        if (checks.stopped) {
          files.cleanUp(true);
          term.Error(WaitTitle(f.wait) + " Stopped checking.");
          return kExitFailed;
        }
        auto wait = retryEvery();
        term.Say(WaitTitle(f.wait) + Sprintf(" Checking again in %lld s (check %d of %d).",
                                             static_cast<long long>((wait.count() + 999) / 1000), checks.tries + 1,
                                             desktop::kMaxChecks));
        if (ctx.WaitFor(wait)) {
          int64_t have = files.held();
          if (files.cleanUp(true)) term.Say(pausedLine(have));
          return kExitInterrupted;
        }
        check = true;
        continue;
      }
      case desktop::Next::Failed:
      case desktop::Next::Ready:
      case desktop::Next::Paused:
        break;
    }
    term.Error(FailureLine(f.code, err));
    if (savedFiles > 0) {
      term.Say(Sprintf("%zu of %zu files were saved before it stopped; each of those is complete.", savedFiles, listed));
    }
    return refusal(f.code) ? kExitRefused : kExitFailed;
  }
}

}  // namespace qf::cli
