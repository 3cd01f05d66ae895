// A scripted host speaking through the real service sends malformed, oversized and
// out-of-order messages at each phase; the receiver must end with the right code and its
// output must never see a byte.
#include "e2e_helpers.h"

#include "base/encoding.h"
#include "peer/link.h"
#include "peer/link_queue.h"
#include "wire/chunk.h"
#include "wire/envelope.h"
#include "wire/meta.h"

namespace qf::peer::testing {
namespace {

// The host's side of the conversation, written by hand.
struct Scripted {
  // The calls build on one another: connect gives conn, join gives the sid that sendRaw puts on
  // each message, and greet gives the sealer. Calling sealed before greet would dereference an
  // empty optional.
  wire::Share share;
  std::unique_ptr<rendezvous::Conn> conn;
  std::string sid;
  Context ctx = Context::Background();
  // Set afresh by hello, so greet derives its keys from the nonce of the hello it has just sent.
  wire::Nonce hostNonce{};
  std::optional<wire::EnvelopeSealer> sealer;
  std::optional<wire::EnvelopeOpener> opener;
  wire::SessionKeys session{};

  Status connect() {
    auto k = wire::NewRegKey();
    auto c = rendezvous::DialHost(ctx, Env::server->Base(), share.IDString(), *k, "");
    if (!c) return std::unexpected(c.error());
    conn = std::move(*c);
    return {};
  }
  // Waits for the receiver to join.
  Status join() {
    for (;;) {
      auto m = conn->Recv(ctx);
      if (!m) return std::unexpected(m.error());
      if (m->T == "join") {
        sid = m->SID;
        return {};
      }
    }
  }
  // The payload goes out as given, without encoding or checks, which lets a case send text that
  // does not decode.
  Status sendRaw(const std::string& d) {
    wire::Msg s;
    s.T = "sig";
    s.SID = sid;
    s.D = d;
    return conn->Send(ctx, s);
  }
  Status send(const wire::Msg& m) { return sendRaw(m.Encode()); }
  // Takes text rather than a Msg so that the output of PadMeta can be sealed as it is. The sealed
  // text sits in C of an "enc" message, whose encoding in turn becomes D of a "sig" message.
  Status sealed(const std::string& plain) {
    wire::Msg enc;
    enc.T = "enc";
    enc.C = sealer->Seal(AsBytes(plain));
    return send(enc);
  }
  wire::Msg hello(bool pw = false) {
    hostNonce = *wire::NewNonce();
    wire::Msg h;
    h.T = "hello";
    h.V = 1;
    h.PW = pw;
    h.N = Base64URLEncode(hostNonce);
    return h;
  }
  // Sends a good hello, reads "auth" and derives the session's sealer.
  Status greet() {
    if (auto st = send(hello()); !st) return st;
    for (;;) {
      auto m = conn->Recv(ctx);
      if (!m) return std::unexpected(m.error());
      // Messages other than "sig" are skipped, but the first relayed payload has to be "auth";
      // anything else there ends the script with an error.
      if (m->T != "sig") continue;
      auto inner = wire::Decode(m->D);
      if (!inner || inner->T != "auth") return Fail("expected auth");
      auto rn = Base64URLDecode(inner->N);
      wire::Keys keys = wire::DeriveKeys(share.ID, share.Secret, "");
      wire::SessionKeys sk = wire::DeriveSession(keys.Root, hostNonce, *rn);
      // Both directions use the Sig key but carry separate labels: the host seals as sender and
      // opens what the receiver sealed. RawReceiver::prove has them the other way round.
      sealer.emplace(sk.Sig, wire::kFromSender);
      opener.emplace(sk.Sig, wire::kFromReceiver);
      session = sk;
      return {};
    }
  }
  static wire::Msg meta() {
    wire::Msg m;
    m.T = "meta";
    m.Name = "x.bin";
    m.Size = 10;
    m.Mime = "application/octet-stream";
    m.Approval = false;
    m.Chunk = 65536;
    return m;
  }
};

struct Case {
  const char* name;
  std::function<Status(Scripted&)> script;
  const char* code;  // a session code, or else the exact error text
};

class Hostile : public ::testing::TestWithParam<Case> {};

TEST_P(Hostile, EndsWithTheRightCode) {
  const Case& c = GetParam();
  Scripted s;
  s.share = *wire::NewShare();
  // Done before the thread starts: a failed ASSERT returns from the test, and destroying a
  // joinable std::thread on the way out would end the process.
  ASSERT_TRUE(s.connect());
  std::thread script([&] {
    if (!s.join()) return;
    (void)c.script(s);
  });
  // Shared with the output because Receive owns the MemOutput and may destroy it; this pointer
  // keeps the bytes readable for the last check.
  auto data = std::make_shared<Bytes>();
  ReceiveOptions ro;
  ro.Share = s.share;
  ro.Rendezvous = Env::server->Base();
  bool accepted = false;
  // Reaching this callback is already a failure, even if no byte is written after it, so accepted
  // must stay false.
  ro.Accept = [&](const Context&, const Announcement&) -> Result<std::unique_ptr<Output>> {
    accepted = true;
    auto m = std::make_unique<MemOutput>();
    m->data = data;
    return std::unique_ptr<Output>(std::move(m));
  };
  auto out = Receive(Context::Background(), ro);
  // Closing first lets a script that still waits in Recv end, so that the join does not hang.
  s.conn->Close();
  script.join();
  ASSERT_FALSE(out.ok());
  // An error with a session code is compared by that code; one without is compared by its whole
  // text, as for "this link is not valid".
  if (As<SessionError>(*out.err)) {
    EXPECT_TRUE(IsCode(*out.err, c.code)) << out.err->Text();
  } else {
    EXPECT_EQ(out.err->Text(), c.code);
  }
  EXPECT_FALSE(accepted);
  EXPECT_TRUE(data->empty());
}

wire::Msg with(wire::Msg m, const std::function<void(wire::Msg&)>& f) {
  f(m);
  return m;
}

// Runs the handshake and sends the meta as the first envelope. When PadMeta refuses the message,
// its plain encoding is sealed instead, so a bad meta still reaches the receiver's own checks.
Status metaThen(Scripted& s, const wire::Msg& meta) {
  if (auto st = s.greet(); !st) return st;
  auto padded = wire::PadMeta(meta);
  return s.sealed(padded ? *padded : meta.Encode());
}

// The rows follow the phases: hello, first envelope, the meta's fields, then what comes after a
// good meta. HelloShortNonce sends 15 bytes where a nonce has 16, and MetaHalfChunk sends 32768
// where the valid meta has 65536.
const Case kCases[] = {
    {"HelloVersion2", [](Scripted& s) { return s.send(with(s.hello(), [](wire::Msg& m) { m.V = 2; })); }, "protocol"},
    {"HelloWithoutPW", [](Scripted& s) { return s.send(with(s.hello(), [](wire::Msg& m) { m.PW.reset(); })); },
     "protocol"},
    {"HelloShortNonce",
     [](Scripted& s) { return s.send(with(s.hello(), [](wire::Msg& m) { m.N = Base64URLEncode(Bytes(15, 1)); })); },
     "protocol"},
    {"NotJSON", [](Scripted& s) { return s.sendRaw("{not json"); }, "protocol"},
    {"MetaFirst", [](Scripted& s) { return s.send(Scripted::meta()); }, "protocol"},
    {"PlainErrorFirst",
     [](Scripted& s) {
       wire::Msg e;
       e.T = "error";
       e.Code = "busy";
       return s.send(e);
     },
     "busy"},
    {"SealedUnderAnotherKey",
     [](Scripted& s) {
       if (auto st = s.greet(); !st) return st;
       // The handshake succeeds, but this key does not come from it. As it is the first envelope,
       // the failure is reported as an invalid link; once one has opened, as in
       // SecondEnvelopeBroken, an envelope that does not open gives "protocol".
       wire::Key other{};
       other[0] = 9;
       s.sealer.emplace(other, wire::kFromSender);
       return s.sealed(Scripted::meta().Encode());
     },
     "this link is not valid"},
    {"MetaHalfChunk", [](Scripted& s) { return metaThen(s, with(Scripted::meta(), [](wire::Msg& m) { m.Chunk = 32768; })); },
     "protocol"},
    {"MetaWithoutSize", [](Scripted& s) { return metaThen(s, with(Scripted::meta(), [](wire::Msg& m) { m.Size.reset(); })); },
     "protocol"},
    {"MetaSizeBelowOpen",
     [](Scripted& s) { return metaThen(s, with(Scripted::meta(), [](wire::Msg& m) { m.Size = -2; })); }, "protocol"},
    {"MetaShortCodeNonce",
     [](Scripted& s) { return metaThen(s, with(Scripted::meta(), [](wire::Msg& m) { m.MatchNonce = "AAAA"; })); },
     "protocol"},
    {"MetaOneFile", [](Scripted& s) { return metaThen(s, with(Scripted::meta(), [](wire::Msg& m) { m.Files = 1; })); },
     "protocol"},
    {"FilesPastCount",
     [](Scripted& s) {
       // Two files are announced and three are listed, so the entry "c" exceeds the count. A count
       // of 1 would not do here, since MetaOneFile shows that it is refused by itself.
       wire::Msg m = Scripted::meta();
       m.Files = 2;
       m.Mime = "application/zip";
       if (auto st = metaThen(s, m); !st) return st;
       wire::Msg f;
       f.T = "files";
       f.List = {{"a", 1}, {"b", 1}, {"c", 1}};
       return s.sealed(f.Encode());
     },
     "protocol"},
    {"SecondEnvelopeBroken",
     [](Scripted& s) {
       if (auto st = metaThen(s, Scripted::meta()); !st) return st;
       wire::Msg enc;
       enc.T = "enc";
       enc.C = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
       return s.send(enc);
     },
     "protocol"},
    {"MetaAgainBeforeGo",
     [](Scripted& s) {
       // Both envelopes open and either meta would be valid alone. The fault is the order: a
       // second announcement must not replace the first while the receiver waits for "go".
       if (auto st = metaThen(s, Scripted::meta()); !st) return st;
       return s.sealed(Scripted::meta().Encode());
     },
     "protocol"},
    {"MetaSizeBeyondChunkIndices",
     [](Scripted& s) {
       // INT64_MAX bytes in chunks of 65536 need 2^47 chunks, far more than the 2^32 values of a
       // uint32_t chunk index. Rounding such a size up by adding 65535 would also overflow
       // int64_t.
       if (auto st = metaThen(s, with(Scripted::meta(), [](wire::Msg& m) { m.Size = INT64_MAX; })); !st) return st;
       wire::Msg go;
       go.T = "go";
       return s.sealed(go.Encode());
     },
     "protocol"},
    {"MetaSizeOneChunkTooMany",
     [](Scripted& s) {
       // Tests the limit from just above, with the smallest size that must be refused. The "go"
       // lets a receiver that wrongly took the size carry on, so the mistake shows.
       if (auto st = metaThen(s, with(Scripted::meta(), [](wire::Msg& m) { m.Size = wire::kMaxContentSize + 1; }));
           !st) {
         return st;
       }
       wire::Msg go;
       go.T = "go";
       return s.sealed(go.Encode());
     },
     "protocol"},
    {"RefusedBeforeGo",
     [](Scripted& s) {
       // The keys exist by now, so the refusal travels sealed, unlike the one in PlainErrorFirst,
       // and its code must come through as the receiver's result.
       if (auto st = metaThen(s, Scripted::meta()); !st) return st;
       wire::Msg e;
       e.T = "error";
       e.Code = "expired";
       return s.sealed(e.Encode());
     },
     "expired"},
};

// googletest accepts just letters, digits and underscores in these names and needs them to be
// unique, so a new row's name has to keep to that.
INSTANTIATE_TEST_SUITE_P(Phases, Hostile, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });


// The transfer phase: a scripted host that links for real and then sends bad chunk frames.
struct FrameCase {
  const char* name;
  int64_t size;  // announced
  std::function<std::vector<Bytes>(const wire::SessionKeys&)> frames;
  size_t goodBytes;  // what the receiver may store before it stops
};

class HostileFrames : public ::testing::TestWithParam<FrameCase> {};

// A new sealer for each frame carries no count from one to the next, so a case may choose any
// index and flag, such as index 1 for its very first frame.
Bytes seal(const wire::Key& key, uint32_t index, bool last, const Bytes& data) {
  wire::ChunkSealer s(key);
  return *s.Seal(index, last ? wire::kLastChunk : 0, data);
}

TEST_P(HostileFrames, ReceiverStopsWithProtocolAndStoresOnlyAuthenticBytes) {
  const FrameCase& c = GetParam();
  Scripted s;
  s.share = *wire::NewShare();
  ASSERT_TRUE(s.connect());
  std::string abortReason;
  // Plays the host while Receive runs on the main thread. It writes abortReason, which the main
  // thread reads after the join, so no lock is needed.
  std::thread script([&] {
    if (!s.join() || !s.greet()) return;
    wire::Msg meta = Scripted::meta();
    meta.Size = c.size;
    (void)s.sealed(*wire::PadMeta(meta));
    wire::Msg go;
    go.T = "go";
    (void)s.sealed(go.Encode());
    // Relayed messages go to a queue, so the loop below can also watch the engine.
    auto relayed = std::make_shared<Chan<wire::Msg>>(256);
    // From here this thread alone reads the connection, as greet has finished its own reads. It
    // ends when Recv fails or when the queue of 256 is full.
    std::thread reader([&, relayed] {
      for (;;) {
        auto m = s.conn->Recv(s.ctx);
        if (!m || !relayed->TrySend(*m)) return;
      }
    });
    // Gives nullopt on a timeout and also for a message that is not a sealed one that opens and
    // decodes. Callers cannot tell these apart, so they poll again rather than take it as the end.
    auto openNext = [&](Duration wait) -> std::optional<wire::Msg> {
      auto m = relayed->RecvFor(s.ctx, wait);
      if (!m || !m->has_value() || (*m)->T != "sig") return std::nullopt;
      auto enc = wire::Decode((*m)->D);
      if (!enc || enc->T != "enc") return std::nullopt;
      auto plain = s.opener->Open(enc->C);
      if (!plain) return std::nullopt;
      auto inner = wire::Decode(AsString(*plain));
      if (!inner) return std::nullopt;
      return *inner;
    };
    std::optional<wire::Msg> offer;
    // 100 waits of 100 ms give the offer about 10 s at most. Any other message that arrives first
    // is dropped and uses up a try.
    for (int i = 0; i < 100 && !offer; ++i) {
      auto m = openNext(100ms);
      if (m && m->T == "offer") offer = m;
    }
    if (offer) {
      auto lk = peerConnection(newAPI(), {});
      auto events = newEventQueue();
      auto [done, closeDone] = Context::WithCancel(Context::Background());
      // Hooked up before the descriptions are set, because setting the local one starts gathering
      // and early candidates could otherwise be missed.
      wireEvents(*lk->pc, *lk->dc, events, done);
      (void)lk->pc->SetRemoteDescription({rtc::SessionDescription::Type::Offer, offer->SDP});
      auto ans = lk->pc->CreateAnswer();
      (void)lk->pc->SetLocalDescription(*ans);
      wire::Msg a;
      a.T = "answer";
      a.SDP = localSDP(*lk->pc, false);
      (void)s.sealed(a.Encode());
      auto until = std::chrono::steady_clock::now() + 30s;
      while (std::chrono::steady_clock::now() < until && abortReason.empty()) {
        // A zero wait takes what is already queued. An unusable message ends this inner loop
        // early; the rest is taken in the next round, after the event wait below.
        while (auto m = openNext(Duration::zero())) {
          if (m->T == "ice") {
            rtc::ICECandidateInit ci;
            ci.candidate = m->Cand;
            if (!m->Mid.empty()) ci.sdpMid = m->Mid;
            ci.sdpMLineIndex = m->MLine;
            (void)lk->pc->AddICECandidate(ci);
          }
        }
        auto ev = events->RecvFor(s.ctx, 20ms);
        if (!ev || !ev->has_value()) continue;
        auto& e = **ev;
        if (e.Kind == LinkEventKind::Candidate) {
          if (e.Cand) {
            if (auto cm = candidateMsg(*e.Cand, false)) (void)s.sealed(cm->Encode());
          } else {
            wire::Msg d;
            d.T = "ice-done";
            (void)s.sealed(d.Encode());
          }
        } else if (e.Kind == LinkEventKind::Open) {
          for (const Bytes& f : c.frames(s.session)) (void)lk->dc->Send(f);
        } else if (e.Kind == LinkEventKind::Message && e.Text) {
          // The receiver's "abort" comes as text, while chunks are binary. Its reason ends the
          // outer loop before the 30 s are over.
          auto m = wire::Decode(AsString(e.Data));
          if (m && m->T == "abort") abortReason = m->Reason;
        }
      }
      // Ending done first means that events raised by closing the connection are dropped.
      closeDone(std::nullopt);
      lk->pc->Close();
    }
    // Makes the reader's Recv fail; without it the join could wait for ever.
    s.conn->Close();
    reader.join();
  });
  auto data = std::make_shared<Bytes>();
  ReceiveOptions ro;
  ro.Share = s.share;
  ro.Rendezvous = Env::server->Base();
  ro.Accept = [&](const Context&, const Announcement&) -> Result<std::unique_ptr<Output>> {
    auto m = std::make_unique<MemOutput>();
    m->data = data;
    return std::unique_ptr<Output>(std::move(m));
  };
  auto out = Receive(Context::Background(), ro);
  // The script's connection is not closed from here, unlike in Hostile: the abort may reach the
  // script after Receive has returned, and abortReason must be filled in before the checks.
  script.join();
  ASSERT_FALSE(out.ok());
  EXPECT_TRUE(IsCode(*out.err, kProtocol)) << out.err->Text();
  EXPECT_EQ(abortReason, "protocol");
  // The exact count catches both mistakes: too many bytes mean that a bad frame was stored, too
  // few that a good one before it was lost.
  EXPECT_EQ(data->size(), c.goodBytes);
}

Bytes full(uint8_t v) { return Bytes(65536, v); }

// In ShortBeforeLast, 200000 bytes take four chunks of up to 65536, so chunk 0 must be full and
// its 1000 bytes are refused unstored. OverrunsSize carries 101 bytes against 100 announced, and
// OutOfOrder starts at index 1 where 0 is due.
const FrameCase kFrames[] = {
    {"WrongKey", 100,
     [](const wire::SessionKeys& k) {
       wire::Key other = k.File;
       // One flipped bit in the key is enough. Index, flag and length are right, so authentication
       // is what has to refuse the frame.
       other[0] ^= 1;
       return std::vector<Bytes>{seal(other, 0, true, Bytes(100, 1))};
     },
     0},
    {"OutOfOrder", 100, [](const wire::SessionKeys& k) { return std::vector<Bytes>{seal(k.File, 1, true, Bytes(100, 1))}; },
     0},
    {"ShortBeforeLast", 200000,
     [](const wire::SessionKeys& k) { return std::vector<Bytes>{seal(k.File, 0, false, Bytes(1000, 1))}; }, 0},
    {"OverrunsSize", 100, [](const wire::SessionKeys& k) { return std::vector<Bytes>{seal(k.File, 0, true, Bytes(101, 1))}; },
     0},
    {"LastTooShort", 65536 + 10,
     [](const wire::SessionKeys& k) {
       // Both frames are authentic and are stored, 65541 bytes in all. The last flag then claims
       // the end although 65546 were announced, so the failure comes after storing.
       return std::vector<Bytes>{seal(k.File, 0, false, full(1)), seal(k.File, 1, true, Bytes(5, 2))};
     },
     65536 + 5},
    {"TamperedAfterGood", 3 * 65536,
     [](const wire::SessionKeys& k) {
       Bytes bad = seal(k.File, 1, false, full(2));
       // Flipped after sealing, so chunk 1 no longer authenticates. Chunk 0 has been stored by
       // then, which leaves 65536 bytes.
       bad[10] ^= 0x80;
       return std::vector<Bytes>{seal(k.File, 0, false, full(1)), bad};
     },
     65536},
    {"FlagFlipped", 65536 + 1,
     [](const wire::SessionKeys& k) {
       Bytes f = seal(k.File, 0, false, full(1));
       // Altered after sealing with flag 0, so authentication has to cover this byte as well as
       // the data. The data is unchanged, yet none of it may be stored.
       f[4] = 1;
       return std::vector<Bytes>{f};
     },
     0},
};

INSTANTIATE_TEST_SUITE_P(Transfer, HostileFrames, ::testing::ValuesIn(kFrames),
                         [](const ::testing::TestParamInfo<FrameCase>& i) { return std::string(i.param.name); });


// The other direction: a scripted receiver against a real host.
struct RawReceiver {
  wire::Share share;
  std::unique_ptr<rendezvous::Conn> conn;
  std::string sid;
  Context ctx = Context::Background();
  std::optional<wire::EnvelopeSealer> sealer;
  std::optional<wire::EnvelopeOpener> opener;
  Bytes hostNonce;

  Status join() {
    auto j = rendezvous::DialReceiver(ctx, Env::server->Base(), share.IDString());
    if (!j) return std::unexpected(j.error());
    conn = std::move(j->conn);
    sid = j->joined.SID;
    return {};
  }
  // Skips what is not relayed from the host, but returns a decode failure as an error instead of
  // reading on.
  Result<wire::Msg> next() {
    for (;;) {
      auto m = conn->Recv(ctx);
      if (!m) return m;
      if (m->T == "sig") return wire::Decode(m->D);
    }
  }
  Status sendRaw(const std::string& d) {
    wire::Msg s;
    s.T = "sig";
    s.SID = sid;
    s.D = d;
    return conn->Send(ctx, s);
  }
  Status send(const wire::Msg& m) { return sendRaw(m.Encode()); }
  Status sealed(const wire::Msg& m) {
    wire::Msg enc;
    enc.T = "enc";
    enc.C = sealer->Seal(AsBytes(m.Encode()));
    return send(enc);
  }
  // Reads hello and answers with a right proof.
  Status prove() {
    auto h = next();
    if (!h) return std::unexpected(h.error());
    hostNonce = *Base64URLDecode(h->N);
    auto rn = *wire::NewNonce();
    wire::Keys keys = wire::DeriveKeys(share.ID, share.Secret, "");
    wire::Msg a;
    a.T = "auth";
    a.N = Base64URLEncode(rn);
    // The proof covers version 1, no password and both nonces, so these must agree with the host's
    // hello. The session keys come from the same two nonces.
    a.P = Base64URLEncode(wire::Proof(keys.Auth, 1, false, hostNonce, rn));
    auto sk = wire::DeriveSession(keys.Root, hostNonce, rn);
    sealer.emplace(sk.Sig, wire::kFromReceiver);
    opener.emplace(sk.Sig, wire::kFromSender);
    return send(a);
  }
  // Opens a relayed envelope; nullopt for anything else.
  std::optional<wire::Msg> openSealed(const wire::Msg& m) {
    if (m.T != "enc") return std::nullopt;
    auto p = opener->Open(m.C);
    if (!p) return std::nullopt;
    auto inner = wire::Decode(AsString(*p));
    if (!inner) return std::nullopt;
    return *inner;
  }
  // Reads sealed messages up to "go".
  Status untilGo() {
    for (;;) {
      auto m = next();
      if (!m) return std::unexpected(m.error());
      if (m->T != "enc") continue;
      auto p = opener->Open(m->C);
      // An envelope that does not open ends the wait with an error, while one that opens to
      // another type, such as the meta, is read past.
      if (!p) return Fail("envelope");
      auto inner = wire::Decode(AsString(*p));
      if (inner && inner->T == "go") return {};
    }
  }
};

struct HostCase {
  const char* name;
  std::function<void(RawReceiver&)> script;
  const char* code;
};

class HostileReceiver : public ::testing::TestWithParam<HostCase> {};

TEST_P(HostileReceiver, HostSessionEndsWithTheRightCode) {
  const HostCase& c = GetParam();
  wire::Share share = *wire::NewShare();
  // Three chunks with indices 0 to 2, which is why Start 3 in ResumeBeyondLastChunk lies just past
  // the last one.
  auto path = writeTemp("hostile-host.bin", randomBytes(3 * 65536));
  HostOptions ho;
  ho.Rendezvous = Env::server->Base();
  ho.Share = share;
  auto k = *wire::NewRegKey();
  ho.RegKey.assign(k.begin(), k.end());
  ho.Meta.Name = "h.bin";
  ho.Meta.Size = 3 * 65536;
  ho.Open = OpenPath(path);
  auto host = startHost(std::move(ho));
  ASSERT_TRUE(host);
  RawReceiver j;
  j.share = share;
  ASSERT_TRUE(j.join());
  // The connection stays open until the checks are done, so the failure has to come from what the
  // script sent and not from the receiver leaving.
  c.script(j);
  ASSERT_TRUE(host->log.waitFor(EventKind::Failed, 1, 30s)) << c.name;
  auto failed = host->log.of(EventKind::Failed)[0];
  EXPECT_TRUE(IsCode(*failed.Err, c.code)) << failed.Err->Text();
  EXPECT_EQ(host->host->Completed(), 0);
  j.conn->Close();
}

const HostCase kHostCases[] = {
    {"AuthShortNonce",
     [](RawReceiver& j) {
       (void)j.next();
       wire::Msg a;
       a.T = "auth";
       a.N = Base64URLEncode(Bytes(15, 1));
       a.P = Base64URLEncode(Bytes(32, 1));
       (void)j.send(a);
       // The host answers with a plain "error" before it drops the session.
       auto e = j.next();
       EXPECT_TRUE(e && e->T == "error" && e->Code == "protocol");
     },
     "protocol"},
    {"MetaInsteadOfAuth",
     [](RawReceiver& j) {
       (void)j.next();
       (void)j.send(Scripted::meta());
     },
     "protocol"},
    {"UndecodablePayload",
     [](RawReceiver& j) {
       (void)j.next();
       (void)j.sendRaw("][");
     },
     "protocol"},
    {"WrongProof",
     [](RawReceiver& j) {
       (void)j.next();
       // Both fields have the right length, 16 and 32 bytes, so the message is well formed and
       // just the proof's value is wrong. Hence "bad_auth", where AuthShortNonce with its 15 bytes
       // gives "protocol".
       wire::Msg a;
       a.T = "auth";
       a.N = Base64URLEncode(Bytes(16, 1));
       a.P = Base64URLEncode(Bytes(32, 1));
       (void)j.send(a);
     },
     "bad_auth"},
    {"BrokenEnvelopeBeforeOffer",
     [](RawReceiver& j) {
       (void)j.prove();
       (void)j.untilGo();
       wire::Msg enc;
       enc.T = "enc";
       enc.C = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
       (void)j.send(enc);
     },
     "protocol"},
    {"ResumeBeyondLastChunk",
     [](RawReceiver& j) {
       (void)j.prove();
       (void)j.untilGo();
       wire::Msg o;
       o.T = "offer";
       o.SDP = "v=0";
       o.Start = 3;
       (void)j.sealed(o);
     },
     "protocol"},
    {"ReceiverClosed",
     [](RawReceiver& j) {
       (void)j.prove();
       (void)j.untilGo();
       wire::Msg e;
       e.T = "error";
       e.Code = "closed";
       (void)j.sealed(e);
     },
     "closed"},
};

// A receiver that links for real and then misbehaves on the data channel. `onOpen` runs once the
// channel is open; `pump` says whether to keep handling the engine's events afterwards.
struct LinkedReceiver {
  RawReceiver j;
  std::shared_ptr<rtc::PeerConnection> pc;
  std::shared_ptr<rtc::DataChannel> dc;
  std::shared_ptr<LinkEventQueue> events = newEventQueue();
  Context done = Context::Background();
  CancelFunc closeDone;
  std::shared_ptr<Chan<wire::Msg>> relayed = std::make_shared<Chan<wire::Msg>>(256);
  std::thread reader;

  // The order matters: done ends before pc closes so that closing events are dropped, and conn
  // closes before the join so that the reader's Recv returns. The join is needed because the
  // thread uses members of this object. The checks cover a link that returned early.
  ~LinkedReceiver() {
    if (closeDone) closeDone(std::nullopt);
    if (pc) pc->Close();
    if (j.conn) j.conn->Close();
    if (reader.joinable()) reader.join();
  }
  Status link() {
    if (auto st = j.prove(); !st) return st;
    if (auto st = j.untilGo(); !st) return st;
    auto lk = peerConnection(newAPI(), {});
    if (!lk) return std::unexpected(lk.error());
    pc = lk->pc;
    dc = lk->dc;
    auto [d, c] = Context::WithCancel(Context::Background());
    done = d;
    closeDone = c;
    wireEvents(*pc, *dc, events, done);
    auto desc = pc->CreateOffer();
    if (!desc) return std::unexpected(desc.error());
    if (auto st = pc->SetLocalDescription(*desc); !st) return st;
    wire::Msg o;
    o.T = "offer";
    o.SDP = localSDP(*pc, false);
    o.Start = 0;
    if (auto st = j.sealed(o); !st) return st;
    // Started after prove and untilGo are through, as they read the same connection and would
    // compete with this thread for messages.
    reader = std::thread([this] {
      for (;;) {
        auto m = j.conn->Recv(j.ctx);
        if (!m || !relayed->TrySend(*m)) return;
      }
    });
    return {};
  }
  // Handles signalling and engine events until the channel opens (true) or 30 s pass.
  bool untilOpen() {
    auto until = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < until) {
      signalling();
      auto ev = events->RecvFor(j.ctx, 20ms);
      if (!ev || !ev->has_value()) continue;
      if (handle(**ev)) return true;
    }
    return false;
  }
  // Keeps draining the engine's events until `stop` holds or 30 s pass.
  void drainUntil(const std::function<bool()>& stop) {
    // The stop condition is tried again after each event or 20 ms wait. Chunk data taken here is
    // thrown away.
    auto until = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < until && !stop()) {
      signalling();
      auto ev = events->RecvFor(j.ctx, 20ms);
      if (ev && ev->has_value()) handle(**ev);
    }
  }
  void sendText(const wire::Msg& m) { (void)dc->SendText(m.Encode()); }

 private:
  void signalling() {
    // Takes what is queued without waiting. An unusable message is skipped and the rest is still
    // handled in the same call.
    while (auto m = relayed->TryRecv()) {
      if (m->T != "sig") continue;
      auto outer = wire::Decode(m->D);
      if (!outer) continue;
      auto inner = j.openSealed(*outer);
      if (!inner) continue;
      if (inner->T == "answer") {
        (void)pc->SetRemoteDescription({rtc::SessionDescription::Type::Answer, inner->SDP});
      } else if (inner->T == "ice") {
        rtc::ICECandidateInit ci;
        ci.candidate = inner->Cand;
        if (!inner->Mid.empty()) ci.sdpMid = inner->Mid;
        ci.sdpMLineIndex = inner->MLine;
        (void)pc->AddICECandidate(ci);
      }
    }
  }
  // Returns true for the open event alone. A message event causes no action beyond having left the
  // queue.
  bool handle(LinkEvent& e) {
    if (e.Kind == LinkEventKind::Candidate) {
      if (e.Cand) {
        if (auto cm = candidateMsg(*e.Cand, false)) (void)j.sealed(*cm);
      } else {
        wire::Msg d;
        d.T = "ice-done";
        (void)j.sealed(d);
      }
    }
    return e.Kind == LinkEventKind::Open;
  }
};

struct LimitedHost {
  std::unique_ptr<RunningHost> host;
  wire::Share share = *wire::NewShare();
  int64_t size;
  // The tune callback runs after the defaults are set, so it can override them, and before the
  // options are moved into the host.
  explicit LimitedHost(int64_t size, const std::function<void(HostOptions&)>& tune = {}) : size(size) {
    auto path = writeTemp("hostile-limits.bin", randomBytes(size_t(size)));
    HostOptions ho = baseHostOptions(share);
    ho.Meta.Name = "l.bin";
    ho.Meta.Size = size;
    ho.Open = OpenPath(path);
    if (tune) tune(ho);
    host = startHost(std::move(ho));
  }
};

// A joiner that never proves anything is sent away once the host's bound passes, so it cannot
// keep one of the service's joiner slots.
TEST(HostLimits, UnauthenticatedJoinerIsSentAway) {
  LimitedHost h(1000, [](HostOptions& o) { o.authWait = 1s; });
  ASSERT_TRUE(h.host);
  RawReceiver j;
  j.share = h.share;
  ASSERT_TRUE(j.join());
  auto hello = j.next();
  ASSERT_TRUE(hello && hello->T == "hello");
  ASSERT_TRUE(h.host->log.waitFor(EventKind::Failed, 1, 30s));
  EXPECT_TRUE(IsCode(*h.host->log.of(EventKind::Failed)[0].Err, kTimeout));
  // Either a dropped connection or the 20 s limit can end this Recv. Just the first shows that the
  // joiner was sent away, so the error must not be the deadline's.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 20s);
  auto m = j.conn->Recv(ctx);
  ASSERT_FALSE(m) << "the service still relays to the joiner: " << m->T;
  EXPECT_FALSE(Is(m.error(), ErrDeadlineExceeded)) << "the joiner's connection stayed open";
  cancel(std::nullopt);
}

// Sealed chatter that does not move the set-up on does not keep the wait for the offer alive.
TEST(HostLimits, OfferWaitIsNotRestartedByChatter) {
  LimitedHost h(1000, [](HostOptions& o) { o.offerWait = 2s; });
  ASSERT_TRUE(h.host);
  RawReceiver j;
  j.share = h.share;
  ASSERT_TRUE(j.join());
  ASSERT_TRUE(j.prove());
  ASSERT_TRUE(j.untilGo());
  wire::Msg chatter;
  // Well formed and properly sealed, so the expected end is a timeout and not "protocol". At one
  // every 300 ms about six fall within the 2 s bound; if each restarted the wait, the loop would
  // run its full 20 s without a failure.
  chatter.T = "ice-done";
  auto until = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < until && h.host->log.of(EventKind::Failed).empty()) {
    (void)j.sealed(chatter);
    std::this_thread::sleep_for(300ms);
  }
  auto failed = h.host->log.of(EventKind::Failed);
  ASSERT_EQ(failed.size(), 1u) << "the host still waits for the offer";
  EXPECT_TRUE(IsCode(*failed[0].Err, kTimeout)) << failed[0].Err->Text();
  j.conn->Close();
}

// A receiver's numbers reach the host's events only when they can be true, and its early
// "done" counts the download only once the last chunk went out.
TEST(HostLimits, BogusProgressAndEarlyDone) {
  const int64_t size = 16 << 20;
  LimitedHost h(size);
  ASSERT_TRUE(h.host);
  LinkedReceiver r;
  r.j.share = h.share;
  ASSERT_TRUE(r.j.join());
  ASSERT_TRUE(r.link());
  ASSERT_TRUE(r.untilOpen());
  // The size is 16777216, so -5 and INT64_MIN lie below the possible range, and 16777217 and
  // INT64_MAX above it. The progress events checked at the end must stay within 0 to 16777216.
  for (int64_t bogus : {int64_t(-5), size + 1, INT64_MAX, INT64_MIN}) {
    wire::Msg p;
    p.T = "progress";
    p.Bytes = bogus;
    r.sendText(p);
  }
  wire::Msg done;
  done.T = "done";
  r.sendText(done);
  // Stopping on Failed as well spares the rest of the 30 s when the host gives up; the wait for
  // Done that follows then reports it.
  r.drainUntil([&] { return !h.host->log.of(EventKind::Done).empty() || !h.host->log.of(EventKind::Failed).empty(); });
  ASSERT_TRUE(h.host->log.waitFor(EventKind::Done, 1, 1s));
  EXPECT_EQ(h.host->log.of(EventKind::Done)[0].Bytes, size) << "counted before the last chunk went out";
  // The slot is given back just after the event.
  for (int i = 0; i < 500 && h.host->host->Completed() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(h.host->host->Completed(), 1);
  for (const Event& e : h.host->log.of(EventKind::Progress)) {
    EXPECT_GE(e.Bytes, 0);
    EXPECT_LE(e.Bytes, size);
  }
}

// A receiver that stops reading gives its slot back once the stall bound passes.
TEST(HostLimits, StalledReceiverIsDropped) {
  LimitedHost h(64 << 20, [](HostOptions& o) {
    // Once the channel is open the test sends nothing more and takes no events, so this bound of 2
    // s has to end the session with kTimeout.
    o.stallWait = 2s;
    o.MaxConcurrent = 1;
  });
  ASSERT_TRUE(h.host);
  LinkedReceiver r;
  r.j.share = h.share;
  ASSERT_TRUE(r.j.join());
  ASSERT_TRUE(r.link());
  ASSERT_TRUE(r.untilOpen());
  // From here nothing reads the engine's events: the channel backs up.
  ASSERT_TRUE(h.host->log.waitFor(EventKind::Failed, 1, 30s)) << "the stalled transfer holds its slot";
  EXPECT_TRUE(IsCode(*h.host->log.of(EventKind::Failed)[0].Err, kTimeout))
      << h.host->log.of(EventKind::Failed)[0].Err->Text();
  EXPECT_EQ(h.host->host->Completed(), 0);
}

INSTANTIATE_TEST_SUITE_P(HostSide, HostileReceiver, ::testing::ValuesIn(kHostCases),
                         [](const ::testing::TestParamInfo<HostCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace qf::peer::testing

// googletest takes ownership of the environment, so nothing here deletes it. It must be added
// before RUN_ALL_TESTS, which sets it up ahead of the tests that use Env::server.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new qf::peer::testing::Env);
  return RUN_ALL_TESTS();
}
