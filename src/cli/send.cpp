#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>

#include "build_settings.h"
#include "cli/commands.h"
#include "cli/format.h"
#include "cli/lines.h"
#include "cli/terminal_qr.h"
#include "peer/errors.h"
#include "peer/host.h"
#include "rendezvous/client.h"
#include "wire/keys.h"

namespace qf::cli {

std::string ServiceAddress(const std::string& flag) {
  if (!flag.empty()) return flag;
  if (const char* env = std::getenv("QUILLFEN_RENDEZVOUS"); env && *env) return env;
  return settings::kDefaultServiceHost;
}

bool DirectHelp(const char* env) {
  const char* v = std::getenv(env);
  return v == nullptr || std::string(v) != "0";
}

namespace {

// Receivers are numbered in the order they join, so people never see session IDs.
class Receivers {
 public:
  std::string Name(const std::string& sid) {
    std::lock_guard lock(mu_);
    auto [it, added] = numbers_.emplace(sid, int(numbers_.size()) + 1);
    return Sprintf("Receiver %d", it->second);
  }
  SpeedMeter& Meter(const std::string& sid) {
    std::lock_guard lock(mu_);
    return meters_[sid];
  }

 private:
  std::mutex mu_;
  std::map<std::string, int> numbers_;
  std::map<std::string, SpeedMeter> meters_;
};

}  // namespace

int RunSend(const Context& ctx, const SendArgs& args, Terminal& term) {
  auto base = rendezvous::BaseURL(ServiceAddress(args.rendezvous));
  if (!base) {
    term.Error(base.error().Text());
    return kExitUsage;
  }

  peer::HostOptions opts;
  opts.Rendezvous = *base;
  if (const char* tok = std::getenv("QUILLFEN_RENDEZVOUS_TOKEN")) opts.Token = tok;

  std::vector<std::pair<std::filesystem::path, int64_t>> picked;
  for (const auto& f : args.files) {
    struct stat st{};
    if (::stat(f.c_str(), &st) != 0) {
      term.Error("cannot read " + f + ": " + std::strerror(errno));
      return kExitUsage;
    }
    if (!S_ISREG(st.st_mode)) {
      term.Error(f + " is not a regular file");
      return kExitUsage;
    }
    picked.emplace_back(std::filesystem::absolute(f), int64_t(st.st_size));
  }
  if (args.passwordStdin) {
    auto pw = ReadStdinLine();
    if (!pw || pw->empty()) {
      term.Error("--password-stdin: standard input held no password");
      return kExitUsage;
    }
    opts.Password = *pw;
  }

  auto share = wire::NewShare();
  auto reg = wire::NewRegKey();
  if (!share || !reg) {
    term.Error("could not make a share: no random source");
    return kExitFailed;
  }
  opts.Share = *share;
  opts.RegKey.assign(reg->begin(), reg->end());
  opts.Meta.From = args.from;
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

  Receivers receivers;
  if (args.approve) {
    opts.Approve = [&](const Context& c, const peer::ApprovalRequest& req) {
      auto yes = term.Ask(receivers.Name(req.SID) + " asks for the files. Matching code " + req.Code +
                              ": does the receiver see the same code? Send",
                          false, c);
      if (!yes) term.Say(receivers.Name(req.SID) + ": not approved (no answer).");
      return yes.value_or(false);
    };
  }

  std::atomic<int64_t> total{0};
  opts.OnEvent = [&](const peer::Event& ev) {
    std::string who = ev.SID.empty() ? "" : receivers.Name(ev.SID);
    if (ev.Kind == peer::EventKind::Progress) {
      auto& meter = receivers.Meter(ev.SID);
      meter.Add(SpeedMeter::Clock::now(), ev.Bytes);
      int64_t t = ev.Total > 0 ? ev.Total : total.load();
      term.Progress(who + " " + Bar(ev.Bytes, t, 24) + " " + ProgressLine(ev.Bytes, t, meter.BytesPerSecond()));
      return;
    }
    if (std::string line = SenderEventLine(who, ev); !line.empty()) term.Say(line);
  };

  auto host = peer::NewHost(std::move(opts));
  if (!host) {
    term.Error(host.error().Text());
    return kExitUsage;
  }
  total = (*host)->Meta().Size;
  std::string link = (*host)->Link();
  const auto& files = (*host)->Files();
  if (files.empty()) {
    term.Say("Sharing " + (*host)->Meta().Name + " (" + FormatSize((*host)->Meta().Size) + ").");
  } else {
    term.Say(Sprintf("Sharing %zu files (%s) as one archive.", files.size(), FormatSize((*host)->Meta().Size).c_str()));
  }
  if (auto qr = TerminalQR(link); qr && term.Interactive()) term.Say(*qr);
  term.Say("Link: " + link);
  if (args.downloads > 0) term.Say(Sprintf("The share ends after %d download%s.", args.downloads, args.downloads == 1 ? "" : "s"));
  term.Say("Press Ctrl-C to stop sharing.");

  Status run = (*host)->Run(ctx);
  int done = (*host)->Completed();
  if (ctx.Done()) {
    term.Say(Sprintf("Stopped sharing (%d download%s).", done, done == 1 ? "" : "s"));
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
  term.Say(Sprintf("The share ended (%d download%s).", done, done == 1 ? "" : "s"));
  return kExitOK;
}

}  // namespace qf::cli
