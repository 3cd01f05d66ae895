#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <thread>

#include "cli/commands.h"
#include "cli/format.h"
#include "cli/words.h"
#include "desktop/link.h"
#include "desktop/save.h"
#include "keep/kept.h"
#include "keep/record.h"
#include "peer/connreport.h"
#include "peer/errors.h"
#include "peer/receive.h"
#include "platform/folders.h"
#include "platform/linux/key_protector.h"
#include "platform/linux/xdg_folders.h"
#include "rendezvous/client.h"
#include "zipstream/extractor.h"

namespace qf::cli {

namespace {

namespace fs = std::filesystem;

constexpr int kMaxTries = 40;

// Codes after which a receiver keeps trying.
bool retryable(const std::string& code) {
  static const std::set<std::string> codes = {"connection_lost", "paused",      "host_gone", "timeout", "disconnected",
                                               "unreachable",     "not_found",   "busy",      "no_direct"};
  return codes.count(code) > 0;
}

std::string classify(const Error& err, bool joined) {
  if (Is(err, peer::ErrNoDirect)) return "no_direct";
  if (Is(err, peer::errThisLinkIsNotValid)) return "invalid_link";
  if (desktop::IsSave(err)) return "save";
  if (auto* s = As<peer::SessionError>(err)) return s->Code == "closed" ? "host_gone" : s->Code;
  if (auto* s = As<rendezvous::ServerError>(err)) return s->Code == "closed" ? "host_gone" : s->Code;
  if (!joined) return "unreachable";
  if (err.Text().rfind("the sender stopped the transfer", 0) == 0) return "aborted";
  return "disconnected";
}

// The kind of wait a retryable code means.
std::string waitKind(const std::string& code) {
  if (code == "busy" || code == "paused") return code;
  return code == "unreachable" ? "offline" : "away";
}

std::chrono::milliseconds retryEvery() {
  // Tests shorten the wait between checks; people get the usual 15 seconds.
  if (const char* v = std::getenv("QUILLFEN_RETRY_EVERY_MS"); v && *v) return std::chrono::milliseconds(std::atoll(v));
  return std::chrono::seconds(15);
}

class multiOutput : public peer::Output {
 public:
  explicit multiOutput(std::unique_ptr<zipstream::Extractor> x) : x_(std::move(x)) {}
  ~multiOutput() override {
    if (!closed_) x_->Abort();
  }
  Status Write(ByteView data) override { return x_->Write(data); }
  Status Close() override {
    closed_ = true;
    return x_->Close();
  }

 private:
  std::unique_ptr<zipstream::Extractor> x_;
  bool closed_ = false;
};

// What one run of `receive` keeps between attempts.
struct download {
  desktop::FoundLink link;
  fs::path outDir;
  fs::path keptDir;
  std::string hexID;
  std::unique_ptr<platform::Protector> protector;
  std::optional<desktop::single> single;
  std::unique_ptr<desktop::multi> multi;
  bool shownOffer = false;
  bool accepted = false;
  int64_t lastBytes = 0;
  int64_t total = -1;
  std::string code;  // matching code of the offer

  void forgetRecord() const {
    if (!keptDir.empty()) std::filesystem::remove(keep::RecordPath(keptDir, hexID));
  }
  // A part worth keeping holds at least one chunk and has its record.
  bool keepsPart() const {
    return single && single->have() >= keep::kChunk && !keptDir.empty() &&
           fs::exists(keep::RecordPath(keptDir, hexID));
  }
  void drop() {
    if (single) single->drop();
    forgetRecord();
    single.reset();
    if (multi) multi->drop();
  }
};

void showOffer(Terminal& term, const peer::Offer& offer) {
  if (!offer.Files.empty()) {
    term.Say(Sprintf("Offered: %zu files (%s) in a new folder.", offer.Files.size(), FormatSize(offer.Meta.Size).c_str()));
    size_t shown = 0;
    for (const auto& f : offer.Files) {
      if (++shown > 5) {
        term.Say(Sprintf("  + %zu more", offer.Files.size() - 5));
        break;
      }
      term.Say("  " + f.name + " (" + FormatSize(f.size) + ")");
    }
  } else {
    term.Say("Offered: " + offer.Meta.Name + " (" + FormatSize(offer.Meta.Size) + ")");
  }
  if (!offer.Meta.From.empty()) term.Say("From: " + offer.Meta.From);
  if (offer.Approval && !offer.Code.empty()) {
    term.Say("Matching code: " + offer.Code + " (the sender sees the same code and approves)");
  }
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
  download d;
  d.link = *found;
  platform::XdgFolders folders;
  d.outDir = args.out.empty() ? folders.Downloads() : fs::path(args.out);
  d.keptDir = platform::KeptFolder(folders);
  d.hexID = keep::HexShareID(found->share.IDString());
  d.protector = platform::NewProtector(folders);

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

  SpeedMeter meter;
  for (int tries = 0;;) {
    std::optional<keep::LoadedKept> kept;
    if (!d.keptDir.empty()) kept = keep::loadKept(d.keptDir, d.hexID, SystemClock().Now());
    bool joined = false;
    int64_t attemptStart = d.lastBytes;

    peer::ReceiveOptions opts;
    opts.Share = found->share;
    opts.Host = found->host;
    opts.Rendezvous = service;
    if (password) opts.Password = *password;
    if (term.Interactive() && !password) {
      opts.AskPassword = [&](const Context&) -> Result<std::string> {
        auto pw = term.AskSecret("This file has a password. Password: ");
        if (!pw || pw->empty()) return Fail(peer::MakeSessionError("bad_auth"));
        password = *pw;
        return *pw;
      };
    }
    opts.HideIP = args.hideIP;
    opts.Punch = !args.hideIP && DirectHelp("QUILLFEN_PUNCH");
    opts.PortMap = !args.hideIP && DirectHelp("QUILLFEN_PORTMAP");
    opts.TCPDoor = opts.PortMap;
    opts.Continue = [&](const peer::Offer& offer) -> uint32_t {
      if (!kept || !offer.Files.empty()) return 0;
      if (!kept->rec.Same(offer.Meta.Name, offer.Meta.Size, offer.FID)) {
        term.Say("The file changed, so this starts from the beginning.");
        if (kept->rec.Part.size() > 5 && kept->rec.Part.ends_with(".part")) fs::remove(kept->rec.Part);
        d.forgetRecord();
        kept.reset();
        return 0;
      }
      return uint32_t(kept->kept / keep::kChunk);
    };
    opts.Accept = [&](const Context& c, const peer::Offer& offer) -> Result<std::unique_ptr<peer::Output>> {
      d.total = offer.Meta.Size;
      d.code = offer.Code;
      if (!d.shownOffer) {
        showOffer(term, offer);
        if (offer.Start > 0) {
          term.Say(FormatSize(int64_t(offer.Start) * keep::kChunk) + " of " + FormatSize(offer.Meta.Size) +
                   " already here; continuing.");
        }
        d.shownOffer = true;
      }
      if (!d.accepted && !args.yes) {
        auto yes = term.Ask("Download?", true, c);
        if (!yes) return Fail("no terminal to ask on; run with --yes to download without asking");
        if (!*yes) return Fail(peer::MakeSessionError("closed_by_you"));
      }
      d.accepted = true;
      if (!offer.Files.empty()) {
        if (!d.multi) {
          auto m = desktop::newMulti(d.outDir, offer.Files, offer.Meta.From);
          if (!m) return std::unexpected(m.error());
          d.multi = std::move(*m);
        }
        auto x = std::make_unique<zipstream::Extractor>(offer.Files, d.multi->factory());
        return std::unique_ptr<peer::Output>(std::make_unique<multiOutput>(std::move(x)));
      }
      if (offer.Start > 0 && kept) {
        d.single = desktop::singleOf(kept->rec.Part, offer.Meta.Name);
      } else if (!d.single) {
        auto s = desktop::newSingle(d.outDir, offer.Meta.Name);
        if (!s) return std::unexpected(s.error());
        d.single = std::move(*s);
      }
      d.lastBytes = int64_t(offer.Start) * keep::kChunk;
      std::optional<keep::KeptRecord> record;
      if (!offer.FID.empty() && offer.Meta.Size >= 0) {
        record = keep::keepRecord(d.keptDir, kept ? std::optional<keep::Record>(kept->rec) : std::nullopt,
                                  keep::KeepOffer{found->share.IDString(), offer.Meta.Name, offer.Meta.Size, offer.FID,
                                                  false, int64_t(offer.Start)},
                                  d.single->part, found->link, d.protector.get(), SystemClock().Now());
      }
      auto w = d.single->writer(int64_t(offer.Start), record ? record->onSync : nullptr);
      if (!w) return std::unexpected(w.error());
      return std::unique_ptr<peer::Output>(std::move(*w));
    };
    opts.OnEvent = [&](const peer::Event& ev) {
      switch (ev.Kind) {
        case peer::EventKind::Joined: joined = true; break;
        case peer::EventKind::Held:
          term.Say("The sender is slowing down password attempts; the next try can take a few minutes.");
          break;
        case peer::EventKind::ApprovalWait: term.Say("Waiting for the sender to approve…"); break;
        case peer::EventKind::Connecting: term.Say("Connecting directly to the sender…"); break;
        case peer::EventKind::Connected:
          term.Say("Connected directly" + (ev.Path.empty() ? "" : " (" + ev.Path + ")") + ". Receiving…");
          break;
        case peer::EventKind::Progress: {
          d.lastBytes = ev.Bytes;
          int64_t total = ev.Total > 0 ? ev.Total : d.total;
          meter.Add(SpeedMeter::Clock::now(), ev.Bytes);
          term.Progress(Bar(ev.Bytes, total, 30) + " " + ProgressLine(ev.Bytes, total, meter.BytesPerSecond()));
          break;
        }
        case peer::EventKind::Interrupted: term.Say("Reconnecting… The connection dropped for a moment."); break;
        case peer::EventKind::Resumed: term.Say("Connection back. Receiving…"); break;
        case peer::EventKind::Portmap: term.Say("Router door: " + ev.Code + "."); break;
        case peer::EventKind::Punch: term.Say("Hole punching: " + ev.Code + "."); break;
        default: break;
      }
    };

    peer::ReceiveOutcome out = peer::Receive(ctx, std::move(opts));
    if (out.ok()) {
      term.Progress(Bar(out.result.Bytes, out.result.Bytes, 30) + " " + ProgressLine(out.result.Bytes, out.result.Bytes, 0),
                    true);
      if (d.multi) {
        term.Say(Sprintf("Saved %zu files in the folder %s.", d.multi->savedCount(), d.multi->dir.string().c_str()));
      } else if (d.single) {
        d.single->finish();
        d.forgetRecord();
        term.Say("Saved as " + d.single->final.string() + ".");
      }
      return kExitOK;
    }

    const Error& err = *out.err;
    if (ctx.Done()) {
      if (d.keepsPart()) {
        term.Say("Paused with " + FormatSize(d.single->have()) + " here. Run the same command again to continue.");
      } else {
        d.drop();
        term.Say("Stopped.");
      }
      return kExitInterrupted;
    }
    std::string code = classify(err, joined);
    bool progress = d.lastBytes > attemptStart;
    bool partExists = d.keepsPart() || (d.multi && d.multi->savedCount() > 0);
    if (code == "closed_by_you" || !retryable(code) || (code == "busy" && !d.code.empty() && !partExists) ||
        (code == "timeout" && !partExists) || code == "no_direct") {
      if (code == "busy" && !d.code.empty()) code = "busy_approval";
      if (code == "no_direct") {
        term.Error(FailureWords(code));
        if (auto* de = As<peer::DirectError>(err)) term.Say("Connection report:\n" + de->Report);
        if (!d.keepsPart()) d.drop();
        return kExitFailed;
      }
      if (code == "closed_by_you") {
        d.drop();
        term.Say("Not downloaded.");
        return kExitOK;
      }
      if (code == "changed" || code == "expired" || !d.keepsPart()) d.drop();
      std::string words = FailureWords(code);
      if (words.rfind("Something went wrong", 0) == 0) words += " (" + err.Text() + ")";
      term.Error(words);
      if (d.multi && d.multi->savedCount() > 0) {
        term.Say(Sprintf("%zu of %zu files were saved before it stopped; each of those is complete.",
                         d.multi->savedCount(), d.multi->list.size()));
      }
      static const std::set<std::string> refusals = {"denied", "expired", "bad_auth", "invalid_link", "busy_approval",
                                                     "rate_limited"};
      return refusals.count(code) ? kExitRefused : kExitFailed;
    }
    if (code == "connection_lost" && progress) {
      term.Say("Reconnecting…");
      continue;
    }
    if (++tries >= kMaxTries) {
      term.Error(WaitTitle(waitKind(code)) + " Stopped checking.");
      if (!d.keepsPart()) d.drop();
      return kExitFailed;
    }
    auto wait = retryEvery();
    term.Say(WaitTitle(waitKind(code)) + Sprintf(" Checking again in %lld s (check %d of %d).",
                                       static_cast<long long>((wait.count() + 999) / 1000), tries, kMaxTries));
    if (ctx.WaitFor(wait)) {
      if (d.keepsPart()) {
        term.Say("Paused with " + FormatSize(d.single->have()) + " here. Run the same command again to continue.");
      } else {
        d.drop();
      }
      return kExitInterrupted;
    }
  }
}

}  // namespace qf::cli
