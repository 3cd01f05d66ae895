/*
 * Runs the rendezvous service and a private Redis as child processes on loopback for tests.
 * Everything rests on one process wrapper that spawns a program, gathers its output as lines on a
 * thread and stops it. Startup is confirmed from outside: Redis by polling with PING, an instance
 * by its log, which also tells its port. A deployment brings Redis up before the instances, since
 * they need its URL, and takes things down in the reverse order. Ports are remembered, so a
 * restarted process returns at the same address.
 */
#include "server/multi_harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

// POSIX leaves this declaration to the program; it is passed on so that children inherit the
// environment.
extern char** environ;

namespace qf::rendezvous::multi {

namespace {

// The environment variable wins only if the binary exists under it; otherwise the path built in at
// compile time is used.
std::filesystem::path binaryPath() {
  if (const char* d = getenv("QF_BINARY_DIR"); d != nullptr && *d != '\0') {
    auto p = std::filesystem::path(d) / "server" / "quillfen-rendezvous";
    if (std::filesystem::exists(p)) return p;
  }
  return QF_RDV_BINARY;
}

Result<std::filesystem::path> tempDir(const char* name) {
  std::string tmpl = (std::filesystem::temp_directory_path() / (std::string(name) + "-XXXXXX")).string();
  if (mkdtemp(tmpl.data()) == nullptr) return Fail("mkdtemp failed");
  return std::filesystem::path(tmpl);
}

// Connects to 127.0.0.1:port, sends `req`, returns what comes back before the peer closes or
// `want` appears.
std::string exchange(uint16_t port, const std::string& req, const std::string& want) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  // The timeout applies to each recv, so a server that accepts but stays silent, such as a frozen
  // Redis, cannot hang the caller.
  timeval tv{.tv_sec = 2};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{.sin_family = AF_INET, .sin_port = htons(port)};
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  std::string out;
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      send(fd, req.data(), req.size(), MSG_NOSIGNAL) == ssize_t(req.size())) {
    char buf[4096];
    for (;;) {
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, size_t(n));
      // With an empty want, reading goes on until the peer closes or stays silent for 2 s.
      if (!want.empty() && out.find(want) != std::string::npos) break;
    }
  }
  close(fd);
  return out;
}

}  // namespace

// The reader thread must be joined before it is destroyed, or the program would terminate.
Proc::~Proc() { Stop(true); }

Status Proc::Spawn(std::vector<std::string> args) {
  std::vector<char*> argv;
  // argv points into args, which therefore has to stay unchanged until the spawn is done.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int fds[2];
  // Close-on-exec keeps these descriptors from children started later, which could otherwise hold
  // the pipe open. The copies made by dup2 as 1 and 2 do not carry the flag.
  if (pipe2(fds, O_CLOEXEC) != 0) return Fail("pipe failed");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent's write end must go, or the reader would never see the end of the output.
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return Failf("cannot start %s: %s", argv[0], strerror(rc));
  }
  pid_ = pid;
  {
    // A wait after a restart must not match lines of the previous run.
    std::lock_guard lock(mu_);
    lines_.clear();
  }
  // Any earlier reader must have been joined by Stop first, since assigning to a joinable thread
  // terminates the program.
  reader_ = std::thread([this, fd = fds[0]] {
    std::string buf;
    char chunk[4096];
    for (;;) {
      ssize_t n = read(fd, chunk, sizeof chunk);
      if (n <= 0) break;
      buf.append(chunk, size_t(n));
      size_t nl;
      // Only whole lines are published; an unfinished one waits in buf for the next chunk.
      while ((nl = buf.find('\n')) != std::string::npos) {
        std::lock_guard lock(mu_);
        lines_.push_back(buf.substr(0, nl));
        buf.erase(0, nl + 1);
        cv_.notify_all();
      }
    }
    close(fd);
    std::lock_guard lock(mu_);
    // Marks the end of the output as a line of its own. It wakes waiters but does not cut short a
    // wait for other text.
    lines_.push_back("<exited>");
    cv_.notify_all();
  });
  return {};
}

bool Proc::WaitForLog(const std::string& text, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] {
    for (auto& l : lines_) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  });
}

std::vector<std::string> Proc::Logs() {
  std::lock_guard lock(mu_);
  return lines_;
}

void Proc::Stop(bool kill9) {
  if (pid_ > 0) {
    // SIGKILL also ends a process halted by SIGSTOP, whereas SIGTERM would stay pending until the
    // process continues.
    kill(pid_, kill9 ? SIGKILL : SIGTERM);
    int status = 0;
    for (int i = 0; i < 200 && pid_ > 0; ++i) {
      // Reaping the child and clearing pid_ together keeps a later Signal from reaching an
      // unrelated process that got the same number.
      if (waitpid(pid_, &status, WNOHANG) == pid_) pid_ = -1;
      if (pid_ > 0) usleep(50 * 1000);
    }
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      pid_ = -1;
    }
  }
  // Joined last, because the reader ends when the output pipe closes.
  if (reader_.joinable()) reader_.join();
}

void Proc::Signal(int sig) {
  if (pid_ > 0) kill(pid_, sig);
}

// Binding to port 0 makes the kernel pick one, which getsockname then reads back. A failure gives
// 0.
uint16_t FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{.sin_family = AF_INET, .sin_port = 0};
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  socklen_t len = sizeof a;
  uint16_t port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  close(fd);
  return port;
}

Result<std::unique_ptr<RedisServer>> RedisServer::Start(std::string password) {
  std::unique_ptr<RedisServer> r(new RedisServer());
  auto dir = tempDir("qf-redis");
  if (!dir) return std::unexpected(dir.error());
  r->dir_ = *dir;
  r->password_ = std::move(password);
  r->port_ = FreePort();
  // On failure r goes out of scope, and its destructor stops the process and removes the
  // directory.
  if (auto st = r->launch(); !st) return std::unexpected(st.error());
  return r;
}

Status RedisServer::launch() {
  // Saving is off in both forms, so a restart begins empty. Without daemonizing, the server stays
  // the child whose pid Proc holds.
  std::vector<std::string> args = {"/usr/bin/redis-server", "--port", std::to_string(port_), "--bind", "127.0.0.1",
                                   "--save", "", "--appendonly", "no", "--dir", dir_.string(), "--daemonize", "no"};
  if (!password_.empty()) args.insert(args.end(), {"--requirepass", password_});
  if (auto st = proc_.Spawn(args); !st) return st;
  // AUTH and PING travel on one connection, as authentication holds per connection. The reply to
  // AUTH is not looked at: only +PONG ends the wait.
  std::string ping = password_.empty() ? "PING\r\n" : "AUTH " + password_ + "\r\nPING\r\n";
  for (int i = 0; i < 200; ++i) {
    if (exchange(port_, ping, "+PONG").find("+PONG") != std::string::npos) return {};
    usleep(50 * 1000);
  }
  return Fail("redis-server did not start");
}

void RedisServer::Freeze(bool frozen) { proc_.Signal(frozen ? SIGSTOP : SIGCONT); }

Status RedisServer::Restart() {
  Stop();
  return launch();
}

std::string RedisServer::URL() const {
  return "redis://" + (password_.empty() ? "" : ":" + password_ + "@") + "127.0.0.1:" + std::to_string(port_) + "/0";
}

RedisServer::~RedisServer() {
  proc_.Stop(true);
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

Status Instance::Start() {
  // port_ is 0 on the first start, which leaves the choice to the system; later starts ask for the
  // port read from the log below.
  std::vector<std::string> args = {binaryPath().string(), "--listen", "127.0.0.1:" + std::to_string(port_), "--plain"};
  args.insert(args.end(), args_.begin(), args_.end());
  if (auto st = proc_.Spawn(args); !st) return st;
  // Sanitizer builds start slowly on a busy machine.
  if (!proc_.WaitForLog("listening on ", std::chrono::seconds(60))) {
    proc_.Stop(true);
    return Fail("the instance did not start");
  }
  for (auto& l : proc_.Logs()) {
    auto at = l.find("listening on ");
    if (at == std::string::npos) continue;
    std::string addr = l.substr(at + 13);
    addr = addr.substr(0, addr.find(' '));
    port_ = uint16_t(std::stoi(addr.substr(addr.rfind(':') + 1)));
  }
  return {};
}

BaseAddress Instance::Base() const { return *BaseURL("http://127.0.0.1:" + std::to_string(port_)); }

Result<std::unique_ptr<Deployment>> Deployment::Start(int instances, std::vector<std::string> extra) {
  std::unique_ptr<Deployment> d(new Deployment());
  auto dir = tempDir("qf-deploy");
  if (!dir) return std::unexpected(dir.error());
  d->dir_ = *dir;
  std::vector<std::string> shared;
  if (instances > 1) {
    auto r = RedisServer::Start("multi-test-pass");
    if (!r) return std::unexpected(r.error());
    d->redis_ = std::move(*r);
    shared = {"--redis", d->redis_->URL()};
  } else {
    // A lone instance keeps its state in a file inside the deployment's directory, so the state
    // outlives a restart but not the deployment.
    shared = {"--state", (d->dir_ / "state.json").string()};
  }
  shared.insert(shared.end(), extra.begin(), extra.end());
  for (int i = 0; i < instances; ++i) {
    d->instances_.push_back(std::make_unique<Instance>(d->dir_, shared));
    if (auto st = d->instances_.back()->Start(); !st) return std::unexpected(st.error());
  }
  // Ready once every instance reaches Redis.
  for (auto& in : d->instances_) {
    if (instances > 1 && !in->WaitForLog("redis: connected", std::chrono::seconds(20))) {
      return Fail("an instance did not reach redis");
    }
  }
  return d;
}

Status Deployment::RestartAll() {
  // All instances go down before any comes back, so none keeps the service running meanwhile.
  // Redis is left alone and keeps its data.
  for (auto& in : instances_) in->Stop();
  for (auto& in : instances_) {
    if (auto st = in->Start(); !st) return st;
  }
  for (auto& in : instances_) {
    if (redis_ && !in->WaitForLog("redis: connected", std::chrono::seconds(20))) {
      return Fail("an instance did not reach redis");
    }
  }
  return {};
}

Deployment::~Deployment() {
  // The instances stop while Redis still answers, and the directory goes once nothing uses it.
  for (auto& in : instances_) in->Stop();
  redis_.reset();
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

int HttpGetStatus(uint16_t port, const std::string& path) {
  std::string res = exchange(port, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", "");
  if (!res.starts_with("HTTP/1.1 ")) return -1;
  // Skips the 9 characters of "HTTP/1.1 "; atoi then stops at the space after the code.
  return std::atoi(res.c_str() + 9);
}

}  // namespace qf::rendezvous::multi
