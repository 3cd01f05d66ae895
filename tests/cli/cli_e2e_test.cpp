// The terminal program end to end: real quillfen processes, the real rendezvous service over TLS
// on loopback, real WebRTC, real files.
#include <fcntl.h>
#include <linux/capability.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

#include "base/encoding.h"
#include "build_settings.h"
#include "crypto/crypto.h"
#include "rendezvous/rdv_testing.h"

namespace qf::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// How a child runs beyond its arguments and environment.
struct ProcOptions {
  // Root reads and writes everything; without these two capabilities (dropped from the bounding
  // set, so gone after exec) file modes hold for it as for anyone.
  bool noFileOverride = false;
  // Empty leaves the child in the test's own network namespace. Entering another one needs root
  // rights, so rows that set this depend on the lab having been created first.
  std::string netns;  // a namespace under /run/netns to run in
  // Zero leaves the inherited limit alone. The limit counts for each file separately, and the
  // child's captured output is a file too, so that output also has to stay below it.
  size_t fileSizeLimit = 0;  // RLIMIT_FSIZE: writes beyond it fail (EFBIG) as on a full disk
};

// A child process with its output in a file.
class Proc {
 public:
  // Forks, prepares the child and executes args[0], which has to be a path because execv searches
  // no PATH. Entries of env have the form NAME=value and are added to the inherited environment.
  // The parent returns without waiting, so the child may not have reached its exec, or created its
  // output file, when the constructor is done.
  Proc(const std::vector<std::string>& args, const fs::path& out, const std::string& input = "",
       const std::vector<std::string>& env = {}, const ProcOptions& po = {}) {
    int in[2];
    if (::pipe(in) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setsid();  // no controlling terminal: nothing may ask a question
      // Failures before the exec leave with codes of their own (124 to 127), so a failed
      // expectation on the exit code tells a broken setup from an answer of the program under
      // test.
      if (!po.netns.empty()) {
        // setns moves the calling thread. After fork the child has one thread, so the whole
        // program runs in the namespace while the test process stays where it was.
        int nsfd = ::open(("/run/netns/" + po.netns).c_str(), O_RDONLY | O_CLOEXEC);
        if (nsfd < 0 || ::setns(nsfd, CLONE_NEWNET) != 0) ::_exit(126);  // never outside the lab
      }
      if (po.fileSizeLimit > 0) {
        ::signal(SIGXFSZ, SIG_IGN);  // stays ignored across exec: the write fails instead
        rlimit lim{po.fileSizeLimit, po.fileSizeLimit};
        if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) ::_exit(124);
      }
      // Dropping from the bounding set takes effect at the exec. This process still holds the
      // capabilities, so opening the output file below works even where the program itself would
      // be refused.
      if (po.noFileOverride &&
          (::prctl(PR_CAPBSET_DROP, CAP_DAC_OVERRIDE, 0, 0, 0) != 0 ||
           ::prctl(PR_CAPBSET_DROP, CAP_DAC_READ_SEARCH, 0, 0, 0) != 0)) {
        ::_exit(125);
      }
      ::dup2(in[0], 0);
      ::close(in[0]);
      ::close(in[1]);  // else standard input never ends
      // Truncating lets a test use the same output name again without finding text of an earlier
      // run. Both output streams share this one open file and its offset, so their lines follow
      // each other instead of overwriting.
      int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      // putenv keeps the pointer rather than a copy. The strings belong to the caller's vector,
      // which in the child's copy of memory stays intact until the exec. A later entry with the
      // same name replaces the earlier one.
      for (const auto& e : env) ::putenv(const_cast<char*>(e.c_str()));
      // execv wants an array of mutable pointers that ends in null. It points into args, which
      // must not change before the call.
      std::vector<char*> argv;
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    // Written in one go and then closed, so the child reads the input followed by end of file.
    // With an empty input it meets end of file at once, which is what a receive without a link is
    // tested with.
    if (!input.empty()) (void)!::write(in[1], input.data(), input.size());
    ::close(in[1]);
  }
  // Ends a child that is still running, so a test that leaves early through a failed ASSERT leaves
  // no process behind. The exited_ check matters because a reaped pid may already belong to
  // another process.
  ~Proc() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // The exit code (128 + signal when killed), or -1 when it did not end in time.
  int Wait(std::chrono::seconds limit) {
    // Polls every 50 ms instead of blocking, so a hung program costs the limit and not the whole
    // test run. The exit status can be collected once: after that waitpid has nothing to report,
    // and another call runs out its limit and returns -1.
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      int st = 0;
      pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        exited_ = true;
        // A child killed with SIGKILL (9) gives 137. One ended by SIGINT (2) gives 130, the same
        // number a program may return itself after handling Ctrl-C, so tests that expect 130 also
        // look at the printed text.
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      }
      std::this_thread::sleep_for(50ms);
    }
    return -1;
  }
  // Call it before Wait has returned an exit code, since the pid is no longer this child's
  // afterwards.
  void Signal(int sig) { ::kill(pid_, sig); }
  pid_t Pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
};

// A file that does not exist yet reads as an empty string. The polling helpers rely on this,
// because they start looking before the child has created its output. Reading to the end of the
// stream also suits files under /proc, which report no size.
std::string readAll(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

std::string sha256File(const fs::path& p) { return HexEncode(crypto::Sha256(AsBytes(readAll(p)))); }

// Draws at most 1 MiB of random bytes and writes that block as often as needed. For 3 MiB + 17 the
// loop writes three full blocks and then 17 bytes. With n = 0 it never runs and the file is
// created empty.
void writeRandom(const fs::path& p, size_t n) {
  std::ofstream f(p, std::ios::binary);
  Bytes b = crypto::RandomBytes(std::min<size_t>(n, 1 << 20));
  for (size_t left = n; left > 0;) {
    size_t k = std::min(left, b.size());
    f.write(reinterpret_cast<const char*>(b.data()), std::streamsize(k));
    // Changing the block between writes makes a piece saved at the wrong MiB offset alter the
    // file's hash. The counter is one byte and repeats after 256 blocks; the largest file written
    // here has 200.
    b[0]++;  // no two MiB alike
    left -= k;
  }
}

// Gives each test its own service, directory and home, and starts programs against them. Senders
// and receivers of a test share that home, so they act as one account: what one command keeps, a
// later `kept`, `continue` or `forget` finds. Processes are locals of the test body and therefore
// end before TearDown removes the directory.
class CliE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    auto srv = rendezvous::testing::TestServer::Start();
    ASSERT_TRUE(srv) << srv.error().Text();
    srv_ = std::move(*srv);
    // The pid and the test name keep test processes that run side by side apart.
    dir_ = fs::path(::testing::TempDir()) / ("qf-cli-" + std::to_string(::getpid()) + "-" +
                                              ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A leftover directory is possible when an earlier run was killed and its pid came round
    // again. Old kept records in it would upset the tests that expect an empty list.
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "send");
    fs::create_directories(dir_ / "out");
    fs::create_directories(dir_ / "home");
    // Keeps the programs on this machine: the service and its CA file come from the test server,
    // and records go below the test's own directory. Tests edit this list by name, replacing the
    // retry entry or dropping others for the lab, so entries have to keep the exact NAME=value
    // form.
    env_ = {"QUILLFEN_ICE_LOOPBACK=1", "QUILLFEN_RENDEZVOUS=" + srv_->URL(), "SSL_CERT_FILE=" + srv_->CAFile().string(),
            "XDG_DATA_HOME=" + (dir_ / "home" / "data").string(), "HOME=" + (dir_ / "home").string(),
            "QUILLFEN_RETRY_EVERY_MS=100", "QUILLFEN_STUN_SERVERS=127.0.0.1:9",
            "QUILLFEN_PUBLIC_IP4=127.0.0.1", "QUILLFEN_PORTMAP=0", "QUILLFEN_PUNCH=0", "DBUS_SESSION_BUS_ADDRESS=disabled:"};
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The output always goes to sender.out, where linkOf looks by default. A second sender in the
  // same test has to go through run with a name of its own, or it would truncate the first one's
  // output.
  std::unique_ptr<Proc> send(std::vector<std::string> args, const std::string& input = "") {
    args.insert(args.begin(), {QF_QUILLFEN_BINARY, "send"});
    return std::make_unique<Proc>(args, dir_ / "sender.out", input, env_);
  }
  // Answers the confirmation with --yes, since the child has no terminal to ask on. Downloads land
  // in the common out folder, so a test that fetches the same file twice removes the first copy in
  // between. The list may be empty, which leaves the link to standard input.
  std::unique_ptr<Proc> receive(std::vector<std::string> args, const std::string& input = "",
                                const std::string& outName = "receiver.out") {
    args.insert(args.begin(), {QF_QUILLFEN_BINARY, "receive", "--yes", "--out", (dir_ / "out").string()});
    return std::make_unique<Proc>(args, dir_ / outName, input, env_);
  }
  // Adds no options and gives an empty standard input, for commands that must find what they need
  // in their arguments, the environment or the kept records.
  std::unique_ptr<Proc> run(std::vector<std::string> args, const std::string& outName) {
    args.insert(args.begin(), QF_QUILLFEN_BINARY);
    return std::make_unique<Proc>(args, dir_ / outName, "", env_);
  }
  // Waits for the sender to print its link.
  std::string linkOf(std::chrono::seconds limit = 30s, const std::string& outName = "sender.out") {
    // Returns an empty string when the time runs out. Callers assert on that first and print the
    // sender's output, which usually holds the reason.
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      std::string out = readAll(dir_ / outName);
      size_t at = out.find("Link: https://");
      // Both texts are needed: a link alone is not returned until the sender has also said it is
      // ready, so a receiver started with the result does not run ahead of it.
      if (at != std::string::npos && out.find("Ready.") != std::string::npos) {
        // Six characters skip "Link: ", so the result begins at "https". It ends before the next
        // space or newline.
        size_t from = at + 6;
        std::string link = out.substr(from, out.find_first_of(" \n", from) - from);
        // The file may be read while the sender is writing it. A link without its path or without
        // the '#' that starts the key is taken as unfinished, and the next round reads again.
        if (link.find("/s/") != std::string::npos && link.find('#') != std::string::npos) return link;
      }
      std::this_thread::sleep_for(50ms);
    }
    return "";
  }

  // Waits until the file holds text.
  bool printed(const std::string& outName, const std::string& text, std::chrono::seconds limit = 30s) {
    // Reads the whole file again each round, so text that was cut by an earlier read is still
    // found. A false result means the time ran out, even if the program ended long before.
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (readAll(dir_ / outName).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  // Runs a command that ends by itself; its exit code and what it printed.
  std::pair<int, std::string> quick(std::vector<std::string> args, const std::string& outName) {
    // A command that hangs gives -1 here, and its Proc is killed when this method returns.
    auto p = run(std::move(args), outName);
    int code = p->Wait(30s);
    return {code, readAll(dir_ / outName)};
  }

  std::unique_ptr<rendezvous::testing::TestServer> srv_;
  fs::path dir_;
  // Read when a child is started. Changing it affects later children and not those already
  // running, which two tests use to give sender and receiver different settings.
  std::vector<std::string> env_;
};

TEST_F(CliE2E, OneFile) {
  // The 17 odd bytes make the file end in a short piece, so the transfer cannot depend on round
  // sizes.
  writeRandom(dir_ / "send" / "photo.jpg", 3 * 1024 * 1024 + 17);
  auto sender = send({"--downloads", "1", (dir_ / "send" / "photo.jpg").string()});
  std::string link = linkOf();
  ASSERT_FALSE(link.empty()) << readAll(dir_ / "sender.out");
  auto rx = receive({link});
  ASSERT_EQ(rx->Wait(120s), 0) << readAll(dir_ / "receiver.out");
  EXPECT_EQ(sha256File(dir_ / "out" / "photo.jpg"), sha256File(dir_ / "send" / "photo.jpg"));
  EXPECT_EQ(sender->Wait(30s), 0) << readAll(dir_ / "sender.out");
  EXPECT_NE(readAll(dir_ / "sender.out").find("The share ended (1 download)."), std::string::npos);
  // The partial file must be gone under its temporary name once the download is complete.
  EXPECT_FALSE(fs::exists(dir_ / "out" / "photo.jpg.part"));
}

TEST_F(CliE2E, SeveralFilesLandInANewFolder) {
  // Three sizes that tend to go wrong in different ways: an ordinary one, an empty file, and
  // exactly 64 KiB.
  writeRandom(dir_ / "send" / "a.bin", 200000);
  writeRandom(dir_ / "send" / "b.txt", 0);
  writeRandom(dir_ / "send" / "c.dat", 65536);
  auto sender = send({"--downloads", "1", "--from", "Ann", (dir_ / "send" / "a.bin").string(),
                      (dir_ / "send" / "b.txt").string(), (dir_ / "send" / "c.dat").string()});
  std::string link = linkOf();
  ASSERT_FALSE(link.empty()) << readAll(dir_ / "sender.out");
  // The link is handed over inside a sentence, so the receiver has to pick it out of the words
  // around it. The folder checked below takes its name from the number of files and the --from
  // name.
  auto rx = receive({"Here it is: " + link + " enjoy"});
  ASSERT_EQ(rx->Wait(120s), 0) << readAll(dir_ / "receiver.out");
  fs::path folder = dir_ / "out" / "3 files from Ann";
  ASSERT_TRUE(fs::is_directory(folder)) << readAll(dir_ / "receiver.out");
  for (const char* n : {"a.bin", "b.txt", "c.dat"}) {
    EXPECT_EQ(sha256File(folder / n), sha256File(dir_ / "send" / n)) << n;
  }
  EXPECT_EQ(sender->Wait(30s), 0);
}

TEST_F(CliE2E, WrongPasswordIsRefused) {
  writeRandom(dir_ / "send" / "s.txt", 1000);
  auto sender = send({"--password-stdin", (dir_ / "send" / "s.txt").string()}, "right horse\n");
  std::string link = linkOf();
  ASSERT_FALSE(link.empty()) << readAll(dir_ / "sender.out");
  // The refusal has an exit code of its own, 3, where other failures here give 1 or 2. The sender
  // was started without a download limit and must still serve the right password afterwards, so
  // the refused try may not end the share.
  auto bad = receive({"--password-stdin", link}, "wrong horse\n", "bad.out");
  EXPECT_EQ(bad->Wait(120s), 3) << readAll(dir_ / "bad.out");
  EXPECT_NE(readAll(dir_ / "bad.out").find("Wrong password. Check it with the sender."), std::string::npos);
  auto good = receive({"--password-stdin", link}, "right horse\n", "good.out");
  EXPECT_EQ(good->Wait(120s), 0) << readAll(dir_ / "good.out");
  EXPECT_EQ(sha256File(dir_ / "out" / "s.txt"), sha256File(dir_ / "send" / "s.txt"));
  // Passwords never show up in what the programs print.
  EXPECT_EQ(readAll(dir_ / "sender.out").find("horse"), std::string::npos);
  // "horse" is part of the right and the wrong password alike, so one search finds either of them.
  EXPECT_EQ(readAll(dir_ / "good.out").find("horse"), std::string::npos);
}

TEST_F(CliE2E, LinkWithoutItsKey) {
  // The ID has its full 22 characters and the '#' part is absent. That has to be told as a missing
  // key, while text without any link gets the general message below.
  auto rx = receive({srv_->URL() + "/s/AAAAAAAAAAAAAAAAAAAAAA"});
  EXPECT_EQ(rx->Wait(30s), 2);
  EXPECT_NE(readAll(dir_ / "receiver.out").find("missing its key"), std::string::npos);
  auto junk = receive({"no link here"}, "", "junk.out");
  EXPECT_EQ(junk->Wait(30s), 2);
  EXPECT_NE(readAll(dir_ / "junk.out").find("That isn't a complete Quillfen link."), std::string::npos);
}

TEST_F(CliE2E, AfterTheDownloadLimitTheSenderIsGone) {
  writeRandom(dir_ / "send" / "once.txt", 5000);
  auto sender = send({"--downloads", "1", (dir_ / "send" / "once.txt").string()});
  std::string link = linkOf();
  ASSERT_FALSE(link.empty());
  auto first = receive({link});
  ASSERT_EQ(first->Wait(120s), 0) << readAll(dir_ / "receiver.out");
  // The sender must be gone before the second receiver starts. Otherwise that receiver could still
  // meet it on its way out, and the test would see a different answer.
  ASSERT_EQ(sender->Wait(30s), 0);
  auto second = receive({link}, "", "second.out");
  EXPECT_EQ(second->Wait(120s), 1) << readAll(dir_ / "second.out");
  std::string out = readAll(dir_ / "second.out");
  EXPECT_NE(out.find("The sender isn't online."), std::string::npos) << out;
  EXPECT_NE(out.find("Stopped checking."), std::string::npos) << out;
}

// A receiver killed mid-way leaves its part and record; running it again continues from there.
TEST_F(CliE2E, KilledReceiveContinuesFromTheKeptPart) {
  // Large enough that the transfer over loopback is still running when the loop below, looking
  // every 10 ms, sees 90 MiB.
  const size_t size = 200u * 1024 * 1024;
  writeRandom(dir_ / "send" / "big.bin", size);
  auto sender = send({"--downloads", "1", (dir_ / "send" / "big.bin").string()});
  std::string link = linkOf();
  ASSERT_FALSE(link.empty());
  auto first = receive({link}, "", "first.out");
  fs::path part = dir_ / "out" / "big.bin.part";
  auto end = std::chrono::steady_clock::now() + 120s;
  while (std::chrono::steady_clock::now() < end) {
    std::error_code ec;
    auto have = fs::file_size(part, ec);
    // On failure file_size returns the largest possible value, so the size means nothing unless ec
    // is clear. Until the receiver creates its part, every round ends up here with an error.
    if (!ec && have >= 90u * 1024 * 1024) break;
    std::this_thread::sleep_for(10ms);
  }
  first->Signal(SIGKILL);
  // Collects the killed process, so that the next receiver does not start while the first still
  // has the part open.
  first->Wait(10s);
  ASSERT_TRUE(fs::exists(part)) << readAll(dir_ / "first.out");
  // The sender holds its one download slot until it notices the link is gone (about 20 s), so
  // the second run waits as people would, at a test-sized cadence.
  for (auto& e : env_) {
    // The running sender keeps its old setting; the receiver started next gets the longer
    // interval.
    if (e.rfind("QUILLFEN_RETRY_EVERY_MS=", 0) == 0) e = "QUILLFEN_RETRY_EVERY_MS=2000";
  }
  auto again = receive({link}, "", "again.out");
  ASSERT_EQ(again->Wait(180s), 0) << readAll(dir_ / "again.out");
  std::string out = readAll(dir_ / "again.out");
  EXPECT_NE(out.find("already here; continuing."), std::string::npos) << out;
  // The hash covers the whole file, so it shows that the kept bytes and those fetched later join
  // at the right offset.
  EXPECT_EQ(sha256File(dir_ / "out" / "big.bin"), sha256File(dir_ / "send" / "big.bin"));
  EXPECT_EQ(sender->Wait(30s), 0);
}

// Ctrl-C pauses and keeps the part; `quillfen kept` lists it and `quillfen continue` finishes it
// through the link kept sealed in its record.
TEST_F(CliE2E, KeptAndContinue) {
  auto none = run({"kept"}, "none.out");
  EXPECT_EQ(none->Wait(30s), 0);
  EXPECT_NE(readAll(dir_ / "none.out").find("No kept downloads."), std::string::npos);
  // "0123" is no complete ID and counts as wrong usage, exit code 2. A well-formed ID that nothing
  // has gives 1, as the tests further down check.
  auto bogus = run({"continue", "0123"}, "bogus.out");
  EXPECT_EQ(bogus->Wait(30s), 2);

  const size_t size = 120u * 1024 * 1024;
  writeRandom(dir_ / "send" / "big.bin", size);
  auto sender = send({"--downloads", "1", (dir_ / "send" / "big.bin").string()});
  std::string link = linkOf();
  ASSERT_FALSE(link.empty());
  auto first = receive({link}, "", "first.out");
  fs::path part = dir_ / "out" / "big.bin.part";
  auto end = std::chrono::steady_clock::now() + 120s;
  while (std::chrono::steady_clock::now() < end) {
    std::error_code ec;
    auto have = fs::file_size(part, ec);
    if (!ec && have >= 20u * 1024 * 1024) break;
    std::this_thread::sleep_for(10ms);
  }
  first->Signal(SIGINT);
  // SIGINT is 2, hence 128 + 2 = 130. A program simply killed by the signal would give the same
  // number; the "Paused with" text below shows that it handled the signal.
  EXPECT_EQ(first->Wait(30s), 130) << readAll(dir_ / "first.out");
  std::string out = readAll(dir_ / "first.out");
  EXPECT_NE(out.find("Paused with"), std::string::npos) << out;
  ASSERT_TRUE(fs::exists(part)) << out;

  auto list = run({"kept"}, "kept.out");
  EXPECT_EQ(list->Wait(30s), 0);
  std::string listed = readAll(dir_ / "kept.out");
  // A listed row is the 32-character ID, two spaces, the name and two spaces. The search lands
  // right behind the ID: for a row that starts at offset 40, at is 72 and the ID is characters 40
  // to 71.
  size_t at = listed.find("  big.bin  ");
  ASSERT_NE(at, std::string::npos) << listed;
  // Without this the unsigned subtraction below would wrap round on an unexpected listing, and
  // substr would throw instead of showing a failed check.
  ASSERT_GE(at, 32u);
  std::string id = listed.substr(at - 32, 32);
  EXPECT_NE(out.find("quillfen continue " + id), std::string::npos) << out;

  // Neither the link nor the folder is passed. Both have to come from the record, and the hash
  // check below looks for the file in the folder of the first run.
  auto again = run({"continue", id}, "again.out");
  ASSERT_EQ(again->Wait(180s), 0) << readAll(dir_ / "again.out");
  std::string more = readAll(dir_ / "again.out");
  EXPECT_NE(more.find("already here; continuing."), std::string::npos) << more;
  EXPECT_EQ(sha256File(dir_ / "out" / "big.bin"), sha256File(dir_ / "send" / "big.bin"));
  EXPECT_FALSE(fs::exists(part));
  EXPECT_EQ(sender->Wait(30s), 0);

  // Finished: nothing is kept any more.
  auto after = run({"kept"}, "after.out");
  EXPECT_EQ(after->Wait(30s), 0);
  EXPECT_NE(readAll(dir_ / "after.out").find("No kept downloads."), std::string::npos);
}

// send --keep keeps the share when it is stopped; `quillfen kept` lists it; `continue ID` serves
// the same link again with the download already done counted against the limit.
TEST_F(CliE2E, KeptShareContinuesUnderTheSameLink) {
  writeRandom(dir_ / "send" / "kept.bin", 300000);
  // With a limit of two, one download before the stop leaves exactly one for the continued share,
  // so a lost count would show in the listing and in the closing message.
  auto sender = send({"--keep", "--downloads", "2", (dir_ / "send" / "kept.bin").string()});
  std::string link = linkOf();
  ASSERT_FALSE(link.empty()) << readAll(dir_ / "sender.out");
  std::string out = readAll(dir_ / "sender.out");
  size_t at = out.find("Kept as ");
  ASSERT_NE(at, std::string::npos) << out;
  // Eight characters skip "Kept as ", and the ID that follows has 32.
  std::string id = out.substr(at + 8, 32);

  auto first = receive({link}, "", "first.out");
  ASSERT_EQ(first->Wait(120s), 0) << readAll(dir_ / "first.out");
  EXPECT_EQ(sha256File(dir_ / "out" / "kept.bin"), sha256File(dir_ / "send" / "kept.bin"));
  // The second download writes to the same name. With the first copy gone, the later hash check
  // judges the new file and not the old one.
  fs::remove(dir_ / "out" / "kept.bin");
  // The receiver can exit before the sender has noted the download as done. Interrupting the
  // sender in that gap could leave the count at 0 of 2.
  ASSERT_TRUE(printed("sender.out", "Receiver 1: done")) << readAll(dir_ / "sender.out");
  sender->Signal(SIGINT);
  EXPECT_EQ(sender->Wait(30s), 130) << readAll(dir_ / "sender.out");
  EXPECT_NE(readAll(dir_ / "sender.out").find("The share is kept: quillfen continue " + id), std::string::npos)
      << readAll(dir_ / "sender.out");

  auto [code, listed] = quick({"kept"}, "kept.out");
  EXPECT_EQ(code, 0);
  EXPECT_NE(listed.find("No kept downloads."), std::string::npos) << listed;
  EXPECT_NE(listed.find("Kept shares:\n" + id + "  kept.bin  1 of 2 downloads, ends "), std::string::npos) << listed;

  auto again = run({"continue", id}, "again.out");
  // The link holds both the share ID and the key, so an equal string shows that the two were
  // restored and not made anew.
  ASSERT_EQ(linkOf(30s, "again.out"), link) << readAll(dir_ / "again.out");
  EXPECT_NE(readAll(dir_ / "again.out").find("The share ends after 1 more download."), std::string::npos);
  auto second = receive({link}, "", "second.out");
  ASSERT_EQ(second->Wait(120s), 0) << readAll(dir_ / "second.out");
  EXPECT_EQ(sha256File(dir_ / "out" / "kept.bin"), sha256File(dir_ / "send" / "kept.bin"));
  // The second download was the limit: the share ends and is no longer kept.
  EXPECT_EQ(again->Wait(30s), 0) << readAll(dir_ / "again.out");
  EXPECT_NE(readAll(dir_ / "again.out").find("The share ended (2 downloads)."), std::string::npos);
  auto [after, none] = quick({"kept"}, "after.out");
  EXPECT_EQ(after, 0);
  EXPECT_NE(none.find("No kept shares."), std::string::npos) << none;
}

// forget drops a kept share (its link can no longer be continued) and cancels a kept download
// (its part goes).
TEST_F(CliE2E, ForgetKeptShareAndKeptDownload) {
  // The exit code separates the two cases: 2 for text that cannot be an ID, 1 for a proper ID that
  // nothing is kept under.
  EXPECT_EQ(quick({"forget", "xyz"}, "bad.out").first, 2);
  EXPECT_EQ(quick({"forget", std::string(32, 'a')}, "none.out").first, 1);

  writeRandom(dir_ / "send" / "big.bin", 60u * 1024 * 1024);
  auto sender = send({"--keep", (dir_ / "send" / "big.bin").string()});
  std::string link = linkOf();
  ASSERT_FALSE(link.empty()) << readAll(dir_ / "sender.out");
  std::string out = readAll(dir_ / "sender.out");
  std::string id = out.substr(out.find("Kept as ") + 8, 32);

  // A download stopped part-way is kept too.
  auto rx = receive({link}, "", "rx.out");
  fs::path part = dir_ / "out" / "big.bin.part";
  auto end = std::chrono::steady_clock::now() + 120s;
  while (std::chrono::steady_clock::now() < end) {
    std::error_code ec;
    // The call sets ec before the right-hand side reads it, so the order inside this condition
    // matters. A missing part gives a huge size together with an error and does not end the loop.
    if (fs::file_size(part, ec) >= 8u * 1024 * 1024 && !ec) break;
    std::this_thread::sleep_for(10ms);
  }
  rx->Signal(SIGINT);
  EXPECT_EQ(rx->Wait(30s), 130) << readAll(dir_ / "rx.out");
  // Stopped after the receiver, so that the receiver's pause comes from its own signal and not
  // from losing the sender.
  sender->Signal(SIGINT);
  EXPECT_EQ(sender->Wait(30s), 130) << readAll(dir_ / "sender.out");
  ASSERT_TRUE(fs::exists(part));

  // One ID names both: the share sent and the download of it on this same account.
  auto [listedCode, listed] = quick({"kept"}, "kept.out");
  // The first and the last place where this row occurs must differ, which means that the listing
  // has it at least twice: once as a download and once as a share.
  EXPECT_NE(listed.find(id + "  big.bin  "), listed.rfind(id + "  big.bin  ")) << listed;
  auto [code, said] = quick({"forget", id}, "forget.out");
  EXPECT_EQ(code, 0) << said;
  EXPECT_NE(said.find("Cancelled the kept download"), std::string::npos) << said;
  EXPECT_NE(said.find("is no longer kept"), std::string::npos) << said;
  EXPECT_FALSE(fs::exists(part));
  auto [after, none] = quick({"kept"}, "after.out");
  EXPECT_NE(none.find("No kept downloads.\nNo kept shares."), std::string::npos) << none;
  EXPECT_EQ(quick({"continue", id}, "gone.out").first, 1);
}

// Lines of the diagnostic log among what a program printed, with the area each names:
// "<seconds>.<ms> <level> <area>: <text>".
std::vector<std::pair<std::string, std::string>> logLines(const std::string& out) {
  // Works at fixed offsets from the first dot. In "12.345 info  ice: up" the dot is at 2, the
  // milliseconds at 3 to 5, the level padded to six characters at 7, and the area "ice" starts at
  // 13. Lines that do not fit are skipped, because the programs' ordinary output is in the same
  // file.
  std::vector<std::pair<std::string, std::string>> got;
  std::istringstream in(out);
  for (std::string l; std::getline(in, l);) {
    size_t at = l.find_first_not_of(' ');
    size_t dot = l.find('.', at);
    // The length check comes before the fixed offsets are used and keeps all of them inside the
    // line. A dot with nothing before it has no seconds and is no log line either.
    if (at == std::string::npos || dot == std::string::npos || dot == at || l.size() < dot + 11) continue;
    if (!std::all_of(l.begin() + long(at), l.begin() + long(dot), ::isdigit) ||
        !std::all_of(l.begin() + long(dot) + 1, l.begin() + long(dot) + 4, ::isdigit))
      continue;
    std::string level = l.substr(dot + 5, 6);
    if (l[dot + 4] != ' ' || (level != "error " && level != "info  " && level != "debug ")) continue;
    size_t colon = l.find(": ", dot + 11);
    if (colon == std::string::npos) continue;
    std::string area = l.substr(dot + 11, colon - dot - 11);
    // An area is lower-case letters and nothing else, which sorts out ordinary text that happens
    // to have a colon in the right region.
    if (area.empty() || !std::all_of(area.begin(), area.end(), ::islower)) continue;
    got.emplace_back(area, l);
  }
  return got;
}

// Random base64url or hex of 16 bytes or more: a key, nonce or proof, whatever its name. Names
// such as "ECDHE-ECDSA-AES128-GCM-SHA256" are one case; random base64url mixes both.
bool looksLikeKeyMaterial(const std::string& l) {
  // Cuts the line into the longest stretches of characters that `in` accepts and asks `check`
  // about those with at least `least` characters. The character at j was just refused or lies past
  // the end, so the scan may go on behind it.
  auto runs = [&](auto in, size_t least, auto check) {
    for (size_t i = 0; i < l.size();) {
      size_t j = i;
      while (j < l.size() && in(l[j])) ++j;
      if (j - i >= least && check(l.substr(i, j - i))) return true;
      i = j + 1;
    }
    return false;
  };
  auto any = [](const std::string& t, int (*f)(int)) { return std::any_of(t.begin(), t.end(), f); };
  // The cast is needed because the character functions are undefined for negative values, which a
  // plain char can have in non-ASCII text.
  auto b64 = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_'; };
  auto lowerHex = [](char c) { return std::isdigit(static_cast<unsigned char>(c)) || (c >= 'a' && c <= 'f'); };
  auto upperHex = [](char c) { return std::isdigit(static_cast<unsigned char>(c)) || (c >= 'A' && c <= 'F'); };
  auto yes = [](const std::string&) { return true; };
  // Sixteen bytes are 32 hex digits, or 22 characters of unpadded base64url (128 bits at 6 bits
  // each, rounded up). Hex in one case counts by length alone; the wider alphabet also fits long
  // words and names, so there a lower-case letter, a capital and a digit must all occur.
  return runs(lowerHex, 32, yes) || runs(upperHex, 32, yes) ||
         runs(b64, 22, [&](const std::string& t) { return any(t, ::islower) && any(t, ::isupper) && any(t, ::isdigit); });
}

TEST_F(CliE2E, TheMostVerboseLogHoldsNoSecret) {
  writeRandom(dir_ / "send" / "ledger-2027.xlsx", 2 * 1024 * 1024 + 5);
  // Has to be the last entry, because pop_back below takes it away again. The sender has started
  // by then and keeps its debug log.
  env_.push_back("QUILLFEN_LOG=debug");
  const std::string password = "correct battery staple";
  auto sender = send({"--downloads", "1", "--password-stdin", (dir_ / "send" / "ledger-2027.xlsx").string()},
                     password + "\n");
  std::string link = linkOf();
  ASSERT_FALSE(link.empty()) << readAll(dir_ / "sender.out");
  env_.pop_back();  // the receiver asks for it with -v instead
  auto rx = receive({"-v", "--password-stdin", link}, password + "\n");
  ASSERT_EQ(rx->Wait(120s), 0) << readAll(dir_ / "receiver.out");
  ASSERT_EQ(sender->Wait(30s), 0) << readAll(dir_ / "sender.out");

  std::string key = link.substr(link.find('#') + 1);
  auto raw = Base64URLDecode(key);
  ASSERT_TRUE(raw) << key;
  std::string std64 = key;  // the same bytes in standard base64
  // The two alphabets differ in two characters: "a-b_" becomes "a+b/". The key would otherwise go
  // unnoticed if some library logged it in the standard form.
  for (char& c : std64) c = c == '-' ? '+' : c == '_' ? '/' : c;
  std::string fileHead = HexEncode(AsBytes(readAll(dir_ / "send" / "ledger-2027.xlsx").substr(0, 16)));
  // Covers the key in three spellings, the password whole and in part, the first 16 bytes of the
  // file in hex, and the file's name without its ending.
  const std::vector<std::string> secrets = {key, std64, HexEncode(*raw), password, "battery", fileHead,
                                            "ledger-2027"};
  std::set<std::string> areas;
  for (const char* who : {"sender.out", "receiver.out"}) {
    auto lines = logLines(readAll(dir_ / who));
    // An empty log would pass the search for secrets without proving anything, so a minimum of
    // lines is required from both programs.
    EXPECT_GT(lines.size(), 10u) << who;
    for (const auto& [area, l] : lines) {
      areas.insert(area);
      // Searches log lines and not the whole output, since the sender prints the link, key
      // included, and the file's name may appear in its normal messages.
      for (const auto& s : secrets) EXPECT_EQ(l.find(s), std::string::npos) << who << ": " << l;
      EXPECT_FALSE(looksLikeKeyMaterial(l)) << who << ": " << l;
    }
  }
  // Shows that the log really reached into the connection, the service and the session layers,
  // where secrets are handled. It is enough that one of the two programs logged an area.
  for (const char* a : {"ice", "dtls", "sctp", "rendezvous", "session"}) EXPECT_TRUE(areas.count(a)) << a;
}

// The link's key never stays readable in the process list, where every local user can read it.
TEST_F(CliE2E, LinkKeyLeavesTheProcessList) {
  // A share nobody serves: the receiver keeps checking for a while, long enough to look at it.
  std::string link = srv_->URL() + "/s/" + std::string(22, 'Q') + "#" + std::string(43, 'k');
  auto rx = receive({link});
  const std::string proc = "/proc/" + std::to_string(rx->Pid());
  auto end = std::chrono::steady_clock::now() + 10s;
  // Until the exec the process list shows the test itself.
  while (std::chrono::steady_clock::now() < end) {
    std::error_code ec;
    // Between fork and exec this link points at the test's own executable, and the process list
    // would show the test's arguments.
    if (fs::read_symlink(proc + "/exe", ec) == fs::path(QF_QUILLFEN_BINARY)) break;
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(fs::read_symlink(proc + "/exe"), fs::path(QF_QUILLFEN_BINARY));
  // After the exec the program needs a moment to start up and take the key out of its arguments.
  std::this_thread::sleep_for(200ms);
  for (int i = 0; i < 10; ++i) {
    std::string cmdline = readAll(proc + "/cmdline");
    // Guards the two checks after it: an ended process has an empty command line, which would hold
    // no key either. The ID has to remain visible while the '#' and all that follows are gone.
    ASSERT_NE(cmdline.find("/s/QQQQ"), std::string::npos) << "not the receiver: " << cmdline;
    EXPECT_EQ(cmdline.find('#'), std::string::npos) << cmdline;
    EXPECT_EQ(cmdline.find("kkkk"), std::string::npos) << cmdline;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(rx->Wait(0s), -1) << "the receiver ended before it could be looked at: " << readAll(dir_ / "receiver.out");
}

// `receive -` takes the link (and with --password-stdin the password on the next line) from
// standard input, so neither is ever an argument.
TEST_F(CliE2E, LinkOnStandardInput) {
  writeRandom(dir_ / "send" / "in.bin", 300000);
  auto sender = send({"--downloads", "1", "--password-stdin", (dir_ / "send" / "in.bin").string()}, "pass word\n");
  std::string link = linkOf();
  ASSERT_FALSE(link.empty()) << readAll(dir_ / "sender.out");
  // The first line carries the link among other words and the second the password, so the program
  // must read exactly one line for each.
  auto rx = receive({"--password-stdin", "-"}, "Here: " + link + "\npass word\n");
  ASSERT_EQ(rx->Wait(120s), 0) << readAll(dir_ / "receiver.out");
  EXPECT_EQ(sha256File(dir_ / "out" / "in.bin"), sha256File(dir_ / "send" / "in.bin"));
  EXPECT_EQ(sender->Wait(30s), 0) << readAll(dir_ / "sender.out");
  // Nothing on standard input: told so, nothing tried.
  auto none = receive({}, "", "none.out");
  EXPECT_EQ(none->Wait(30s), 2);
  EXPECT_NE(readAll(dir_ / "none.out").find("no link given"), std::string::npos) << readAll(dir_ / "none.out");
}

// The environment settings the README's table lists, from its first column.
std::vector<std::string> readmeEnvironment() {
  // Takes the section from its heading to the next one, or to the end of the file. A row such as
  // "| `A=1`, `B` | text |" yields A and B. Without the heading the list is empty, which the
  // caller checks for.
  std::string readme = readAll(QF_README);
  size_t at = readme.find("## Environment");
  std::vector<std::string> names;
  if (at == std::string::npos) return names;
  size_t end = readme.find("\n## ", at + 1);
  std::string table = readme.substr(at, end - at);
  // Table rows that begin with a backquoted name are matched, which passes over the header row and
  // the line of dashes. The three characters skipped below are the newline, the bar and the space.
  for (size_t line = table.find("\n| `"); line != std::string::npos; line = table.find("\n| `", line + 1)) {
    size_t cell = table.find(" |", line + 3);
    std::string first = table.substr(line + 3, cell - line - 3);
    for (size_t q = first.find('`'); q != std::string::npos; q = first.find('`', q + 1)) {
      size_t close = first.find('`', q + 1);
      std::string name = first.substr(q + 1, close - q - 1);
      names.push_back(name.substr(0, name.find('=')));
      // Moves on to the closing backquote, so the search continues behind it and does not take it
      // for the opening of another name.
      q = close;
    }
  }
  return names;
}

// A lab network namespace with only loopback; removed on every way out.
class LoopbackOnlyNet {
 public:
  // Removes a namespace left under the same name before adding it anew, since adding one that
  // exists fails. Without the needed rights or the ip tool ok_ stays false, and the rows that need
  // the lab report that.
  LoopbackOnlyNet() : name_("qfcli-" + std::to_string(::getpid())) {
    std::system(("ip netns del " + name_ + " >/dev/null 2>&1").c_str());
    ok_ = std::system(("ip netns add " + name_ + " && ip -n " + name_ + " link set lo up").c_str()) == 0;
  }
  ~LoopbackOnlyNet() {
    // Stops the service first, so nothing of this process is still listening there when the
    // namespace is deleted.
    srv_.reset();
    std::system(("ip netns del " + name_ + " >/dev/null 2>&1").c_str());
  }
  bool ok() const { return ok_; }
  const std::string& name() const { return name_; }
  // The real service, started from a thread that entered the namespace, so it listens there.
  rendezvous::testing::TestServer* service() {
    if (!srv_) {
      // A socket belongs to the namespace of the thread that creates it. A short-lived thread
      // changes over, and the test's own thread keeps its network. Joining it before the return
      // makes srv_ ready to read; after a failure it is still null and the next call tries again.
      std::thread([this] {
        int fd = ::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) return;
        ::close(fd);
        if (auto s = rendezvous::testing::TestServer::Start()) srv_ = std::move(*s);
      }).join();
    }
    return srv_.get();
  }

 private:
  std::string name_;
  bool ok_ = false;
  std::unique_ptr<rendezvous::testing::TestServer> srv_;
};

// Bad input gets a clear error, and nothing is lost: no link that cannot work, no ten minutes
// of "no internet connection", no error that names the wrong cause.
TEST_F(CliE2E, BadInputGetsAClearError) {
  const std::string port = std::to_string(srv_->Port());
  const std::string service = "127.0.0.1:" + port;
  // 43 characters of base64url carry 32 bytes, the length of a proper key. The rows with 42 and 44
  // test the lengths on either side.
  auto fakeLink = [&](size_t keyLen) {
    return srv_->URL() + "/s/" + std::string(22, 'A') + "#" + std::string(keyLen, 'c');
  };
  writeRandom(dir_ / "send" / "closed.bin", 1000);
  // Root would still read this file, so the rows that use it start the program with asUser.
  fs::permissions(dir_ / "send" / "closed.bin", fs::perms::none);
  fs::create_directories(dir_ / "readonly");
  fs::permissions(dir_ / "readonly", fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                         fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
  writeRandom(dir_ / "send" / "open.bin", 70000);
  const std::string closedFile = (dir_ / "send" / "closed.bin").string();
  const std::string openFile = (dir_ / "send" / "open.bin").string();
  auto with = [&](std::vector<std::string> extra) {
    std::vector<std::string> env = env_;
    env.insert(env.end(), extra.begin(), extra.end());  // later entries win
    return env;
  };
  std::unique_ptr<LoopbackOnlyNet> lab;
  // Creates the lab on first use and keeps it for the remaining rows. Null means that the
  // namespace or its service could not be set up.
  auto labService = [&]() -> rendezvous::testing::TestServer* {
    if (!lab) lab = std::make_unique<LoopbackOnlyNet>();
    return lab->ok() ? lab->service() : nullptr;
  };
  // The environment of a program in the lab, without `drop` (names before "=").
  auto labEnv = [&](rendezvous::testing::TestServer* ns, std::vector<std::string> drop) {
    // ns must not be null. The two entries that point at the fixture's service are replaced by
    // those of the lab, because loopback inside the namespace is a different one. Names are
    // compared together with the "=", so a name that merely starts alike is kept.
    std::vector<std::string> env;
    for (const auto& e : env_) {
      bool dropped = e.rfind("QUILLFEN_RENDEZVOUS=", 0) == 0 || e.rfind("SSL_CERT_FILE=", 0) == 0;
      for (const auto& d : drop) dropped = dropped || e.rfind(d + "=", 0) == 0;
      if (!dropped) env.push_back(e);
    }
    env.push_back("QUILLFEN_RENDEZVOUS=" + ns->URL());
    env.push_back("SSL_CERT_FILE=" + ns->CAFile().string());
    return env;
  };

  // Negative codes mark a row that did not get as far as its check: -1 out of time, -2 no lab, -3
  // no link from the sender, -4 no restart. No row wants one of them, so each shows up as a
  // failure along with the text in out.
  struct Outcome {
    int code;
    std::string out;
  };
  struct Row {
    std::string name;
    // Called by the loop at the end and not while the table is built, so a row can start processes
    // or stop the service at its turn.
    std::function<Outcome()> run;
    int code;                           // the exit code wanted
    std::vector<std::string> says;      // all of these are printed
    std::vector<std::string> never;     // none of these is
    std::function<void(const std::string&)> more = nullptr;
  };
  // Rows share one output file, which each run truncates. The result is read before the next row
  // starts, and a program that exceeds the limit is killed when p goes out of scope.
  auto go = [&](std::vector<std::string> args, std::vector<std::string> env, ProcOptions po = {},
                std::chrono::seconds limit = 60s) {
    args.insert(args.begin(), QF_QUILLFEN_BINARY);
    Proc p(args, dir_ / "row.out", "", env, po);
    int code = p.Wait(limit);
    return Outcome{code, readAll(dir_ / "row.out")};
  };
  const ProcOptions asUser{.noFileOverride = true};
  const std::vector<std::string> noLink = {"Link:", "https://"};

  // The order is part of the test. Rows that need the fixture's service come before the one that
  // stops it, and later rows build on that state.
  std::vector<Row> rows = {
      {"send of a file the user cannot read (root without its file capabilities)",
       [&] { return go({"send", closedFile}, env_, asUser); }, 2,
       {"cannot read " + closedFile + ": Permission denied"}, noLink},
      {"send --keep of a file the user cannot read",
       [&] { return go({"send", "--keep", closedFile}, env_, asUser); }, 2, {"cannot read " + closedFile}, noLink},
      {"--out on a file", [&] { return go({"receive", "--yes", "--out", openFile, fakeLink(43)}, env_); }, 2,
       {"can't save into " + openFile + ": it is a file, not a folder"}, {"free space", "isn't online"}},
      {"--out on a read-only folder",
       [&] { return go({"receive", "--yes", "--out", (dir_ / "readonly").string(), fakeLink(43)}, env_, asUser); },
       2, {"can't save into " + (dir_ / "readonly").string() + ": Permission denied"},
       {"free space", "isn't online"}},
      {"--out under a read-only folder",
       [&] { return go({"receive", "--yes", "--out", (dir_ / "readonly" / "new").string(), fakeLink(43)}, env_, asUser); },
       2, {"can't save into " + (dir_ / "readonly" / "new").string() + ": Permission denied"}, {"free space"}},
      {"a save that fails part-way (the disk takes no more)",
       [&] {
         writeRandom(dir_ / "send" / "big.bin", 3u * 1024 * 1024);
         Proc sender({QF_QUILLFEN_BINARY, "send", "--downloads", "1", (dir_ / "send" / "big.bin").string()},
                     dir_ / "bigsend.out", "", env_);
         std::string link = linkOf(30s, "bigsend.out");
         if (link.empty()) return Outcome{-3, readAll(dir_ / "bigsend.out")};
         // The limit of 1 MiB against a file of 3 MiB makes a write fail in the middle of the
         // download. It applies to the receiver alone; the sender was started without it.
         return go({"receive", "--yes", "--out", (dir_ / "out").string(), link}, env_,
                   ProcOptions{.fileSizeLimit = 1u << 20}, 120s);
       },
       1, {"couldn't be saved", "saving into " + (dir_ / "out").string() + " failed: write: File too large"}, {}},
      {"a key one character short", [&] { return go({"receive", "--yes", fakeLink(42)}, env_); }, 2,
       {"The key in this link is damaged"}, {"missing its key", "cccc"}},
      {"a key one character long", [&] { return go({"receive", "--yes", fakeLink(44)}, env_); }, 2,
       {"The key in this link is damaged"}, {"missing its key", "cccc"}},
      {"continue of an ID that is no hex share ID", [&] { return go({"continue", "deadbeef"}, env_); }, 2,
       {"no kept download and no kept share"}, {}},
      {"continue of an ID nothing has", [&] { return go({"continue", std::string(32, 'e')}, env_); }, 1,
       {"no kept download and no kept share"}, {}},
      {"an unknown command", [&] { return go({"bogus"}, env_); }, 2, {"unknown command bogus"}, {},
       [](const std::string& out) {
         size_t first = out.find("--help");
         EXPECT_NE(first, std::string::npos);
         EXPECT_EQ(out.find("--help", first + 1), std::string::npos) << "the hint comes once";
       }},
      {"--help", [&] { return go({"--help"}, env_); }, 0, readmeEnvironment(), {}},
      {"receive when the service's certificate is not trusted",
       [&] { return go({"receive", "--yes", fakeLink(43)}, with({"SSL_CERT_FILE=/dev/null"})); }, 1,
       {"can't reach " + service + ": its certificate is not trusted", "SSL_CERT_FILE"},
       {"No internet connection", "Checking again"}},
      {"send when the service's certificate is not trusted",
       [&] { return go({"send", openFile}, with({"SSL_CERT_FILE=/dev/null"})); }, 1,
       {"can't reach " + service + ": its certificate is not trusted", "gave up after 1 try"},
       {"Link:", "Lost the rendezvous service"}},
      // From here on the service is stopped.
      {"receive while the service is down",
       [&] {
         // Stays stopped for the rows that follow. Moving a row that needs the service below this
         // one would make it fail.
         srv_->Stop();
         return go({"receive", "--yes", fakeLink(43)}, env_);
       },
       1, {"can't reach " + service + ": connection refused", "service is running", "gave up after 4 tries"},
       {"No internet connection"}},
      {"send while the service is down", [&] { return go({"send", openFile}, env_); }, 1,
       {"can't reach " + service + ": connection refused", "gave up after 4 tries", "no link was given out",
        "--keep-trying"},
       {"Link:", "Lost the rendezvous service"}},
      {"send --keep while the service is down", [&] { return go({"send", "--keep", openFile}, env_); }, 1,
       {"can't reach " + service + ": connection refused", "gave up after 4 tries", "quillfen continue"},
       {"Link:", "Lost the rendezvous service"}},
      {"send --keep-trying while the service is down, until it is back",
       [&] {
         Proc p({QF_QUILLFEN_BINARY, "send", "--keep-trying", openFile}, dir_ / "trying.out", "", env_);
         std::this_thread::sleep_for(9s);  // past the fourth try
         // Taken while the service is still down. It goes in front of the marker text, so the
         // check of this row can tell what was printed before the service came back from what came
         // after.
         std::string before = readAll(dir_ / "trying.out");
         bool running = p.Wait(0s) == -1;
         // The sender still has the URL it was started with, so the service has to return at the
         // same address.
         if (!srv_->Restart()) return Outcome{-4, "the service did not start again"};
         std::string link = linkOf(60s, "trying.out");
         Outcome o{running && !link.empty() ? 0 : -1,
                   before + "\n(the service is back)\n" + readAll(dir_ / "trying.out")};
         // Restores the stopped state that the rows from here on are written for.
         srv_->Stop();
         return o;
       },
       0, {"can't reach " + service + ": connection refused", "(the service is back)", "Link: https://"},
       {"gave up"},
       [](const std::string& out) {
         EXPECT_EQ(out.substr(0, out.find("(the service is back)")).find("Link:"), std::string::npos)
             << "a link before the service had the share";
       }},
      // In a namespace with only loopback (also nothing there answers a name lookup).
      {"send when the service's name does not resolve",
       [&] {
         auto* ns = labService();
         if (!ns) return Outcome{-2, "no lab namespace"};
         // The environment names the lab's service while the option names another host. The
         // expected message has the option's host, so the option must win over the environment.
         return go({"send", "--rendezvous", "https://rdv.example.org", openFile}, labEnv(ns, {}),
                   ProcOptions{.netns = lab->name()});
       },
       1, {"can't reach rdv.example.org: the name does not resolve", "gave up"}, {"Link:"}},
      {"send with the built-in service, whose name does not resolve here",
       [&] {
         auto* ns = labService();
         if (!ns) return Outcome{-2, "no lab namespace"};
         std::vector<std::string> env;
         for (const auto& e : labEnv(ns, {})) {
           // With the variable gone the program falls back to the host compiled into it, which the
           // expected message takes from the same build setting.
           if (e.rfind("QUILLFEN_RENDEZVOUS=", 0) != 0) env.push_back(e);
         }
         return go({"send", openFile}, env, ProcOptions{.netns = lab->name()});
       },
       1, {std::string("can't reach ") + settings::kDefaultServiceHost + ": the name does not resolve", "gave up"},
       {"Link:", "Lost the rendezvous service"}},
      {"one machine with only loopback",
       [&] {
         auto* ns = labService();
         if (!ns) return Outcome{-2, "no lab namespace"};
         // Without the loopback entry the two programs can still reach the service over loopback
         // but have no address to offer each other. The link is therefore given out, and the
         // failure comes at the direct connection.
         Proc sender({QF_QUILLFEN_BINARY, "send", "--downloads", "1", openFile}, dir_ / "labsend.out", "",
                     labEnv(ns, {"QUILLFEN_ICE_LOOPBACK"}), ProcOptions{.netns = lab->name()});
         std::string link = linkOf(30s, "labsend.out");
         if (link.empty()) return Outcome{-3, readAll(dir_ / "labsend.out")};
         return go({"receive", "--yes", "--out", (dir_ / "out").string(), link}, labEnv(ns, {"QUILLFEN_ICE_LOOPBACK"}),
                   ProcOptions{.netns = lab->name()}, 120s);
       },
       1, {"Couldn't connect directly.", "Connection report:", "no local address to connect from",
           "no network address besides loopback"},
       {"isn't online", "Router door"}},
      {"router doors where there is no router to ask",
       [&] {
         auto* ns = labService();
         if (!ns) return Outcome{-2, "no lab namespace"};
         // The common environment turns port mapping off. Dropping that entry lets both programs
         // look for a router, and in the lab there is none. The transfer must still succeed,
         // without troubling the user with messages about it.
         Proc sender({QF_QUILLFEN_BINARY, "send", "--downloads", "1", openFile}, dir_ / "doorsend.out", "",
                     labEnv(ns, {"QUILLFEN_PORTMAP"}), ProcOptions{.netns = lab->name()});
         std::string link = linkOf(30s, "doorsend.out");
         if (link.empty()) return Outcome{-3, readAll(dir_ / "doorsend.out")};
         // A copy left by an earlier row would be in the way of the new file, and the hash check
         // of this row could then pass on the old one.
         fs::remove(dir_ / "out" / "open.bin");
         auto rx = go({"receive", "--yes", "--out", (dir_ / "out").string(), link}, labEnv(ns, {"QUILLFEN_PORTMAP"}),
                      ProcOptions{.netns = lab->name()}, 120s);
         // Waits for the sender's closing lines, because its "Receiver 1: done" is among the texts
         // wanted. Its output is then added to the receiver's, so wanted and unwanted texts are
         // looked for in both.
         sender.Wait(30s);
         rx.out += readAll(dir_ / "doorsend.out");
         return rx;
       },
       0, {"Saved as ", "Receiver 1: done"}, {"no-gateway", "Router door", "router door"},
       [&](const std::string&) {
         EXPECT_EQ(sha256File(dir_ / "out" / "open.bin"), sha256File(openFile));
       }},
  };
  // With an empty list the --help row would want no text at all and pass without checking
  // anything.
  ASSERT_GE(readmeEnvironment().size(), 8u) << "the README's table of settings was not found";
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto start = std::chrono::steady_clock::now();
    Outcome o = row.run();
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // These are EXPECTs, so a failed row does not keep the others from running, and the trace
    // above adds the row's name to each message.
    EXPECT_EQ(o.code, row.code) << o.out;
    for (const auto& s : row.says) EXPECT_NE(o.out.find(s), std::string::npos) << "wanted: " << s << "\n" << o.out;
    for (const auto& s : row.never) EXPECT_EQ(o.out.find(s), std::string::npos) << "unwanted: " << s << "\n" << o.out;
    if (row.more) row.more(o.out);
    // The time is printed for the reader and not checked. Output is cut at 1500 characters to keep
    // the test log readable.
    std::printf("row \"%s\": exit %d after %.1f s\n%s\n", row.name.c_str(), o.code, took, o.out.substr(0, 1500).c_str());
  }
}

// One version, the project's, in every program (and the window's About view reads the same).
TEST_F(CliE2E, EveryProgramPrintsTheProjectVersion) {
  std::vector<std::pair<std::string, std::string>> programs = {{QF_QUILLFEN_BINARY, "quillfen"},
                                                               {QF_RDV_BINARY, "quillfen-rendezvous"}};
#ifdef QF_DESKTOP_BINARY
  // Checked when the build defines the desktop program's path; a build without it still tests the
  // other two.
  programs.emplace_back(QF_DESKTOP_BINARY, "quillfen-desktop");
#endif
  for (const auto& [path, name] : programs) {
    Proc p({path, "--version"}, dir_ / "version.out", "", env_);
    EXPECT_EQ(p.Wait(30s), 0) << name;
    // Compares the whole output. The file collects standard error as well, so a stray warning next
    // to the version line fails the test too.
    EXPECT_EQ(readAll(dir_ / "version.out"), name + " " + QF_PROJECT_VERSION + "\n") << name;
  }
}

}  // namespace
}  // namespace qf::cli
