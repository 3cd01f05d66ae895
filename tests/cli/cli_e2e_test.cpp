// The terminal program end to end: real quillfen processes, the real rendezvous service over TLS
// on loopback, real WebRTC, real files.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "base/encoding.h"
#include "crypto/crypto.h"
#include "rendezvous/rdv_testing.h"

namespace qf::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A child process with its output in a file.
class Proc {
 public:
  Proc(const std::vector<std::string>& args, const fs::path& out, const std::string& input = "",
       const std::vector<std::string>& env = {}) {
    int in[2];
    if (::pipe(in) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setsid();  // no controlling terminal: nothing may ask a question
      ::dup2(in[0], 0);
      int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      for (const auto& e : env) ::putenv(const_cast<char*>(e.c_str()));
      std::vector<char*> argv;
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    if (!input.empty()) (void)!::write(in[1], input.data(), input.size());
    ::close(in[1]);
  }
  ~Proc() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // The exit code (128 + signal when killed), or -1 when it did not end in time.
  int Wait(std::chrono::seconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      int st = 0;
      pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        exited_ = true;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      }
      std::this_thread::sleep_for(50ms);
    }
    return -1;
  }
  void Signal(int sig) { ::kill(pid_, sig); }

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
};

std::string readAll(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

std::string sha256File(const fs::path& p) { return HexEncode(crypto::Sha256(AsBytes(readAll(p)))); }

void writeRandom(const fs::path& p, size_t n) {
  std::ofstream f(p, std::ios::binary);
  Bytes b = crypto::RandomBytes(std::min<size_t>(n, 1 << 20));
  for (size_t left = n; left > 0;) {
    size_t k = std::min(left, b.size());
    f.write(reinterpret_cast<const char*>(b.data()), std::streamsize(k));
    b[0]++;  // no two MiB alike
    left -= k;
  }
}

class CliE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    auto srv = rendezvous::testing::TestServer::Start();
    ASSERT_TRUE(srv) << srv.error().Text();
    srv_ = std::move(*srv);
    dir_ = fs::path(::testing::TempDir()) / ("qf-cli-" + std::to_string(::getpid()) + "-" +
                                              ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "send");
    fs::create_directories(dir_ / "out");
    fs::create_directories(dir_ / "home");
    env_ = {"QUILLFEN_ICE_LOOPBACK=1", "QUILLFEN_RENDEZVOUS=" + srv_->URL(), "SSL_CERT_FILE=" + srv_->CAFile().string(),
            "XDG_DATA_HOME=" + (dir_ / "home" / "data").string(), "HOME=" + (dir_ / "home").string(),
            "QUILLFEN_RETRY_EVERY_MS=100", "QUILLFEN_STUN_SERVERS=127.0.0.1:9",
            "QUILLFEN_PUBLIC_IP4=127.0.0.1", "QUILLFEN_PORTMAP=0", "QUILLFEN_PUNCH=0", "DBUS_SESSION_BUS_ADDRESS=disabled:"};
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::unique_ptr<Proc> send(std::vector<std::string> args, const std::string& input = "") {
    args.insert(args.begin(), {QF_QUILLFEN_BINARY, "send"});
    return std::make_unique<Proc>(args, dir_ / "sender.out", input, env_);
  }
  std::unique_ptr<Proc> receive(std::vector<std::string> args, const std::string& input = "",
                                const std::string& outName = "receiver.out") {
    args.insert(args.begin(), {QF_QUILLFEN_BINARY, "receive", "--yes", "--out", (dir_ / "out").string()});
    return std::make_unique<Proc>(args, dir_ / outName, input, env_);
  }
  std::unique_ptr<Proc> run(std::vector<std::string> args, const std::string& outName) {
    args.insert(args.begin(), QF_QUILLFEN_BINARY);
    return std::make_unique<Proc>(args, dir_ / outName, "", env_);
  }
  // Waits for the sender to print its link.
  std::string linkOf(std::chrono::seconds limit = 30s, const std::string& outName = "sender.out") {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      std::string out = readAll(dir_ / outName);
      size_t at = out.find("Link: https://");
      if (at != std::string::npos && out.find("Ready.") != std::string::npos) {
        size_t from = at + 6;
        std::string link = out.substr(from, out.find_first_of(" \n", from) - from);
        if (link.find("/s/") != std::string::npos && link.find('#') != std::string::npos) return link;
      }
      std::this_thread::sleep_for(50ms);
    }
    return "";
  }

  // Waits until the file holds text.
  bool printed(const std::string& outName, const std::string& text, std::chrono::seconds limit = 30s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (readAll(dir_ / outName).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  // Runs a command that ends by itself; its exit code and what it printed.
  std::pair<int, std::string> quick(std::vector<std::string> args, const std::string& outName) {
    auto p = run(std::move(args), outName);
    int code = p->Wait(30s);
    return {code, readAll(dir_ / outName)};
  }

  std::unique_ptr<rendezvous::testing::TestServer> srv_;
  fs::path dir_;
  std::vector<std::string> env_;
};

TEST_F(CliE2E, OneFile) {
  writeRandom(dir_ / "send" / "photo.jpg", 3 * 1024 * 1024 + 17);
  auto sender = send({"--downloads", "1", (dir_ / "send" / "photo.jpg").string()});
  std::string link = linkOf();
  ASSERT_FALSE(link.empty()) << readAll(dir_ / "sender.out");
  auto rx = receive({link});
  ASSERT_EQ(rx->Wait(120s), 0) << readAll(dir_ / "receiver.out");
  EXPECT_EQ(sha256File(dir_ / "out" / "photo.jpg"), sha256File(dir_ / "send" / "photo.jpg"));
  EXPECT_EQ(sender->Wait(30s), 0) << readAll(dir_ / "sender.out");
  EXPECT_NE(readAll(dir_ / "sender.out").find("The share ended (1 download)."), std::string::npos);
  EXPECT_FALSE(fs::exists(dir_ / "out" / "photo.jpg.part"));
}

TEST_F(CliE2E, SeveralFilesLandInANewFolder) {
  writeRandom(dir_ / "send" / "a.bin", 200000);
  writeRandom(dir_ / "send" / "b.txt", 0);
  writeRandom(dir_ / "send" / "c.dat", 65536);
  auto sender = send({"--downloads", "1", "--from", "Ann", (dir_ / "send" / "a.bin").string(),
                      (dir_ / "send" / "b.txt").string(), (dir_ / "send" / "c.dat").string()});
  std::string link = linkOf();
  ASSERT_FALSE(link.empty()) << readAll(dir_ / "sender.out");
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
  auto bad = receive({"--password-stdin", link}, "wrong horse\n", "bad.out");
  EXPECT_EQ(bad->Wait(120s), 3) << readAll(dir_ / "bad.out");
  EXPECT_NE(readAll(dir_ / "bad.out").find("Wrong password. Check it with the sender."), std::string::npos);
  auto good = receive({"--password-stdin", link}, "right horse\n", "good.out");
  EXPECT_EQ(good->Wait(120s), 0) << readAll(dir_ / "good.out");
  EXPECT_EQ(sha256File(dir_ / "out" / "s.txt"), sha256File(dir_ / "send" / "s.txt"));
  // Passwords never show up in what the programs print.
  EXPECT_EQ(readAll(dir_ / "sender.out").find("horse"), std::string::npos);
  EXPECT_EQ(readAll(dir_ / "good.out").find("horse"), std::string::npos);
}

TEST_F(CliE2E, LinkWithoutItsKey) {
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
  ASSERT_EQ(sender->Wait(30s), 0);
  auto second = receive({link}, "", "second.out");
  EXPECT_EQ(second->Wait(120s), 1) << readAll(dir_ / "second.out");
  std::string out = readAll(dir_ / "second.out");
  EXPECT_NE(out.find("The sender isn't online."), std::string::npos) << out;
  EXPECT_NE(out.find("Stopped checking."), std::string::npos) << out;
}

// A receiver killed mid-way leaves its part and record; running it again continues from there.
TEST_F(CliE2E, KilledReceiveContinuesFromTheKeptPart) {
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
    if (!ec && have >= 90u * 1024 * 1024) break;
    std::this_thread::sleep_for(10ms);
  }
  first->Signal(SIGKILL);
  first->Wait(10s);
  ASSERT_TRUE(fs::exists(part)) << readAll(dir_ / "first.out");
  // The sender holds its one download slot until it notices the link is gone (about 20 s), so
  // the second run waits as people would, at a test-sized cadence.
  for (auto& e : env_) {
    if (e.rfind("QUILLFEN_RETRY_EVERY_MS=", 0) == 0) e = "QUILLFEN_RETRY_EVERY_MS=2000";
  }
  auto again = receive({link}, "", "again.out");
  ASSERT_EQ(again->Wait(180s), 0) << readAll(dir_ / "again.out");
  std::string out = readAll(dir_ / "again.out");
  EXPECT_NE(out.find("already here; continuing."), std::string::npos) << out;
  EXPECT_EQ(sha256File(dir_ / "out" / "big.bin"), sha256File(dir_ / "send" / "big.bin"));
  EXPECT_EQ(sender->Wait(30s), 0);
}

// Ctrl-C pauses and keeps the part; `quillfen kept` lists it and `quillfen continue` finishes it
// through the link kept sealed in its record.
TEST_F(CliE2E, KeptAndContinue) {
  auto none = run({"kept"}, "none.out");
  EXPECT_EQ(none->Wait(30s), 0);
  EXPECT_NE(readAll(dir_ / "none.out").find("No kept downloads."), std::string::npos);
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
  EXPECT_EQ(first->Wait(30s), 130) << readAll(dir_ / "first.out");
  std::string out = readAll(dir_ / "first.out");
  EXPECT_NE(out.find("Paused with"), std::string::npos) << out;
  ASSERT_TRUE(fs::exists(part)) << out;

  auto list = run({"kept"}, "kept.out");
  EXPECT_EQ(list->Wait(30s), 0);
  std::string listed = readAll(dir_ / "kept.out");
  size_t at = listed.find("  big.bin  ");
  ASSERT_NE(at, std::string::npos) << listed;
  ASSERT_GE(at, 32u);
  std::string id = listed.substr(at - 32, 32);
  EXPECT_NE(out.find("quillfen continue " + id), std::string::npos) << out;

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
  auto sender = send({"--keep", "--downloads", "2", (dir_ / "send" / "kept.bin").string()});
  std::string link = linkOf();
  ASSERT_FALSE(link.empty()) << readAll(dir_ / "sender.out");
  std::string out = readAll(dir_ / "sender.out");
  size_t at = out.find("Kept as ");
  ASSERT_NE(at, std::string::npos) << out;
  std::string id = out.substr(at + 8, 32);

  auto first = receive({link}, "", "first.out");
  ASSERT_EQ(first->Wait(120s), 0) << readAll(dir_ / "first.out");
  EXPECT_EQ(sha256File(dir_ / "out" / "kept.bin"), sha256File(dir_ / "send" / "kept.bin"));
  fs::remove(dir_ / "out" / "kept.bin");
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
    if (fs::file_size(part, ec) >= 8u * 1024 * 1024 && !ec) break;
    std::this_thread::sleep_for(10ms);
  }
  rx->Signal(SIGINT);
  EXPECT_EQ(rx->Wait(30s), 130) << readAll(dir_ / "rx.out");
  sender->Signal(SIGINT);
  EXPECT_EQ(sender->Wait(30s), 130) << readAll(dir_ / "sender.out");
  ASSERT_TRUE(fs::exists(part));

  // One ID names both: the share sent and the download of it on this same account.
  auto [listedCode, listed] = quick({"kept"}, "kept.out");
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

// Lines of the diagnostic log among what a program printed, with the area each names.
std::vector<std::pair<std::string, std::string>> logLines(const std::string& out) {
  static const std::regex line(R"(^ *\d+\.\d{3} (error|info |debug) ([a-z]+): .*)");
  std::vector<std::pair<std::string, std::string>> got;
  std::istringstream in(out);
  std::smatch m;
  for (std::string l; std::getline(in, l);)
    if (std::regex_match(l, m, line)) got.emplace_back(m[2].str(), l);
  return got;
}

// Random base64url or hex of 16 bytes or more: a key, nonce or proof, whatever its name. Names
// such as "ECDHE-ECDSA-AES128-GCM-SHA256" are one case; random base64url mixes both.
bool looksLikeKeyMaterial(const std::string& l) {
  static const std::regex hex(R"([0-9a-f]{32,}|[0-9A-F]{32,})");
  static const std::regex run(R"([A-Za-z0-9_-]{22,})");
  if (std::regex_search(l, hex)) return true;
  for (std::sregex_iterator it(l.begin(), l.end(), run), end; it != end; ++it) {
    std::string t = it->str();
    if (std::any_of(t.begin(), t.end(), ::islower) && std::any_of(t.begin(), t.end(), ::isupper) &&
        std::any_of(t.begin(), t.end(), ::isdigit))
      return true;
  }
  return false;
}

TEST_F(CliE2E, TheMostVerboseLogHoldsNoSecret) {
  writeRandom(dir_ / "send" / "ledger-2027.xlsx", 2 * 1024 * 1024 + 5);
  env_.push_back("QUILLFEN_LOG=debug");
  const std::string password = "correct battery staple";
  auto sender = send({"--downloads", "1", "--password-stdin", (dir_ / "send" / "ledger-2027.xlsx").string()},
                     password + "\n");
  std::string link = linkOf();
  ASSERT_FALSE(link.empty()) << readAll(dir_ / "sender.out");
  auto rx = receive({"--password-stdin", link}, password + "\n");
  ASSERT_EQ(rx->Wait(120s), 0) << readAll(dir_ / "receiver.out");
  ASSERT_EQ(sender->Wait(30s), 0) << readAll(dir_ / "sender.out");

  std::string key = link.substr(link.find('#') + 1);
  auto raw = Base64URLDecode(key);
  ASSERT_TRUE(raw) << key;
  std::string std64 = key;  // the same bytes in standard base64
  for (char& c : std64) c = c == '-' ? '+' : c == '_' ? '/' : c;
  std::string fileHead = HexEncode(AsBytes(readAll(dir_ / "send" / "ledger-2027.xlsx").substr(0, 16)));
  const std::vector<std::string> secrets = {key, std64, HexEncode(*raw), password, "battery", fileHead,
                                            "ledger-2027"};
  std::set<std::string> areas;
  for (const char* who : {"sender.out", "receiver.out"}) {
    auto lines = logLines(readAll(dir_ / who));
    EXPECT_GT(lines.size(), 10u) << who;
    for (const auto& [area, l] : lines) {
      areas.insert(area);
      for (const auto& s : secrets) EXPECT_EQ(l.find(s), std::string::npos) << who << ": " << l;
      EXPECT_FALSE(looksLikeKeyMaterial(l)) << who << ": " << l;
    }
  }
  for (const char* a : {"ice", "dtls", "sctp", "rendezvous"}) EXPECT_TRUE(areas.count(a)) << a;
}

}  // namespace
}  // namespace qf::cli
