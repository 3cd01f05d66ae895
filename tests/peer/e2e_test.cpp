// End-to-end sessions: the real service over TLS on loopback, the real engine, real files.
#include "e2e_helpers.h"

#include <map>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/encoding.h"

namespace qf::peer::testing {
namespace {

// A test calls this once and hands the same value to host and receivers, since both sides must
// hold the same ID and secret to meet.
wire::Share newShare() {
  auto s = wire::NewShare();
  EXPECT_TRUE(s);
  return *s;
}

// The slot is given back just after the "done" event.
bool completes(RunningHost& h, int n) {
  // Polls at most 1000 times with 10 ms between, so about 10 s. The loop also ends when the count
  // passes n, and the equality below then fails the check.
  for (int i = 0; i < 1000 && h.host->Completed() < n; ++i) std::this_thread::sleep_for(10ms);
  return h.host->Completed() == n;
}

// What a test inspects after one receive attempt. The buffer and the close counter are shared
// pointers because the output itself is handed over to Receive, so the test cannot count on it
// still being there.
struct Fetch {
  ReceiveOutcome out;
  MemOutput* output = nullptr;
  std::shared_ptr<Bytes> data;
  std::shared_ptr<std::atomic<int>> closes;
  EventLog log;
};

// One receive attempt into memory.
void fetch(Fetch& f, ReceiveOptions o, const Context& ctx = Context::Background()) {
  // Set before Receive runs, so a failed attempt still leaves valid pointers to check. A test that
  // brings its own Accept must look in its own buffer, because this one then stays empty.
  auto data = std::make_shared<Bytes>();
  auto closes = std::make_shared<std::atomic<int>>(0);
  f.data = data;
  f.closes = closes;
  if (!o.Accept) {
    o.Accept = [data, closes](const Context&, const Announcement&) -> Result<std::unique_ptr<Output>> {
      auto m = std::make_unique<MemOutput>();
      m->data = data;
      m->closes = closes;
      return std::unique_ptr<Output>(std::move(m));
    };
  }
  // Replaces any OnEvent the caller set; tests read the events from f.log instead.
  o.OnEvent = f.log.fn();
  // Blocks until the attempt is over. Tests that act in mid-transfer run fetch on a thread, watch
  // f.log, and read f.out only after the join.
  f.out = Receive(ctx, std::move(o));
}

// The parameter is the file size in bytes.
class Sizes : public ::testing::TestWithParam<size_t> {};

TEST_P(Sizes, OneFileArrivesWhole) {
  size_t n = GetParam();
  Bytes content = randomBytes(n);
  auto path = writeTemp("size-" + std::to_string(n) + ".bin", content);
  wire::Share share = newShare();
  HostOptions ho = baseHostOptions(share);
  // Differs from the name on disk, so the name check below proves that the receiver gets the
  // announced name and not the path.
  ho.Meta.Name = "data.bin";
  ho.Meta.Size = int64_t(n);
  ho.Open = OpenPath(path);
  auto host = startHost(std::move(ho));
  ASSERT_TRUE(host);

  Fetch f;
  fetch(f, baseReceiveOptions(share));
  ASSERT_TRUE(f.out.ok()) << f.out.err->Text();
  EXPECT_EQ(f.out.result.Bytes, int64_t(n));
  EXPECT_EQ(f.out.result.Meta.Name, "data.bin");
  EXPECT_EQ(f.out.result.Meta.Mime, "application/octet-stream");
  EXPECT_EQ(*f.data, content);
  // The output must be closed exactly once, also for the empty file.
  EXPECT_EQ(f.closes->load(), 1);

  // One progress per MiB and one with the last chunk.
  auto progress = f.log.of(EventKind::Progress);
  size_t mib = n / 1048576;
  // For 65537 bytes this is 0 + 1 = 1, for 3145728 bytes 3 + 0 = 3, because the last chunk ends on
  // a MiB mark and is not reported twice. An empty file still gives one event.
  size_t expected = mib + (n % 1048576 != 0 || n == 0 ? 1 : 0);
  ASSERT_EQ(progress.size(), expected);
  for (size_t i = 0; i < mib; ++i) EXPECT_EQ(progress[i].Bytes, int64_t(1048576 * (i + 1)));
  EXPECT_EQ(progress.back().Bytes, int64_t(n));
  EXPECT_EQ(f.log.of(EventKind::Done).size(), 1u);

  // The receiver can return before the host has logged its own end, so wait before indexing the
  // list.
  ASSERT_TRUE(host->log.waitFor(EventKind::Done));
  EXPECT_EQ(host->log.of(EventKind::Done)[0].Bytes, int64_t(n));
  EXPECT_TRUE(completes(*host, 1));
  EXPECT_TRUE(host->log.of(EventKind::Failed).empty());
}

// An empty file, exactly one chunk of 65536 bytes, one byte into a second chunk, and a whole
// number of MiB.
INSTANTIATE_TEST_SUITE_P(E2E, Sizes, ::testing::Values(0, 65536, 65537, 3 * 1048576));

TEST(E2E, ResumeFromChunk) {
  // 327780 bytes make six chunks with indexes 0 to 5, the last one 100 bytes long.
  Bytes content = randomBytes(5 * 65536 + 100);
  auto path = writeTemp("resume.bin", content);
  wire::Share share = newShare();
  HostOptions ho = baseHostOptions(share);
  ho.Meta.Name = "resume.bin";
  ho.Meta.Size = int64_t(content.size());
  ho.Open = OpenPath(path);
  std::vector<uint32_t> firstFrames;
  auto host = startHost(std::move(ho));
  ASSERT_TRUE(host);

  ReceiveOptions ro = baseReceiveOptions(share);
  // The returned value is a chunk index, not a byte offset: 3 skips the first 196608 bytes.
  ro.Continue = [](const Announcement& o) -> uint32_t {
    EXPECT_FALSE(o.FID.empty());
    return 3;
  };
  Fetch f;
  fetch(f, ro);
  ASSERT_TRUE(f.out.ok()) << f.out.err->Text();
  EXPECT_EQ(f.out.result.Start, 3u);
  // Bytes counts the skipped part too: 327780, although only 131172 bytes arrive in this attempt.
  // The host's Done event counts the same way.
  EXPECT_EQ(f.out.result.Bytes, int64_t(content.size()));
  EXPECT_EQ(*f.data, Bytes(content.begin() + 3 * 65536, content.end()));
  ASSERT_TRUE(host->log.waitFor(EventKind::Done));
  EXPECT_EQ(host->log.of(EventKind::Done)[0].Bytes, int64_t(content.size()));

  // An index beyond the last chunk starts from 0.
  ReceiveOptions beyond = baseReceiveOptions(share);
  // The last index is 5, so 6 is the smallest value out of range.
  beyond.Continue = [](const Announcement&) -> uint32_t { return 6; };
  Fetch g;
  fetch(g, beyond);
  ASSERT_TRUE(g.out.ok()) << g.out.err->Text();
  EXPECT_EQ(g.out.result.Start, 0u);
  EXPECT_EQ(*g.data, content);
}

// One host serves three receivers in turn, and the order matters: the failure count reaches 1 in
// the second block and must still be 1 after the third.
TEST(E2E, Passwords) {
  Bytes content = randomBytes(1000);
  auto path = writeTemp("pw.bin", content);
  wire::Share share = newShare();
  HostOptions ho = baseHostOptions(share);
  ho.Meta.Name = "pw.txt";
  ho.Meta.Size = 1000;
  ho.Open = OpenPath(path);
  ho.Password = "correct horse";
  auto host = startHost(std::move(ho));
  ASSERT_TRUE(host);

  {  // asked, right
    ReceiveOptions ro = baseReceiveOptions(share);
    int asked = 0;
    ro.AskPassword = [&](const Context&) -> Result<std::string> {
      ++asked;
      return std::string("correct horse");
    };
    Fetch f;
    fetch(f, ro);
    ASSERT_TRUE(f.out.ok()) << f.out.err->Text();
    // The right password is accepted at the first try, so the question is not repeated.
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(*f.data, content);
    // The file on disk ends in .bin and only the announced name ends in .txt, so the type follows
    // the announced name.
    EXPECT_EQ(f.out.result.Meta.Mime, "text/plain");
  }
  {  // wrong
    ReceiveOptions ro = baseReceiveOptions(share);
    // Given up front, so this attempt has no AskPassword callback to fall back on.
    ro.Password = "wrong";
    Fetch f;
    fetch(f, ro);
    ASSERT_FALSE(f.out.ok());
    EXPECT_TRUE(IsCode(*f.out.err, kBadAuth)) << f.out.err->Text();
    ASSERT_TRUE(host->log.waitFor(EventKind::AuthFailed));
    EXPECT_EQ(host->log.of(EventKind::AuthFailed)[0].Failures, 1);
    EXPECT_EQ(host->host->Failures(), 1);
  }
  {  // needed, no way to ask: nothing is sent, so the host sees no failed proof
    ReceiveOptions ro = baseReceiveOptions(share);
    Fetch f;
    fetch(f, ro);
    ASSERT_FALSE(f.out.ok());
    EXPECT_TRUE(IsCode(*f.out.err, kBadAuth));
    // No output was closed, unlike after a declined approval, where Accept has already run.
    EXPECT_EQ(f.closes->load(), 0);
    EXPECT_EQ(host->host->Failures(), 1);
  }
}

TEST(E2E, WrongSecretIsBadAuth) {
  Bytes content = randomBytes(10);
  auto path = writeTemp("secret.bin", content);
  wire::Share share = newShare();
  HostOptions ho = baseHostOptions(share);
  ho.Meta.Name = "s.bin";
  ho.Meta.Size = 10;
  ho.Open = OpenPath(path);
  auto host = startHost(std::move(ho));
  ASSERT_TRUE(host);
  wire::Share wrong = share;
  // Flips one bit of the secret and leaves the ID alone, so the receiver still finds the share and
  // fails at the proof, with kBadAuth and not kNotFound.
  wrong.Secret[0] ^= 1;
  Fetch f;
  fetch(f, baseReceiveOptions(wrong));
  ASSERT_FALSE(f.out.ok());
  EXPECT_TRUE(IsCode(*f.out.err, kBadAuth)) << f.out.err->Text();
  EXPECT_TRUE(f.data->empty());
}

TEST(E2E, ApprovalAcceptedAndDeclined) {
  Bytes content = randomBytes(70000);
  auto path = writeTemp("approve.bin", content);
  wire::Share share = newShare();
  HostOptions ho = baseHostOptions(share);
  ho.Meta.Name = "a.bin";
  ho.Meta.Size = int64_t(content.size());
  ho.Open = OpenPath(path);
  // Changed between the two fetches while the host keeps running. It is atomic because Approve is
  // called from the host's side, not from the test's own thread.
  std::atomic<int> answer{1};
  std::mutex mu;
  std::vector<std::string> codes;
  ho.Approve = [&](const Context&, const ApprovalRequest& r) {
    std::lock_guard lock(mu);
    codes.push_back(r.Code);
    return answer.load() == 1;
  };
  auto host = startHost(std::move(ho));
  ASSERT_TRUE(host);

  Fetch f;
  fetch(f, baseReceiveOptions(share));
  ASSERT_TRUE(f.out.ok()) << f.out.err->Text();
  EXPECT_EQ(*f.data, content);
  auto waits = f.log.of(EventKind::ApprovalWait);
  ASSERT_EQ(waits.size(), 1u);
  ASSERT_EQ(codes.size(), 1u);
  // Both sides must show the same code, so that the person approving can compare it with what the
  // receiver sees.
  EXPECT_EQ(waits[0].MatchCode, codes[0]);
  EXPECT_EQ(codes[0].size(), 6u);

  // From here Approve returns false; the same host now declines the second receiver.
  answer = 0;
  Fetch g;
  fetch(g, baseReceiveOptions(share));
  ASSERT_FALSE(g.out.ok());
  EXPECT_TRUE(IsCode(*g.out.err, kDenied)) << g.out.err->Text();
  EXPECT_EQ(g.log.of(EventKind::Denied).size(), 1u);
  EXPECT_TRUE(g.data->empty());
  EXPECT_EQ(g.closes->load(), 1);  // Accept came first; the output is closed without content
}

TEST(E2E, ApprovalWithdrawnWhenReceiverLeaves) {
  Bytes content = randomBytes(10);
  auto path = writeTemp("withdraw.bin", content);
  wire::Share share = newShare();
  HostOptions ho = baseHostOptions(share);
  ho.Meta.Name = "w.bin";
  ho.Meta.Size = 10;
  ho.Open = OpenPath(path);
  // Declared before the host and so destroyed after it, because the callback writes to it by
  // reference.
  std::atomic<bool> withdrawn{false};
  ho.Approve = [&](const Context& c, const ApprovalRequest&) {
    // Returns early when the receiver's departure ends the context. If that never happens, the
    // wait runs out after 60 s, Done() is false and the test fails.
    c.WaitFor(60s);
    withdrawn = c.Done();
    return false;
  };
  auto host = startHost(std::move(ho));
  ASSERT_TRUE(host);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  Fetch f;
  // ctx is a structured binding, which not every compiler lets a lambda capture by reference; the
  // init capture gives the thread its own copy.
  std::thread t([&, c = ctx] { fetch(f, baseReceiveOptions(share), c); });
  // Cancelling earlier could end the attempt before the host has asked for approval, and nothing
  // would be withdrawn.
  ASSERT_TRUE(f.log.waitFor(EventKind::ApprovalWait));
  cancel(std::nullopt);
  t.join();
  // The receiver's end says nothing about how far the host is, so the flag is read only after the
  // host has reported the departure.
  ASSERT_TRUE(host->log.waitFor(EventKind::Left));
  EXPECT_TRUE(withdrawn);
}

TEST(E2E, ExpiresInThePast) {
  wire::Share share = newShare();
  HostOptions ho = baseHostOptions(share);
  ho.Meta.Name = "x";
  ho.Open = OpenPath("/dev/null");
  // One second ago. NewHost still accepts it; the expiry shows up as the error from Run.
  ho.Expires = std::chrono::system_clock::now() - 1s;
  auto h = NewHost(std::move(ho));
  ASSERT_TRUE(h);
  EventLog log;
  // Called on the test's own thread, without startHost, because Run is expected to return at once
  // with the error.
  auto st = (*h)->Run(Context::Background());
  ASSERT_FALSE(st);
  EXPECT_TRUE(IsCode(st.error(), kExpired)) << st.error().Text();
}

TEST(E2E, MaxDownloadsOne) {
  Bytes content = randomBytes(3 * 65536);
  auto path = writeTemp("max1.bin", content);
  wire::Share share = newShare();
  HostOptions ho = baseHostOptions(share);
  ho.Meta.Name = "m.bin";
  ho.Meta.Size = int64_t(content.size());
  ho.Open = OpenPath(path);
  ho.MaxDownloads = 1;
  auto host = startHost(std::move(ho));
  ASSERT_TRUE(host);

  // The first receiver is held inside its first write while a second one arrives.
  Latch gate;
  ReceiveOptions first = baseReceiveOptions(share);
  auto data = std::make_shared<Bytes>();
  first.Accept = [&, data](const Context&, const Announcement&) -> Result<std::unique_ptr<Output>> {
    auto m = std::make_unique<MemOutput>();
    m->data = data;
    m->beforeWrite = [&] { gate.wait(); };
    return std::unique_ptr<Output>(std::move(m));
  };
  Fetch a;
  std::thread ta([&] { fetch(a, first); });
  // Without this wait the second receiver could connect first and take the only slot.
  ASSERT_TRUE(host->log.waitFor(EventKind::Connected));
  Fetch b;
  fetch(b, baseReceiveOptions(share));
  ASSERT_FALSE(b.out.ok());
  // The slot is only taken, not used up, so the answer is kBusy. Once the download has completed,
  // the third receiver gets kNotFound.
  EXPECT_TRUE(IsCode(*b.out.err, kBusy)) << b.out.err->Text();
  gate.open();
  ta.join();
  ASSERT_TRUE(a.out.ok()) << a.out.err->Text();
  EXPECT_EQ(*data, content);
  // The limit is reached: Run ends without error and the share is gone from the service.
  ASSERT_TRUE(host->waitEnded());
  // result holds what Run returned; reaching the limit counts as success.
  EXPECT_TRUE(*host->result);
  EXPECT_EQ(host->log.of(EventKind::Stopped).size(), 1u);
  Fetch c;
  fetch(c, baseReceiveOptions(share));
  ASSERT_FALSE(c.out.ok());
  EXPECT_TRUE(IsCode(*c.out.err, kNotFound)) << c.out.err->Text();
}


// A content of n random bytes that may hold back each read.
class SlowContent : public Content {
 public:
  // Knows nothing of the announced size, which lets a test announce one size and deliver another.
  // Each object starts at position 0.
  SlowContent(std::shared_ptr<const Bytes> data, Duration perRead) : data_(std::move(data)), perRead_(perRead) {}
  Result<size_t> Read(std::span<uint8_t> buf) override {
    if (perRead_ > Duration::zero()) std::this_thread::sleep_for(perRead_);
    // Never more than what is left, so at the end n is 0, and a read of 0 bytes marks the end of
    // the content.
    size_t n = std::min(buf.size(), data_->size() - pos_);
    std::copy_n(data_->begin() + pos_, n, buf.begin());
    pos_ += n;
    return n;
  }
  Status Close() override { return {}; }

 private:
  std::shared_ptr<const Bytes> data_;
  Duration perRead_;
  size_t pos_ = 0;
};

// Every call of the returned function makes a fresh reader from the start over the same shared
// bytes, so several receivers can be served in turn.
OpenFunc slowOpen(std::shared_ptr<const Bytes> data, Duration perRead) {
  return [data, perRead]() -> Result<std::unique_ptr<Content>> {
    return std::unique_ptr<Content>(new SlowContent(data, perRead));
  };
}

TEST(E2E, ContentChangingSize) {
  struct Case {
    const char* name;
    int64_t announced;
    size_t actual;
    const char* hostText;
  };
  // Each case is off by a single byte, and only in the last chunk: 100000 is one full chunk and
  // 34464 bytes, 200000 is three full chunks and 3392 bytes.
  const Case cases[] = {
      {"grows", 100000, 100001, "file grew while sending"},
      {"shrinks", 200000, 199999, "file shrank while sending"},
  };
  for (const auto& c : cases) {
    wire::Share share = newShare();
    HostOptions ho = baseHostOptions(share);
    ho.Meta.Name = "changing.bin";
    ho.Meta.Size = c.announced;
    ho.Open = slowOpen(std::make_shared<const Bytes>(randomBytes(c.actual)), Duration::zero());
    auto host = startHost(std::move(ho));
    ASSERT_TRUE(host);
    Fetch f;
    fetch(f, baseReceiveOptions(share));
    ASSERT_FALSE(f.out.ok()) << c.name;
    // The receiver learns only that reading failed; the exact reason stays in the host's own
    // Failed event.
    EXPECT_EQ(f.out.err->Text(), "the sender stopped the transfer: read error") << c.name;
    ASSERT_TRUE(host->log.waitFor(EventKind::Failed)) << c.name;
    EXPECT_EQ(host->log.of(EventKind::Failed)[0].Err->Text(), c.hostText);
    EXPECT_EQ(host->host->Completed(), 0);
    // Even when the content grows, the output never gets more than was announced.
    EXPECT_LE(f.data->size(), size_t(c.announced));
  }
}

TEST(E2E, HostPausedDuringTransfer) {
  auto data = std::make_shared<const Bytes>(randomBytes(8 * 1048576));
  wire::Share share = newShare();
  HostOptions ho = baseHostOptions(share);
  ho.Meta.Name = "big.bin";
  ho.Meta.Size = int64_t(data->size());
  // The delay in each read stretches the transfer, so that it is still running when the test
  // pauses it.
  ho.Open = slowOpen(data, 2ms);
  auto host = startHost(std::move(ho));
  ASSERT_TRUE(host);
  Fetch f;
  std::thread t([&] { fetch(f, baseReceiveOptions(share)); });
  // The first Progress comes at 1 MiB, with 7 of the 8 MiB still to go.
  ASSERT_TRUE(f.log.waitFor(EventKind::Progress));
  EXPECT_TRUE(host->host->Pause());
  t.join();
  ASSERT_FALSE(f.out.ok());
  EXPECT_TRUE(IsCode(*f.out.err, kPaused)) << f.out.err->Text();
  ASSERT_TRUE(host->log.waitFor(EventKind::Paused));
  EXPECT_EQ(host->host->Completed(), 0);
  // While paused nobody can join; after Resume the share registers again and serves.
  size_t registered = host->log.of(EventKind::Registered).size();
  EXPECT_TRUE(host->host->Resume());
  ASSERT_TRUE(host->log.waitFor(EventKind::Registered, registered + 1));
  Fetch g;
  fetch(g, baseReceiveOptions(share));
  ASSERT_TRUE(g.out.ok()) << g.out.err->Text();
  // This receiver sets no Continue, so it gets all of the content from chunk 0.
  EXPECT_EQ(*g.data, *data);
  EXPECT_TRUE(completes(*host, 1));
}

TEST(E2E, ReceiverPausesWithErrPaused) {
  auto data = std::make_shared<const Bytes>(randomBytes(8 * 1048576));
  wire::Share share = newShare();
  HostOptions ho = baseHostOptions(share);
  ho.Meta.Name = "big.bin";
  ho.Meta.Size = int64_t(data->size());
  ho.Open = slowOpen(data, 2ms);
  auto host = startHost(std::move(ho));
  ASSERT_TRUE(host);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  Fetch f;
  std::thread t([&, c = ctx] { fetch(f, baseReceiveOptions(share), c); });
  ASSERT_TRUE(f.log.waitFor(EventKind::Progress));
  // The cause given here comes back as the receiver's own error and reaches the host as the code
  // kPaused.
  cancel(ErrPaused);
  t.join();
  ASSERT_FALSE(f.out.ok());
  EXPECT_TRUE(Is(*f.out.err, ErrPaused)) << f.out.err->Text();
  // A pause by the receiver is a Failed event at the host, while the host's own Pause gives a
  // Paused event.
  ASSERT_TRUE(host->log.waitFor(EventKind::Failed));
  EXPECT_TRUE(IsCode(*host->log.of(EventKind::Failed)[0].Err, kPaused));
  EXPECT_EQ(host->host->Completed(), 0);
}

TEST(E2E, ServiceRestartedDuringTransfer) {
  auto data = std::make_shared<const Bytes>(randomBytes(6 * 1048576));
  wire::Share share = newShare();
  HostOptions ho = baseHostOptions(share);
  ho.Meta.Name = "big.bin";
  ho.Meta.Size = int64_t(data->size());
  ho.Open = slowOpen(data, 3ms);
  auto host = startHost(std::move(ho));
  ASSERT_TRUE(host);
  Fetch f;
  std::thread t([&] { fetch(f, baseReceiveOptions(share)); });
  ASSERT_TRUE(f.log.waitFor(EventKind::Progress));
  // The server belongs to Env and is shared by all tests, so it has to be running again before
  // this one ends.
  Env::server->Stop();
  ASSERT_TRUE(Env::server->Restart());
  t.join();
  // One call of fetch must survive the restart; the test does not try again.
  ASSERT_TRUE(f.out.ok()) << f.out.err->Text();
  EXPECT_EQ(*f.data, *data);
  // The lost connection was reported, and the host registered again.
  auto regs = host->log.of(EventKind::Registered);
  // At least three events: the first registration, the loss with Err set, and one more.
  ASSERT_TRUE(host->log.waitFor(EventKind::Registered, 3));
  // Registering again may fail more than once while the service comes back; the last one holds.
  auto until = std::chrono::steady_clock::now() + 20s;
  // Reads the log anew every 50 ms until the newest event carries no error, for at most 20 s.
  for (regs = host->log.of(EventKind::Registered); regs.back().Err && std::chrono::steady_clock::now() < until;
       regs = host->log.of(EventKind::Registered)) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_FALSE(regs[0].Err);
  EXPECT_TRUE(regs[1].Err);
  EXPECT_FALSE(regs.back().Err);
  EXPECT_TRUE(completes(*host, 1));
}

// Writes the extracted files into memory.
struct MemFile : zipstream::File {
  // Points to the test's map, which has to outlive the extraction.
  std::map<int, Bytes>* out;
  int index;
  Bytes buf;
  // Data gathers in buf and enters the map only on Commit, so an aborted file leaves no entry.
  Result<size_t> Write(ByteView d) override {
    buf.insert(buf.end(), d.begin(), d.end());
    return d.size();
  }
  Status Commit() override {
    (*out)[index] = buf;
    return {};
  }
  void Abort() override {}
};

struct ExtractOutput : Output {
  // Must be set before the first Write, as both methods pass straight through to it.
  std::unique_ptr<zipstream::Extractor> x;
  Status Write(ByteView d) override { return x->Write(d); }
  Status Close() override { return x->Close(); }
};

TEST(E2E, SeveralFiles) {
  // One file of two chunks, one empty file, and one that ends 3 bytes past a MiB.
  std::vector<Bytes> contents = {randomBytes(70000), randomBytes(0), randomBytes(1048576 + 3)};
  wire::Share share = newShare();
  HostOptions ho = baseHostOptions(share);
  for (size_t i = 0; i < contents.size(); ++i) {
    auto p = writeTemp("multi-" + std::to_string(i), contents[i]);
    ho.Files.push_back(FileSource{"file" + std::to_string(i) + ".bin", int64_t(contents[i].size()), OpenPath(p)});
  }
  auto host = startHost(std::move(ho));
  ASSERT_TRUE(host);
  std::map<int, Bytes> got;
  ReceiveOptions ro = baseReceiveOptions(share);
  ro.Accept = [&](const Context&, const Announcement& offer) -> Result<std::unique_ptr<Output>> {
    auto o = std::make_unique<ExtractOutput>();
    o->x = std::make_unique<zipstream::Extractor>(
        offer.Files, [&](int index, const wire::FileEntry&) -> Result<std::unique_ptr<zipstream::File>> {
          auto f = std::make_unique<MemFile>();
          f->out = &got;
          f->index = index;
          return std::unique_ptr<zipstream::File>(std::move(f));
        });
    return std::unique_ptr<Output>(std::move(o));
  };
  // Several files cannot be resumed at a chunk, so being asked at all fails the test.
  ro.Continue = [](const Announcement&) -> uint32_t {
    ADD_FAILURE() << "Continue asked for a several-file share";
    return 0;
  };
  Fetch f;
  fetch(f, ro);
  ASSERT_TRUE(f.out.ok()) << f.out.err->Text();
  // The test sets no name, so this one is made from the number of files.
  EXPECT_EQ(f.out.result.Meta.Name, "3 files.zip");
  ASSERT_EQ(f.out.result.Files.size(), 3u);
  // The empty file must be committed as well, or the map would hold two entries. Checked before
  // the loop, since got[i] would add a missing one.
  ASSERT_EQ(got.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(got[i], contents[size_t(i)]) << i;
}


TEST(E2E, MaxConcurrentOne) {
  Bytes content = randomBytes(3 * 65536);
  auto path = writeTemp("conc.bin", content);
  wire::Share share = newShare();
  HostOptions ho = baseHostOptions(share);
  ho.Meta.Name = "c.bin";
  ho.Meta.Size = int64_t(content.size());
  ho.Open = OpenPath(path);
  // Limits receivers at the same time, not in total: the slot is free again after each download,
  // and Run goes on.
  ho.MaxConcurrent = 1;
  auto host = startHost(std::move(ho));
  ASSERT_TRUE(host);
  Latch gate;
  ReceiveOptions first = baseReceiveOptions(share);
  auto data = std::make_shared<Bytes>();
  first.Accept = [&, data](const Context&, const Announcement&) -> Result<std::unique_ptr<Output>> {
    auto m = std::make_unique<MemOutput>();
    m->data = data;
    m->beforeWrite = [&] { gate.wait(); };
    return std::unique_ptr<Output>(std::move(m));
  };
  Fetch a;
  std::thread ta([&] { fetch(a, first); });
  ASSERT_TRUE(host->log.waitFor(EventKind::Connected));
  Fetch b;
  fetch(b, baseReceiveOptions(share));
  ASSERT_FALSE(b.out.ok());
  EXPECT_TRUE(IsCode(*b.out.err, kBusy)) << b.out.err->Text();
  gate.open();
  ta.join();
  // Also makes sure the slot is back; a receiver that came sooner could still be refused with
  // kBusy.
  ASSERT_TRUE(a.out.ok()) << a.out.err->Text();
  // Without a download limit the next receiver is served.
  ASSERT_TRUE(completes(*host, 1));
  Fetch c;
  fetch(c, baseReceiveOptions(share));
  ASSERT_TRUE(c.out.ok()) << c.out.err->Text();
  EXPECT_EQ(*c.data, content);
  EXPECT_TRUE(completes(*host, 2));
}

// A host sharing `content` from a file, and a receiver whose output holds its last write (the
// `chunks`th) until `gate` opens: by then the host has claimed and sent the last chunk.
struct HeldLast {
  Bytes content;
  wire::Share share = newShare();
  std::unique_ptr<RunningHost> host;
  // inLast tells the constructor that the last write has begun; gate lets that write go on.
  Latch inLast, gate;
  std::atomic<int> writes{0};
  std::shared_ptr<Bytes> data = std::make_shared<Bytes>();
  Fetch f;
  std::thread t;

  // For 2 chunks this is 65536 + 10 = 65546 bytes, so the last chunk holds 10 bytes. Counting
  // writes works only because each chunk arrives as one Write.
  HeldLast(const std::string& name, int chunks) : content(randomBytes(size_t(chunks - 1) * 65536 + 10)) {
    HostOptions ho = baseHostOptions(share);
    ho.Meta.Name = name;
    ho.Meta.Size = int64_t(content.size());
    ho.Open = OpenPath(writeTemp(name, content));
    host = startHost(std::move(ho));
    // A constructor cannot use ASSERT, so the tests check host themselves. The thread has not been
    // started then, and the destructor skips the join.
    if (!host) return;
    ReceiveOptions ro = baseReceiveOptions(share);
    ro.Accept = [this, chunks](const Context&, const Announcement&) -> Result<std::unique_ptr<Output>> {
      auto m = std::make_unique<MemOutput>();
      m->data = data;
      m->beforeWrite = [this, chunks] {
        if (++writes == chunks) {
          inLast.open();
          gate.wait();
        }
      };
      return std::unique_ptr<Output>(std::move(m));
    };
    // The thread uses this object through this, so it must stay in place until the join.
    t = std::thread([this, ro] { fetch(f, ro); });
    // Returns only once the receiver is inside its last write, so a test starts from that exact
    // state.
    inLast.wait();
  }
  ~HeldLast() {
    // A test that leaves early on a failed ASSERT has not called finish; with the gate shut the
    // join would wait forever.
    gate.open();
    if (t.joinable()) t.join();
  }
  // Lets the last write through and waits for the receiver's end.
  void finish() {
    // After the join f and data belong to the caller alone and can be read.
    gate.open();
    t.join();
  }
};

TEST(E2E, PauseAfterLastChunkWentOutLetsItFinish) {
  HeldLast h("l.bin", 2);
  ASSERT_TRUE(h.host);
  auto& host = h.host;
  // Pause succeeds, but nothing is left to interrupt: the host must report Done and no Paused.
  EXPECT_TRUE(host->host->Pause());
  h.finish();
  ASSERT_TRUE(h.f.out.ok()) << h.f.out.err->Text();
  EXPECT_EQ(*h.data, h.content);
  ASSERT_TRUE(host->log.waitFor(EventKind::Done));
  EXPECT_TRUE(completes(*host, 1));
  EXPECT_TRUE(host->log.of(EventKind::Paused).empty());
}

// The host stops while its last chunk still waits at the receiver: the connection is gone by
// the time the chunk is written, so "done" cannot go out, and the download is complete anyway.
TEST(E2E, HostGoneBeforeTheLastChunkIsWrittenStillCompletes) {
  HeldLast h("g.bin", 3);
  ASSERT_TRUE(h.host);
  // Must come before finish, so that the host is gone while the last write is still held.
  h.host->stop();
  h.finish();
  ASSERT_TRUE(h.f.out.ok()) << h.f.out.err->Text();
  EXPECT_EQ(*h.data, h.content);
  EXPECT_EQ(h.f.out.result.Bytes, int64_t(h.content.size()));
}

TEST(E2E, ReceiverProcessKilledMidTransfer) {
  auto data = std::make_shared<const Bytes>(randomBytes(16 * 1048576));
  wire::Share share = newShare();
  HostOptions ho = baseHostOptions(share);
  ho.Meta.Name = "killed.bin";
  ho.Meta.Size = int64_t(data->size());
  ho.Open = slowOpen(data, 5ms);
  auto host = startHost(std::move(ho));
  ASSERT_TRUE(host);
  // The child calls exec at once, because after a fork only the calling thread exists in it and
  // locks held by other threads would stay locked.
  pid_t child = fork();
  if (child == 0) {
    // This same test program, which main turns into a plain receiver when it sees --receive-child.
    const char* self = "/proc/self/exe";
    std::string url = Env::server->URL();
    execl(self, self, "--receive-child", url.c_str(), share.IDString().c_str(), share.SecretString().c_str(),
          (char*)nullptr);
    // Reached only if exec failed. It ends the child without running the exit handlers copied from
    // the parent.
    _exit(127);
  }
  ASSERT_GT(child, 0);
  // Waits for the host's own progress, so the kill hits a transfer that is under way.
  ASSERT_TRUE(host->log.waitFor(EventKind::Progress, 1, 60s));
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  // The host notices the dead link and counts nothing.
  ASSERT_TRUE(host->log.waitFor(EventKind::Failed, 1, 120s));
  auto failed = host->log.of(EventKind::Failed)[0];
  // Either outcome is right, since the host may notice a broken connection or be told that the
  // receiver stopped.
  EXPECT_TRUE(IsCode(*failed.Err, kConnectionLost) || failed.Err->Text().starts_with("the receiver stopped"))
      << failed.Err->Text();
  EXPECT_EQ(host->host->Completed(), 0);
}

}  // namespace
}  // namespace qf::peer::testing

// The receiver branch needs the program name, the flag, the URL, the ID and the secret, in the
// order in which the killing test passes them to execl.
int main(int argc, char** argv) {
  // A receiver in a process of its own, for the test that kills it.
  if (argc == 5 && std::string(argv[1]) == "--receive-child") {
    using namespace qf;
    peer::ReceiveOptions o;
    o.Rendezvous = *rendezvous::BaseURL(argv[2]);
    auto id = Base64URLDecode(argv[3]);
    auto sec = Base64URLDecode(argv[4]);
    std::copy(id->begin(), id->end(), o.Share.ID.begin());
    std::copy(sec->begin(), sec->end(), o.Share.Secret.begin());
    // What arrives is kept only in this process; the parent watches the host's events and never
    // looks at it.
    o.Accept = [](const Context&, const peer::Announcement&) -> Result<std::unique_ptr<peer::Output>> {
      return std::unique_ptr<peer::Output>(new peer::testing::MemOutput());
    };
    auto r = peer::Receive(Context::Background(), o);
    return r.ok() ? 0 : 1;
  }
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new qf::peer::testing::Env);
  // GoogleTest owns the Env added above, sets it up before the first test and tears it down after
  // the last.
  return RUN_ALL_TESTS();
}
