// The receive controller, continued: how an attempt ends (success, failure, waiting), the
// commands people give, stopping, and the kept record and partial data on disk.
#include "desktop/receiver_impl.h"

namespace qf::desktop::detail {

// Builds the sink the session writes into. A saver left by an earlier attempt is reused, so a
// resumed download goes on in the same part file or folder.
OutResult ReceiverImpl::openOutput(const peer::Announcement& offer) {
  if (!offer.Files.empty()) {
    if (!multi_) {
      auto m = newMulti(cfg_.downloads, offer.Files, offer.Meta.From);
      if (!m) return std::unexpected(m.error());
      multi_ = std::move(*m);
    }
    // The extractor is new for each attempt, but multi_ outlives it, and its factory skips entries
    // already saved. The factory holds a plain pointer to *multi_, so the saver must live as long
    // as this output.
    return std::unique_ptr<peer::Output>(
        new MultiOutput(std::make_unique<zipstream::Extractor>(offer.Files, multi_->factory())));
  }
  if (!single_) {
    auto s = newSingle(cfg_.downloads, offer.Meta.Name);
    if (!s) return std::unexpected(s.error());
    single_ = std::move(*s);
  }
  std::optional<keep::KeptRecord> record;
  // Without an FID or a known size no record is made: rec_ is cleared below and the writer gets no
  // sync callback.
  if (!offer.FID.empty() && offer.Meta.Size >= 0) {
    record = keep::keepRecord(cfg_.kept, rec_,
                              keep::KeepAnnouncement{shareB64_, offer.Meta.Name, offer.Meta.Size, offer.FID, false,
                                              int64_t(offer.Start)},
                              single_->part, link_, cfg_.protect.get(), clock_->Now());
  }
  if (record) rec_ = record->rec;
  else rec_.reset();
  auto w = single_->writer(int64_t(offer.Start), record ? record->onSync : nullptr);
  if (!w) return std::unexpected(w.error());
  return std::unique_ptr<peer::Output>(std::move(*w));
}

void ReceiverImpl::onResult(const std::shared_ptr<Attempt>& a, const peer::ReceiveOutcome& out) {
  // A late result from an attempt that is no longer current must not touch the state of its
  // successor.
  if (a != att_) return;
  att_.reset();
  reply_.reset();
  stopTimer(idle_);
  stopTimer(retry_);
  bool wasHeld = v_.held;
  v_.checking = false;
  v_.held = false;
  v_.canPause = false;

  // Success comes before the stop check: a file that completed while a stop was under way is still
  // placed and shown as done.
  if (out.ok()) {
    finish();
    if (discarding_) ending_ = true;
    return;
  }
  const Error& err = *out.err;
  // A stop wins over a pending restart, so this is tested before again_.
  if (discarding_) {
    cleanUp();
    ending_ = true;
    publishEmpty();
    return;
  }
  // startOver ended this attempt by answering its offer with ErrStale, so its error is not shown.
  if (again_) {
    again_ = false;
    start(false);
    return;
  }
  if (Is(err, ErrPasswordNeeded)) {
    v_.state = "password";
    v_.phase.clear();
    v_.wrong = false;
  } else if (peer::IsCode(err, peer::kBadAuth) && password_.empty()) {
    // The sender refused the proof and no password was involved: the link itself is wrong.
    lose(kInvalidLink);
    setFailed(kInvalidLink);
  } else if (peer::IsCode(err, peer::kBadAuth)) {
    // The refused password is forgotten; submitPassword must supply another before the next
    // attempt.
    password_.clear();
    v_.state = "password";
    v_.phase.clear();
    v_.wrong = true;
    // The host may be slowing down guesses; the form says so while it shows.
    v_.held = wasHeld;
  } else if (Is(err, ErrIdle)) {
    v_.state = "ready";
    v_.phase.clear();
  } else if (Is(err, ErrChanged)) {
    drop();
    // Pausing shows up as the reason the attempt's context was cancelled, whatever error the
    // session returned.
    setFailed(kChanged);
  } else if (a->ctx.Err() && Is(*a->ctx.Err(), peer::ErrPaused)) {
    kept_ = true;
    v_.state = "paused";
    v_.phase.clear();
    v_.kept = true;
  } else {
    failed(classify(err, a->joined), *a, err);
    return;
  }
  emitNow();
}

void ReceiverImpl::setFailed(const std::string& code) {
  v_.state = "failed";
  v_.phase.clear();
  v_.error = code;
  kept_ = false;
  v_.kept = false;
}

// Sorts a failure into an end state, an immediate reconnect or timed waiting. The order matters:
// codes that cannot be retried leave first, then those pointless without partial data, and only
// the rest keep what is on disk.
void ReceiverImpl::failed(const std::string& code, const Attempt& a, const Error& err) {
  bool progress = a.last > a.start;
  bool part = partExists();
  if (!retryable(code)) {
    // Read before lose, which may drop the saver that holds the count.
    int saved = multi_ ? int(multi_->savedCount()) : 0;
    lose(code);
    setFailed(code);
    v_.savedCount = saved;
    emitNow();
    return;
  }
  if (code == peer::kBusy && offer_ && offer_->Approval && !part) {
    drop();
    setFailed(kBusyApproval);
    emitNow();
    return;
  }
  if (code == peer::kTimeout && !part) {
    drop();
    setFailed(code);
    emitNow();
    return;
  }
  if (part) kept_ = true;
  else drop();
  v_.kept = kept_;
  if (code == kNoDirect) {
    v_.state = "no_direct";
    v_.phase.clear();
    v_.net = a.net;
    v_.peerNet = a.peer;
    auto* de = As<peer::DirectError>(err);
    v_.report = de ? de->Report : "";
    emitNow();
    return;
  }
  // Reconnects at once only if this attempt moved forward, which keeps a dead link from looping:
  // start 100 and last 100 goes to waitFor, last 101 reconnects here.
  if (code == peer::kConnectionLost && progress && want_) {
    v_.state = "receiving";
    v_.phase = "reconnecting";
    emitNow();
    start(false);
    return;
  }
  waitFor(waitReason(code), a, progress);
}

void ReceiverImpl::waitFor(const std::string& reason, const Attempt& a, bool progress) {
  // Counts checks in a row without progress. An ordinary attempt, or a check that gained bytes,
  // sets the count back to 0.
  tries_ = a.check && !progress ? tries_ + 1 : 0;
  // A sender known to be paused stays shown as paused when a later check merely finds it away.
  bool keepPaused = v_.state == "waiting" && v_.wait == kWaitPaused && reason == kWaitAway;
  v_.state = "waiting";
  v_.phase.clear();
  if (!keepPaused) v_.wait = reason;
  v_.kept = kept_;
  v_.checking = false;
  if (tries_ < kMaxChecks) {
    v_.stopped = false;
    v_.nextCheck = std::chrono::duration_cast<std::chrono::milliseconds>(
                       (clock_->Now() + cfg_.retryEvery).time_since_epoch())
                       .count();
    stopTimer(retry_);
    // The command may already be queued when the timer is stopped, so the state is tested again
    // when it runs.
    retry_ = timer(cfg_.retryEvery, [this] {
      if (!att_ && v_.state == "waiting" && !discarding_) check(false);
    });
  } else {
    v_.stopped = true;
    v_.nextCheck = 0;
    stopTimer(retry_);
  }
  emitNow();
}

// CheckNow passes v_.stopped as reset: once automatic checks have run out, a check by hand starts
// a fresh count, while the timer's own checks carry the count on.
void ReceiverImpl::check(bool reset) {
  if (att_) return;
  if (reset) tries_ = 0;
  v_.checking = true;
  v_.stopped = false;
  emitNow();
  start(true);
}

void ReceiverImpl::download() {
  if (v_.state != "ready" || !offer_ || discarding_) return;
  // The session is still waiting for its answer, so the offer is accepted on the open connection.
  // Otherwise, with no attempt running, a new one has to rejoin.
  if (reply_) {
    auto reply = std::move(reply_);
    reply_.reset();
    stopTimer(idle_);
    accept(reply, *offer_);
    return;
  }
  if (att_) return;
  want_ = true;
  v_.state = "connecting";
  v_.phase = "rejoining";
  emitNow();
  start(false);
}

void ReceiverImpl::submitPassword(const std::string& text) {
  if (text.empty() || v_.state != "password" || att_ || discarding_) return;
  password_ = text;
  v_.state = "connecting";
  v_.phase = "password";
  emitNow();
  start(false);
}

void ReceiverImpl::continueDownload() {
  if (v_.state != "paused" || att_ || discarding_) return;
  want_ = true;
  v_.state = "receiving";
  v_.phase = "reconnecting";
  emitNow();
  start(false);
}

// Discards the kept data first, then begins again from byte 0.
void ReceiverImpl::startOver() {
  if (v_.state != "ready" || !kept_ || discarding_) return;
  drop();
  want_ = true;
  v_.bytes = 0;
  v_.state = "connecting";
  v_.phase = "rejoining";
  stopTimer(idle_);
  // Only one attempt may run at a time. The refused offer ends this one, and onResult then sees
  // again_ and starts the next.
  if (att_) {
    replyWith(reply_, Fail(ErrStale));
    reply_.reset();
    again_ = true;
    emitNow();
    return;
  }
  emitNow();
  start(false);
}

// Kept data decides only what is shown: reconnecting when there is some, rejoining when there is
// none.
void ReceiverImpl::tryAgain() {
  if ((v_.state != "failed" && v_.state != "no_direct") || att_ || discarding_) return;
  v_.error.clear();
  if (kept_) {
    v_.state = "receiving";
    v_.phase = "reconnecting";
  } else {
    v_.state = "connecting";
    v_.phase = "rejoining";
  }
  emitNow();
  start(false);
}

// With an attempt running, this only cancels it, and onResult does the clean-up once the session
// has returned. Without one, the clean-up happens here.
void ReceiverImpl::stop(bool keep) {
  if (discarding_) {
    // A second stop can only keep less.
    closing_ = closing_ && keep;
    return;
  }
  discarding_ = true;
  closing_ = keep;
  stopTimer(idle_);
  stopTimer(retry_);
  stopTimer(emitTimer_);
  emitPending_ = false;
  replyWith(reply_, Fail(ErrStale));
  reply_.reset();
  if (att_) {
    // ErrPaused is the reason given only when a record exists to continue from; otherwise the
    // cancel carries no reason.
    if (keep && rec_) att_->cancel(peer::ErrPaused);
    else att_->cancel(std::nullopt);
    return;
  }
  cleanUp();
  ending_ = true;
  publishEmpty();
}

void ReceiverImpl::publishEmpty() {
  RecvView empty;
  {
    // The lock ends before the hook runs: a hook that calls Last() would otherwise lock mu_ twice
    // on the same thread.
    std::lock_guard lock(mu_);
    last_ = empty;
    lastKeeps_ = false;
  }
  if (hooks_.publish) hooks_.publish(*this, empty);
}

// Places the data before the record is deleted, so a crash in between does not lose the record of
// a file still under its part name.
void ReceiverImpl::finish() {
  if (multi_) {
    v_.savedPath = multi_->dir.string();
    v_.savedName = multi_->dir.filename().string();
    v_.savedCount = int(multi_->savedCount());
    v_.renamed = false;
  } else if (single_) {
    single_->finish();
    v_.savedPath = single_->final.string();
    v_.savedName = single_->final.filename().string();
    // True when the placed name differs from the sanitised offered one, for example because that
    // name was taken.
    v_.renamed = v_.savedName != single_->name;
    v_.savedCount = 1;
  }
  forgetRecord();
  single_.reset();
  multi_.reset();
  kept_ = false;
  v_.state = "done";
  v_.phase.clear();
  v_.kept = false;
  v_.bytes = v_.total;
  emitNow();
}

void ReceiverImpl::forgetRecord() {
  if (rec_) {
    if (auto path = keep::RecordPath(cfg_.kept, id_); !path.empty()) {
      std::error_code ec;
      // The list is told only if a file was really removed; fs::remove returns false when there
      // was none.
      if (fs::remove(path, ec) && hooks_.keptChanged) hooks_.keptChanged();
    }
  }
  rec_.reset();
  restored_ = false;
  fromKept_ = false;
  durable_ = -1;
}

// Deletes the partial data and the record. The savers must delete their files before they are
// reset, as only they know the paths.
void ReceiverImpl::drop() {
  if (single_) single_->drop();
  if (multi_) multi_->drop();
  forgetRecord();
  single_.reset();
  multi_.reset();
  kept_ = false;
  keptAnnouncement_.reset();
  v_.kept = false;
}

// A download begun from a kept record survives a failure unless the code is kExpired; any other is
// dropped from disk.
void ReceiverImpl::lose(const std::string& code) {
  if (!fromKept_ || code == peer::kExpired) {
    drop();
    return;
  }
  // Let go without deleting anything: the kept download stays listed for another try.
  single_.reset();
  rec_.reset();
  keptAnnouncement_.reset();
  kept_ = false;
  restored_ = false;
  fromKept_ = false;
  durable_ = -1;
  v_.kept = false;
}

void ReceiverImpl::cleanUp() {
  if (v_.state == "done") return;
  // Keeping takes all three: a stop that asked for it, a record, and enough data for partExists.
  // Resetting the saver leaves its part file in place.
  if (closing_ && rec_ && partExists()) {
    single_.reset();
    return;
  }
  drop();
}

}  // namespace qf::desktop::detail
