/*
 * Runs the server binary as a child process for tests, with a private temp directory for its TLS
 * files and optional state. Start creates the directory and launches on port 0; launch then reads
 * the port actually bound from the child's output. A reader thread copies that output line by line
 * into lines_, which mu_ guards and cv_ announces, and both the startup wait and the log queries
 * read from there. Restart reuses the learned port and the same directory, which lasts until the
 * destructor.
 */
#include "rendezvous/rdv_testing.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <random>

extern char** environ;

namespace qf::rendezvous::testing {

namespace {

std::filesystem::path binaryPath() {
  // An unset or empty variable, or a directory without the binary, falls through to the
  // compiled-in path.
  if (const char* d = getenv("QF_BINARY_DIR"); d != nullptr && *d != '\0') {
    auto p = std::filesystem::path(d) / "server" / "quillfen-rendezvous";
    if (std::filesystem::exists(p)) return p;
  }
  return QF_RDV_BINARY;
}

}  // namespace

Result<std::unique_ptr<TestServer>> TestServer::Start(TestServerOptions opts) {
  std::unique_ptr<TestServer> s(new TestServer());
  s->opts_ = std::move(opts);
  std::string tmpl = (std::filesystem::temp_directory_path() / "qf-rdv-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) return Fail("rdv testing: mkdtemp failed");
  s->dir_ = tmpl;
  // On failure the unique_ptr destroys s, which also removes the directory just made.
  if (auto st = s->launch(s->opts_.host + ":0"); !st) return std::unexpected(st.error());
  if (!s->opts_.plain) setenv("SSL_CERT_FILE", s->CAFile().c_str(), 1);
  return s;
}

Status TestServer::launch(const std::string& listen) {
  std::vector<std::string> args = {binaryPath().string(), "--listen", listen};
  if (opts_.plain) {
    args.push_back("--plain");
  } else {
    args.insert(args.end(), {"--dev-tls", (dir_ / "tls").string()});
  }
  if (!opts_.token.empty()) args.insert(args.end(), {"--token", opts_.token});
  for (auto& u : opts_.stun) args.insert(args.end(), {"--stun", u});
  if (opts_.keepState) args.insert(args.end(), {"--state", (dir_ / "state.json").string()});
  args.insert(args.end(), opts_.extraArgs.begin(), opts_.extraArgs.end());
  // These pointers refer into the strings in args, so args must not change between here and the
  // spawn.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return Fail("rdv testing: pipe failed");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent must drop its write end, or the reader would never see end of file after the child
  // exits.
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return Failf("rdv testing: cannot start %s: %s", argv[0], strerror(rc));
  }
  pid_ = pid;
  outFd_ = fds[0];
  {
    std::lock_guard lock(mu_);
    lines_.clear();
  }
  reader_ = std::thread([this, fd = outFd_] {
    std::string buf;
    char chunk[4096];
    for (;;) {
      ssize_t n = read(fd, chunk, sizeof chunk);
      if (n <= 0) break;
      buf.append(chunk, size_t(n));
      size_t nl;
      while ((nl = buf.find('\n')) != std::string::npos) {
        std::lock_guard lock(mu_);
        lines_.push_back(buf.substr(0, nl));
        buf.erase(0, nl + 1);
        cv_.notify_all();
      }
    }
    close(fd);
    std::lock_guard lock(mu_);
    // This marker ends the startup wait early when the child dies before listening.
    lines_.push_back("<exited>");
    cv_.notify_all();
  });
  // Sanitizer builds start slowly on a busy machine.
  std::unique_lock lock(mu_);
  std::string found;
  cv_.wait_for(lock, std::chrono::seconds(60), [&] {
    for (auto& l : lines_) {
      if (l.find("listening on ") != std::string::npos || l == "<exited>") {
        found = l;
        return true;
      }
    }
    return false;
  });
  // Stop joins the reader, which needs mu_ for its last line, so the lock must be released first.
  lock.unlock();
  auto at = found.find("listening on ");
  if (at == std::string::npos) {
    Stop();
    return Fail("rdv testing: the server did not start");
  }
  std::string addr = found.substr(at + 13);
  addr = addr.substr(0, addr.find(' '));
  port_ = uint16_t(std::stoi(addr.substr(addr.rfind(':') + 1)));
  return {};
}

std::string TestServer::URL() const {
  std::string h = opts_.host.find(':') != std::string::npos ? "[" + opts_.host + "]" : opts_.host;
  return (opts_.plain ? "http://" : "https://") + h + ":" + std::to_string(port_);
}

BaseAddress TestServer::Base() const { return *BaseURL(URL()); }

void TestServer::Stop() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    // A server that does not stop in time is killed: a test must never hang here.
    for (int i = 0; i < 200; ++i) {
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      usleep(50 * 1000);
    }
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      pid_ = -1;
    }
  }
  if (reader_.joinable()) reader_.join();
}

Status TestServer::Restart() {
  Stop();
  return launch(opts_.host + ":" + std::to_string(port_));
}

std::vector<std::string> TestServer::Logs() {
  std::lock_guard lock(mu_);
  return lines_;
}

// Lines captured since the latest launch count too, so text logged before the call matches at
// once.
bool TestServer::WaitForLog(const std::string& text, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] {
    for (auto& l : lines_) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  });
}

TestServer::~TestServer() {
  Stop();
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

}  // namespace qf::rendezvous::testing
