// The receive controller end to end: a real host, the real rendezvous service over TLS on
// loopback, the real engine, files on disk.
#include "peer/e2e_helpers.h"

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "desktop/e2e_common.h"
#include "desktop/receiver.h"
#include "desktop/kept_download.h"
#include "keep/kept.h"

namespace qf::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using peer::testing::Env;

using testing::readBytes;
using testing::slowReceive;

// Each test gets its own directory, share and link. Receivers publish their views into views_
// under mu_, and the test body follows progress by waiting on that list rather than by asking the
// receiver.
class ReceiverE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process ID and test name keep parallel runs apart, and clearing the directory first
    // removes what an earlier run with the same name left.
    dir_ = fs::path(::testing::TempDir()) /
           ("qf-recv-e2e-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "send");
    auto s = wire::NewShare();
    ASSERT_TRUE(s);
    share_ = *s;
    link_ = share_.Link("127.0.0.1:" + std::to_string(Env::server->Port()));
  }
  // Receivers are stopped and waited for first, because their hooks use this fixture and their
  // files lie in dir_. A test may already have stopped one itself, so Stop and Wait are called a
  // second time here.
  void TearDown() override {
    for (auto& r : receivers_) {
      r->Stop(false);
      r->Wait();
    }
    host_.reset();
    fs::remove_all(dir_);
  }

  ReceiverConfig config(Duration perWrite = Duration::zero()) {
    ReceiverConfig c;
    c.downloads = dir_ / "Downloads";
    c.kept = dir_ / "Kept";
    c.punch = false;
    c.retryEvery = 1s;
    // With zero the config's own receive function stays in place, so only tests that must
    // interrupt a transfer pay for the delay.
    if (perWrite > Duration::zero()) c.receive = slowReceive(perWrite);
    return c;
  }

  // With want false the receiver halts at "ready" until Download is called; with true it goes on
  // by itself. Setting restore makes it pick up a kept download. Returns null if the receiver
  // cannot be made.
  std::shared_ptr<Receiver> start(ReceiverConfig c, bool want, bool restore = false) {
    Receiver::Hooks h;
    h.publish = [this](const Receiver&, const RecvView& v) {
      std::lock_guard lock(mu_);
      views_.push_back(v);
      cv_.notify_all();
    };
    auto r = Receiver::Make(std::move(c), std::move(h), link_);
    EXPECT_TRUE(r) << r.error().Text();
    if (!r) return nullptr;
    // Stored before Start, so TearDown stops it even when the test ends early.
    receivers_.push_back(*r);
    (*r)->Start(want, restore);
    return *r;
  }

  // Take the mark before an action and pass it as from, so that views published earlier cannot
  // satisfy the wait that follows.
  size_t mark() {
    std::lock_guard lock(mu_);
    return views_.size();
  }
  // Finds the first match at or after from, including views published before the call. It also
  // returns early on "failed" or "no_direct", so callers must check what they got; a timeout gives
  // an empty optional. The predicate runs with mu_ held and must not call mark or waitView.
  std::optional<RecvView> waitView(std::function<bool(const RecvView&)> pred, size_t from = 0, Duration limit = 90s) {
    std::unique_lock lock(mu_);
    std::optional<RecvView> found;
    cv_.wait_for(lock, limit, [&] {
      for (size_t i = from; i < views_.size(); ++i) {
        if (pred(views_[i])) {
          found = views_[i];
          return true;
        }
        // A state that ends the road early is reported at once.
        if (views_[i].state == "failed" || views_[i].state == "no_direct") {
          found = views_[i];
          return true;
        }
      }
      return false;
    });
    return found;
  }
  RecvView waitState(const std::string& state, size_t from = 0) {
    auto v = waitView([&](const RecvView& v) { return v.state == state; }, from);
    EXPECT_TRUE(v) << "no view in state " << state;
    if (!v) return {};
    // Catches the early return of a failed view and prints its error, instead of letting the test
    // wait out the limit.
    EXPECT_EQ(v->state, state) << "error " << v->error << " " << v->report;
    return *v;
  }

  void startHost(peer::HostOptions ho) {
    host_ = peer::testing::startHost(std::move(ho));
    ASSERT_TRUE(host_);
  }
  fs::path file(const std::string& name, const Bytes& data) {
    fs::path p = dir_ / "send" / name;
    // The temporary stream closes at the end of this statement, so the bytes are written out
    // before a host opens the path.
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
    return p;
  }
  peer::HostOptions oneFile(const std::string& name, const Bytes& data) {
    peer::HostOptions ho = peer::testing::baseHostOptions(share_);
    ho.Meta.Name = name;
    ho.Meta.Size = int64_t(data.size());
    ho.Open = peer::OpenPath(file(name, data));
    return ho;
  }

  fs::path dir_;
  wire::Share share_;
  std::string link_;
  std::unique_ptr<peer::testing::RunningHost> host_;
  std::vector<std::shared_ptr<Receiver>> receivers_;
  // Guards views_, which is only appended to, so an index from mark stays valid. It is destroyed
  // before receivers_, another reason why TearDown must finish the receivers.
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<RecvView> views_;
};

TEST_F(ReceiverE2E, OneFile) {
  // The extra 17 bytes make the length no multiple of 65536, so the transfer ends on a short
  // piece.
  Bytes data = peer::testing::randomBytes(3 * 1048576 + 17);
  startHost(oneFile("photo.jpg", data));
  auto r = start(config(), true);
  auto done = waitState("done");
  EXPECT_EQ(done.savedName, "photo.jpg");
  EXPECT_EQ(done.savedCount, 1);
  EXPECT_EQ(readBytes(dir_ / "Downloads" / "photo.jpg"), data);
  EXPECT_FALSE(fs::exists(dir_ / "Downloads" / "photo.jpg.part"));
  EXPECT_FALSE(fs::exists(keep::RecordPath(dir_ / "Kept", r->HexID())));
}

TEST_F(ReceiverE2E, ThreeFilesLandInANewFolder) {
  // Covers an empty file and one of exactly 65536 bytes beside an ordinary one.
  std::vector<Bytes> contents = {peer::testing::randomBytes(200000), Bytes(), peer::testing::randomBytes(65536)};
  const char* names[] = {"a.bin", "b.txt", "c.dat"};
  peer::HostOptions ho = peer::testing::baseHostOptions(share_);
  for (size_t i = 0; i < 3; ++i) {
    ho.Files.push_back(peer::FileSource{names[i], int64_t(contents[i].size()), peer::OpenPath(file(names[i], contents[i]))});
  }
  startHost(std::move(ho));
  start(config(), false);
  auto ready = waitState("ready");
  EXPECT_EQ(ready.count, 3);
  ASSERT_EQ(ready.files.size(), 3u);
  EXPECT_EQ(ready.files[2].name, "c.dat");
  receivers_.back()->Download();
  auto done = waitState("done");
  EXPECT_EQ(done.savedCount, 3);
  fs::path folder = dir_ / "Downloads" / "3 files";
  EXPECT_EQ(done.savedPath, folder.string());
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(readBytes(folder / names[i]), contents[i]) << names[i];
}

TEST_F(ReceiverE2E, Password) {
  Bytes data = peer::testing::randomBytes(5000);
  peer::HostOptions ho = oneFile("s.txt", data);
  ho.Password = "right horse";
  startHost(std::move(ho));
  auto r = start(config(), true);
  auto v = waitState("password");
  EXPECT_FALSE(v.wrong);
  // Without the mark, the next wait would return the first password view, where wrong is still
  // false.
  size_t m = mark();
  r->SubmitPassword("wrong horse");
  v = waitState("password", m);
  EXPECT_TRUE(v.wrong);
  m = mark();
  r->SubmitPassword("right horse");
  waitState("done", m);
  EXPECT_EQ(readBytes(dir_ / "Downloads" / "s.txt"), data);
}

TEST_F(ReceiverE2E, PauseAndContinue) {
  Bytes data = peer::testing::randomBytes(16 * 1048576);
  startHost(oneFile("big.bin", data));
  auto r = start(config(4ms), true);
  auto going = waitView([](const RecvView& v) { return v.canPause && v.bytes >= 2 * 1048576; });
  ASSERT_TRUE(going && going->canPause);
  size_t m = mark();
  r->Pause();
  auto paused = waitState("paused", m);
  EXPECT_TRUE(paused.kept);
  EXPECT_GE(fs::file_size(dir_ / "Downloads" / "big.bin.part"), 2u * 1048576);
  m = mark();
  r->Continue();
  // The phase is still "connecting", so the byte count comes from the part on disk and not from
  // newly received data.
  auto resumed = waitView([](const RecvView& v) { return v.state == "receiving" && v.phase == "connecting"; }, m);
  ASSERT_TRUE(resumed);
  EXPECT_GE(resumed->bytes, 2 * 1048576 - 65536);  // it continued from the part
  waitState("done", m);
  EXPECT_EQ(readBytes(dir_ / "Downloads" / "big.bin"), data);
}

// Closing keeps the part and its record; a new receiver after a "restart" continues from there.
TEST_F(ReceiverE2E, KeptDownloadContinuesAfterARestart) {
  Bytes data = peer::testing::randomBytes(16 * 1048576);
  startHost(oneFile("big.bin", data));
  auto first = start(config(4ms), true);
  auto going = waitView([](const RecvView& v) { return v.canPause && v.bytes >= 3 * 1048576; });
  ASSERT_TRUE(going && going->canPause);
  EXPECT_TRUE(first->KeptOnClose());
  first->Stop(true);
  // The part and record are read only after the first receiver has finished with them.
  first->Wait();
  fs::path part = dir_ / "Downloads" / "big.bin.part";
  ASSERT_TRUE(fs::exists(part));
  auto kept = keep::loadKept(dir_ / "Kept", first->HexID(), PartsIn(dir_ / "Downloads"), SystemClock().Now());
  ASSERT_TRUE(kept);
  // The kept count is in whole chunks, so up to one chunk may be missing: at least 3145728 - 65536
  // = 3080192 bytes.
  EXPECT_GE(kept->kept, 3 * 1048576 - 65536);

  // Both receivers publish into the same views_, so the mark hides the first one's "connecting"
  // and "receiving" views.
  size_t m = mark();
  auto second = start(config(), true, true);
  auto restored = waitState("connecting", m);
  EXPECT_TRUE(restored.kept);
  EXPECT_EQ(restored.bytes, kept->kept);
  auto resumed = waitView([](const RecvView& v) { return v.state == "receiving"; }, m);
  ASSERT_TRUE(resumed);
  EXPECT_EQ(resumed->bytes, kept->kept);  // the sender started at the kept chunk
  waitState("done", m);
  EXPECT_EQ(readBytes(dir_ / "Downloads" / "big.bin"), data);
  EXPECT_FALSE(fs::exists(part));
  EXPECT_FALSE(fs::exists(keep::RecordPath(dir_ / "Kept", second->HexID())));
}

}  // namespace
}  // namespace qf::desktop

// The environment must be registered before RUN_ALL_TESTS, which sets it up ahead of the fixtures
// that read Env::server. GoogleTest takes ownership of it, so it is not deleted here.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new qf::peer::testing::Env);
  return RUN_ALL_TESTS();
}
