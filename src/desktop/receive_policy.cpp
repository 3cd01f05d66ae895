#include "desktop/receive_policy.h"

#include <algorithm>
#include <array>

#include "keep/kept.h"
#include "peer/connreport.h"
#include "peer/errors.h"
#include "rendezvous/client.h"
#include "sanitize/sanitize.h"
#include "wire/chunk.h"
#include "zipstream/extractor.h"

namespace qf::desktop {

namespace fs = std::filesystem;

const Error ErrPasswordNeeded("password needed");
const Error ErrIdle("idle");
const Error ErrChanged("changed");
const Error ErrStale("stale");

namespace {

constexpr int64_t kChunk = int64_t(wire::kChunkSize);

// The output of several files: the archive is unpacked into the saver's folder as it arrives.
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

bool sameList(const std::vector<wire::FileEntry>& a, const std::vector<wire::FileEntry>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].name != b[i].name || a[i].size != b[i].size) return false;
  }
  return true;
}

}  // namespace

std::string classify(const Error& err, bool joined) {
  if (Is(err, peer::ErrNoDirect)) return kNoDirect;
  if (Is(err, peer::errThisLinkIsNotValid)) return kInvalidLink;
  if (IsSave(err)) return kSave;
  std::optional<std::string> code;
  if (auto* s = As<peer::SessionError>(err)) code = s->Code;
  else if (auto* s = As<rendezvous::ServerError>(err)) code = s->Code;
  if (code && !code->empty()) return *code == peer::kClosed ? kHostGone : *code;
  if (!joined) return kUnreachable;
  // The sender's abort with a reason of its own carries no code, only this text.
  if (err.Text().starts_with("the sender stopped the transfer")) return kAborted;
  return kDisconnected;
}

bool retryable(std::string_view code) {
  static constexpr std::array<std::string_view, 9> codes = {
      peer::kConnectionLost, peer::kPaused,   kHostGone,     peer::kTimeout, kDisconnected,
      kUnreachable,          peer::kNotFound, peer::kBusy,   kNoDirect};
  return std::find(codes.begin(), codes.end(), code) != codes.end();
}

std::string waitReason(std::string_view code) {
  if (code == peer::kBusy) return kWaitBusy;
  if (code == peer::kPaused) return kWaitPaused;
  if (code == kUnreachable) return kWaitOffline;
  return kWaitAway;
}

Failure onError(const Error& err, const Facts& facts) {
  if (Is(err, ErrPasswordNeeded)) return {Next::Password, "", Data::Keep, ""};
  if (peer::IsCode(err, peer::kBadAuth)) {
    // Without a password the link itself is taken to be wrong.
    if (!facts.password) return {Next::Failed, kInvalidLink, Data::Lose, ""};
    return {Next::WrongPassword, "", Data::Keep, ""};
  }
  if (Is(err, ErrIdle)) return {Next::Ready, "", Data::Keep, ""};
  if (Is(err, ErrChanged)) return {Next::Failed, kChanged, Data::Drop, ""};
  if (facts.paused) return {Next::Paused, "", Data::Keep, ""};
  return failed(classify(err, facts.attempt.joined), facts);
}

Failure failed(std::string_view code, const Facts& facts) {
  std::string c(code);
  if (!retryable(code)) return {Next::Failed, c, Data::Lose, ""};
  if (code == peer::kBusy && facts.approval && !facts.partExists) return {Next::Failed, kBusyApproval, Data::Drop, ""};
  if (code == peer::kTimeout && !facts.partExists) return {Next::Failed, c, Data::Drop, ""};
  Data data = facts.partExists ? Data::Keep : Data::Drop;
  if (code == kNoDirect) return {Next::NoDirect, c, data, ""};
  if (code == peer::kConnectionLost && facts.attempt.progress() && facts.want) return {Next::Reconnect, c, data, ""};
  return {Next::Wait, c, data, waitReason(code)};
}

Checks waitFor(Checks before, const Attempt& attempt) {
  Checks after;
  after.tries = attempt.check && !attempt.progress() ? before.tries + 1 : 0;
  after.stopped = after.tries >= kMaxChecks;
  return after;
}

bool sameOffer(const peer::Offer& a, const peer::Offer& b) {
  if (!a.Files.empty() || !b.Files.empty()) return sameList(a.Files, b.Files);
  if (!a.FID.empty() && !b.FID.empty()) {
    return a.FID == b.FID && a.Meta.Name == b.Meta.Name && a.Meta.Size == b.Meta.Size;
  }
  return a.Meta.Name == b.Meta.Name && a.Meta.Size == b.Meta.Size;
}

uint32_t continueFrom(const peer::Offer& kept, const peer::Offer& offer, int64_t limit) {
  if (kept.FID.empty() || offer.FID != kept.FID || offer.Meta.Name != kept.Meta.Name ||
      offer.Meta.Size != kept.Meta.Size || !kept.Files.empty() || !offer.Files.empty() || offer.Meta.Size <= 0) {
    return 0;
  }
  // The size is at least 1 here, so neither sum can overflow.
  int64_t last = (offer.Meta.Size - 1) / kChunk;
  int64_t whole = std::max<int64_t>(limit, 0) / kChunk;
  return uint32_t(std::min({last, whole, int64_t(UINT32_MAX)}));
}

DownloadFiles::DownloadFiles(fs::path downloads, fs::path keptDir, std::string link, std::string shareID,
                             platform::Protector* protect)
    : downloads_(std::move(downloads)),
      keptDir_(std::move(keptDir)),
      link_(std::move(link)),
      shareID_(std::move(shareID)),
      hexID_(keep::HexShareID(shareID_)),
      protect_(protect) {}

DownloadFiles::~DownloadFiles() = default;

std::optional<int64_t> DownloadFiles::restore(TimePoint now) {
  if (keptDir_.empty()) return std::nullopt;
  auto loaded = keep::loadKept(keptDir_, hexID_, now);
  if (!loaded || loaded->rec.Share != shareID_) return std::nullopt;
  rec_ = loaded->rec;
  restored_ = true;
  fromKept_ = true;
  durable_ = loaded->kept;
  single_ = singleOf(loaded->rec.Part, loaded->rec.Name);
  kept_ = true;
  peer::Offer o;
  o.Meta.Name = loaded->rec.Name;
  o.Meta.Size = loaded->rec.Size;
  o.FID = loaded->rec.FID;
  keptOffer_ = o;
  return loaded->kept;
}

bool DownloadFiles::canContinue() const { return kept_ && single_ && keptOffer_; }

uint32_t DownloadFiles::continueAt(const peer::Offer& offer) const {
  if (!canContinue()) return 0;
  int64_t limit = single_->have();
  if (durable_ >= 0 && durable_ < limit) limit = durable_;
  return continueFrom(*keptOffer_, offer, limit);
}

OfferCheck DownloadFiles::checkOffer(const peer::Offer& offer) {
  if (restored_) {
    restored_ = false;
    if (keptOffer_ && !sameOffer(offer, *keptOffer_)) {
      drop();
      return OfferCheck::Dropped;
    }
  }
  if (kept_ && keptOffer_ && !sameOffer(offer, *keptOffer_)) return OfferCheck::Changed;
  return OfferCheck::Fresh;
}

Result<std::unique_ptr<peer::Output>> DownloadFiles::accept(const peer::Offer& offer, TimePoint now) {
  std::unique_ptr<peer::Output> out;
  if (!offer.Files.empty()) {
    if (!multi_) {
      auto m = newMulti(downloads_, offer.Files, offer.Meta.From);
      if (!m) return std::unexpected(m.error());
      multi_ = std::move(*m);
    }
    out = std::make_unique<multiOutput>(std::make_unique<zipstream::Extractor>(offer.Files, multi_->factory()));
  } else {
    if (!single_) {
      auto s = newSingle(downloads_, offer.Meta.Name);
      if (!s) return std::unexpected(s.error());
      single_ = std::move(*s);
    }
    std::optional<keep::KeptRecord> record;
    if (!offer.FID.empty() && offer.Meta.Size >= 0) {
      record = keep::keepRecord(keptDir_, rec_,
                                keep::KeepOffer{shareID_, offer.Meta.Name, offer.Meta.Size, offer.FID, false,
                                                int64_t(offer.Start)},
                                single_->part, link_, protect_, now);
    }
    if (record) rec_ = record->rec;
    else rec_.reset();
    auto w = single_->writer(int64_t(offer.Start), record ? record->onSync : nullptr);
    if (!w) return std::unexpected(w.error());
    out = std::move(*w);
  }
  durable_ = -1;
  keptOffer_ = offer;
  return out;
}

bool DownloadFiles::partExists() const {
  return (single_ && single_->have() >= kChunk) || (multi_ && multi_->savedCount() > 0);
}

int64_t DownloadFiles::held() const { return single_ ? single_->have() : 0; }

size_t DownloadFiles::savedCount() const { return multi_ ? multi_->savedCount() : 0; }

size_t DownloadFiles::listed() const { return multi_ ? multi_->list.size() : 0; }

void DownloadFiles::settle(const Failure& f) {
  switch (f.data) {
    case Data::Keep:
      // failed() keeps only a part that exists; the password and idle ends leave things as they are.
      if (f.next != Next::Password && f.next != Next::WrongPassword && f.next != Next::Ready) kept_ = true;
      break;
    case Data::Drop: drop(); break;
    case Data::Lose: lose(f.code); break;
  }
}

Saved DownloadFiles::finish() {
  Saved s;
  if (multi_) {
    s.path = multi_->dir;
    s.count = multi_->savedCount();
    s.folder = true;
  } else if (single_) {
    single_->finish();
    s.path = single_->final;
    s.count = 1;
    s.renamed = s.path.filename().string() != single_->name;
  }
  s.name = s.path.filename().string();
  forgetRecord();
  single_.reset();
  multi_.reset();
  kept_ = false;
  return s;
}

void DownloadFiles::forgetRecord() {
  if (!keptDir_.empty()) {
    if (auto path = keep::RecordPath(keptDir_, hexID_); !path.empty()) {
      std::error_code ec;
      fs::remove(path, ec);
    }
  }
  rec_.reset();
  restored_ = false;
  fromKept_ = false;
  durable_ = -1;
}

void DownloadFiles::drop() {
  if (single_) single_->drop();
  if (multi_) multi_->drop();
  forgetRecord();
  single_.reset();
  multi_.reset();
  kept_ = false;
  keptOffer_.reset();
}

void DownloadFiles::lose(std::string_view code) {
  if (!fromKept_ || code == peer::kExpired) {
    drop();
    return;
  }
  // Let go of it without deleting anything: it stays a kept download for another try.
  single_.reset();
  rec_.reset();
  keptOffer_.reset();
  kept_ = false;
  restored_ = false;
  fromKept_ = false;
  durable_ = -1;
}

bool DownloadFiles::cleanUp(bool keeping) {
  if (keeping && rec_ && partExists() && single_) {
    single_.reset();
    return true;
  }
  drop();
  return false;
}

}  // namespace qf::desktop
