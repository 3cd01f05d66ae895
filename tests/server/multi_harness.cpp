/*
 * Starts, watches and stops the child processes that tests talk to over loopback. Proc forks the
 * child and collects its output in a reader thread; RedisServer, Instance and Proxy build their
 * command lines on it and then wait for a sign of readiness, either a log line or an answer on the
 * port. Deployment brings up Redis before the instances that need its URL and takes them down in
 * the opposite order. Errors are returned up the chain, and destructors stop the children before
 * deleting the directories they use.
 */
#include "server/multi_harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <openssl/ssl.h>

#include "dev_tls.h"

extern char** environ;

namespace qf::rendezvous::multi {

namespace {

// The environment variable wins only if the binary really exists under it; otherwise the path
// fixed at build time is used.
std::filesystem::path binaryPath() {
  if (const char* d = getenv("QF_BINARY_DIR"); d != nullptr && *d != '\0') {
    auto p = std::filesystem::path(d) / "server" / "quillfen-rendezvous";
    if (std::filesystem::exists(p)) return p;
  }
  return QF_RDV_BINARY;
}

Result<std::filesystem::path> tempDir(const char* name) {
  std::string tmpl = (std::filesystem::temp_directory_path() / (std::string(name) + "-XXXXXX")).string();
  // mkdtemp replaces the six X in place, so afterwards tmpl holds the real directory name.
  if (mkdtemp(tmpl.data()) == nullptr) return Fail("mkdtemp failed");
  return std::filesystem::path(tmpl);
}

// Connects to 127.0.0.1:port, sends `req`, returns what comes back before the peer closes or
// `want` appears.
std::string exchange(uint16_t port, const std::string& req, const std::string& want) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  timeval tv{.tv_sec = 2};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{.sin_family = AF_INET, .sin_port = htons(port)};
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  std::string out;
  // A failed connect or send leaves `out` empty, which callers that poll take as "not up yet".
  // MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE that would end the test.
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      send(fd, req.data(), req.size(), MSG_NOSIGNAL) == ssize_t(req.size())) {
    char buf[4096];
    for (;;) {
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, size_t(n));
      // Searches everything received so far, since `want` may be split between two reads.
      if (!want.empty() && out.find(want) != std::string::npos) break;
    }
  }
  close(fd);
  return out;
}

}  // namespace

Proc::~Proc() { Stop(true); }

// The pointer arrays refer to the strings in `args` and `env`, and are built before the fork: with
// other threads running, the child may not allocate memory before execve.
Status Proc::Spawn(std::vector<std::string> args, std::vector<std::string> env) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  char** envv = env.empty() ? environ : envp.data();
  int fds[2];
  // Close-on-exec keeps these ends out of children started later. One that inherited the write end
  // would hold the pipe open, and the reader would not see its end. The dup2 copies in the child
  // do not carry the flag.
  if (pipe2(fds, O_CLOEXEC) != 0) return Fail("pipe failed");
  // Checked before the fork so that a missing program comes back as an error; afterwards it would
  // show only as exit code 127.
  if (access(argv[0], X_OK) != 0) {
    close(fds[0]);
    close(fds[1]);
    return Failf("cannot start %s: %s", argv[0], strerror(errno));
  }
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid == 0) {
    // Ends with the test, also when the test is killed or crashes.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, no death signal will come; a changed parent pid
    // reveals that.
    if (getppid() != parent) _exit(127);
    int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    if (devnull > 2) close(devnull);
    dup2(fds[1], 1);
    dup2(fds[1], 2);
    execve(argv[0], argv.data(), envv);
    _exit(127);
  }
  // The parent must drop its own write end, or read would never report the end of the output.
  close(fds[1]);
  if (pid < 0) {
    close(fds[0]);
    return Failf("cannot start %s: fork failed", argv[0]);
  }
  pid_ = pid;
  {
    std::lock_guard lock(mu_);
    // Lines of an earlier run must go, or WaitForLog would take an old "listening on" for the new
    // process.
    lines_.clear();
  }
  // Stop must have joined the previous reader before this: assigning over a joinable std::thread
  // terminates the program.
  reader_ = std::thread([this, fd = fds[0]] {
    std::string buf;
    char chunk[4096];
    for (;;) {
      ssize_t n = read(fd, chunk, sizeof chunk);
      if (n <= 0) break;
      buf.append(chunk, size_t(n));
      size_t nl;
      // A chunk can end in mid-line: from "ab\ncd" the line "ab" is stored and "cd" waits in buf
      // for its newline.
      while ((nl = buf.find('\n')) != std::string::npos) {
        std::lock_guard lock(mu_);
        lines_.push_back(buf.substr(0, nl));
        buf.erase(0, nl + 1);
        cv_.notify_all();
      }
    }
    close(fd);
    std::lock_guard lock(mu_);
    // Marks the end of the output as a line, so WaitForLog can wait for it too.
    lines_.push_back("<exited>");
    cv_.notify_all();
  });
  return {};
}

bool Proc::WaitForLog(const std::string& text, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // The condition is tested before the first wait, so a line that came before the call counts.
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
    kill(pid_, kill9 ? SIGKILL : SIGTERM);
    int status = 0;
    // 200 rounds of 50 ms give the child ten seconds. Setting pid_ to -1 once it is reaped keeps
    // later calls from signalling a reused pid.
    for (int i = 0; i < 200 && pid_ > 0; ++i) {
      if (waitpid(pid_, &status, WNOHANG) == pid_) pid_ = -1;
      if (pid_ > 0) usleep(50 * 1000);
    }
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      pid_ = -1;
    }
  }
  // Joined only after the child is gone, because the reader runs until the pipe closes.
  if (reader_.joinable()) reader_.join();
}

void Proc::Signal(int sig) {
  // The guard matters: kill with pid -1 would signal every process this user may signal.
  if (pid_ > 0) kill(pid_, sig);
}

uint16_t FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{.sin_family = AF_INET, .sin_port = 0};
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  socklen_t len = sizeof a;
  uint16_t port = 0;
  // Port 0 lets the kernel choose, and getsockname tells which it chose; on failure the result is
  // 0.
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  close(fd);
  return port;
}

Result<std::unique_ptr<RedisServer>> RedisServer::Start(std::string password, bool aof) {
  std::unique_ptr<RedisServer> r(new RedisServer());
  auto dir = tempDir("qf-redis");
  if (!dir) return std::unexpected(dir.error());
  r->dir_ = *dir;
  r->password_ = std::move(password);
  r->aof_ = aof;
  r->port_ = FreePort();
  if (auto st = r->launch(); !st) return std::unexpected(st.error());
  return r;
}

Status RedisServer::launch() {
  // Without daemonizing, Redis stays the direct child that Proc can signal and reap. The empty
  // --save turns snapshots off, so only the append-only file can carry data over a restart.
  std::vector<std::string> args = {"/usr/bin/redis-server", "--port", std::to_string(port_), "--bind", "127.0.0.1",
                                   "--save", "", "--appendonly", aof_ ? "yes" : "no", "--dir", dir_.string(), "--daemonize", "no"};
  if (!password_.empty()) args.insert(args.end(), {"--requirepass", password_});
  if (auto st = proc_.Spawn(args); !st) return st;
  std::string ping = password_.empty() ? "PING\r\n" : "AUTH " + password_ + "\r\nPING\r\n";
  for (int i = 0; i < 200; ++i) {
    if (exchange(port_, ping, "+PONG").find("+PONG") != std::string::npos) return {};
    usleep(50 * 1000);
  }
  return Fail("redis-server did not start");
}

std::string RedisServer::Command(const std::string& cmd) {
  // QUIT makes the server close the connection, so the read ends at once instead of at the
  // timeout. With a password, "INCR n" might return "+OK", ":1", "+OK"; the first belongs to AUTH
  // and is removed, leaving ":1".
  std::string req = (password_.empty() ? "" : "AUTH " + password_ + "\r\n") + cmd + "\r\nQUIT\r\n";
  std::string out = exchange(port_, req, "+OK\r\n+OK\r\n");
  if (!password_.empty() && out.starts_with("+OK\r\n")) out.erase(0, 5);
  return out.substr(0, out.find("\r\n"));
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
  // Stopped first, so that the server no longer writes into the directory being removed.
  proc_.Stop(true);
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

Status Instance::Start() {
  // port_ is 0 the first time, which asks for any free port; the one read from the log below is
  // kept for later starts.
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

Result<std::unique_ptr<Deployment>> Deployment::Start(int instances, std::vector<std::string> extra, bool aof) {
  std::unique_ptr<Deployment> d(new Deployment());
  auto dir = tempDir("qf-deploy");
  if (!dir) return std::unexpected(dir.error());
  d->dir_ = *dir;
  std::vector<std::string> shared;
  // Several instances share their state through Redis; a single one keeps it in a file.
  if (instances > 1) {
    auto r = RedisServer::Start("multi-test-pass", aof);
    if (!r) return std::unexpected(r.error());
    d->redis_ = std::move(*r);
    shared = {"--redis", d->redis_->URL()};
  } else {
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
  // All stop before the first starts again, so no running instance carries its memory across the
  // restart. Redis keeps running.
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
  // Instances go first, while Redis is still there for their shutdown.
  for (auto& in : instances_) in->Stop();
  redis_.reset();
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

int HttpGetStatus(uint16_t port, const std::string& path) {
  std::string res = exchange(port, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", "");
  if (!res.starts_with("HTTP/1.1 ")) return -1;
  // The status follows the nine characters of "HTTP/1.1 ", and atoi stops at the space after it.
  return std::atoi(res.c_str() + 9);
}

namespace {

std::filesystem::path siteFile() {
  const char* d = getenv("QF_SOURCE_DIR");
  std::filesystem::path root = d != nullptr && *d != '\0' ? d : QF_SOURCE_TREE;
  return root / "server" / "deploy" / "nginx-quillfen-rendezvous.conf";
}

}  // namespace

Proxy::~Proxy() {
  proc_.Stop();
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

Status Proxy::Start(const std::vector<uint16_t>& upstreams) {
  auto dir = tempDir("qf-nginx");
  if (!dir) return std::unexpected(dir.error());
  dir_ = *dir;
  auto tls = service::EnsureDevTLS(dir_ / "tls");
  if (!tls) return std::unexpected(tls.error());
  ca_ = tls->ca;
  cert_ = tls->cert;
  port_ = FreePort();
  plainPort_ = FreePort();
  std::ifstream in(siteFile());
  if (!in) return Fail("cannot read " + siteFile().string());
  // The site as shipped; only what names this machine changes.
  std::string site, line;
  int listens = 0, servers = 0, certs = 0;
  while (std::getline(in, line)) {
    // On a blank line the search gives npos; the min turns that into the line's length, so substr
    // yields "" and does not throw.
    std::string t = line.substr(std::min(line.size(), line.find_first_not_of(' ')));
    if (t.starts_with("listen [::]")) continue;
    if (t == "listen 80;") {
      line = "    listen 127.0.0.1:" + std::to_string(plainPort_) + ";";
      ++listens;
    } else if (t == "listen 443 ssl;") {
      line = "    listen 127.0.0.1:" + std::to_string(port_) + " ssl;";
      ++listens;
    } else if (t.starts_with("server 127.0.0.1:")) {
      // The first server line is replaced by one for each upstream, and the others are dropped.
      if (servers++ > 0) continue;
      line.clear();
      for (uint16_t p : upstreams) line += "    server 127.0.0.1:" + std::to_string(p) + ";\n";
    } else if (t.starts_with("ssl_certificate ")) {
      line = "    ssl_certificate " + tls->cert.string() + ";";
      ++certs;
    } else if (t.starts_with("ssl_certificate_key ")) {
      line = "    ssl_certificate_key " + tls->key.string() + ";";
      ++certs;
    }
    site += line + "\n";
  }
  // A site file whose lines no longer match fails here, before nginx could run with ports or
  // certificates left unchanged.
  if (listens != 2 || servers == 0 || certs != 2) return Fail("the nginx site is not in the shape this test knows");
  std::ofstream(dir_ / "site.conf") << site;
  std::string d = dir_.string();
  // Without daemon and master process nginx is a single direct child, so Proc's signals reach all
  // of it. The temporary paths lie in the test's own directory, where it may write.
  std::ofstream(dir_ / "nginx.conf") << "daemon off;\nmaster_process off;\npid " << d << "/nginx.pid;\n"
      << "error_log " << d << "/error.log warn;\nevents { worker_connections 256; }\n"
      << "http {\n  access_log off;\n"
      << "  client_body_temp_path " << d << "/body;\n  proxy_temp_path " << d << "/proxy;\n"
      << "  fastcgi_temp_path " << d << "/fcgi;\n  uwsgi_temp_path " << d << "/uwsgi;\n"
      << "  scgi_temp_path " << d << "/scgi;\n"
      << "  include " << d << "/site.conf;\n}\n";
  if (auto st = proc_.Spawn({"/usr/sbin/nginx", "-p", d, "-e", d + "/error.log", "-c", (dir_ / "nginx.conf").string()}); !st) {
    return st;
  }
  for (int i = 0; i < 100; ++i) {
    if (HttpGetStatus(port_, "/") != -1 || !proc_.Running()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // The proxy speaks TLS only there: a plain request gets nginx's own 400.
  if (HttpGetStatus(port_, "/") != 400) {
    std::ifstream log(dir_ / "error.log");
    std::stringstream ss;
    ss << log.rdbuf();
    return Fail("nginx did not start: " + ss.str());
  }
  return {};
}

BaseAddress Proxy::Base() const { return *BaseURL("https://127.0.0.1:" + std::to_string(port_)); }

std::string RequestHead(uint16_t port, const std::string& req, bool tls, const std::string& from) {
  std::string out;
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  timeval tv{.tv_sec = 10};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in local{.sin_family = AF_INET, .sin_port = 0};
  inet_pton(AF_INET, from.c_str(), &local.sin_addr);
  sockaddr_in remote{.sin_family = AF_INET, .sin_port = htons(port)};
  inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
    close(fd);
    return out;
  }
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  SSL* ssl = nullptr;
  if (tls) {
    ssl = SSL_new(ctx.get());
    SSL_set_fd(ssl, fd);
    if (SSL_connect(ssl) != 1) {
      SSL_free(ssl);
      close(fd);
      return out;
    }
  }
  auto put = [&](const std::string& s) {
    return tls ? SSL_write(ssl, s.data(), int(s.size())) : int(send(fd, s.data(), s.size(), MSG_NOSIGNAL));
  };
  auto get = [&](char* b, int n) { return tls ? SSL_read(ssl, b, n) : int(recv(fd, b, size_t(n), 0)); };
  if (put(req) == int(req.size())) {
    char buf[4096];
    // Stops at the blank line after the headers; body bytes read along with it are cut off at the
    // end. A timeout or close before it returns what had come.
    while (out.find("\r\n\r\n") == std::string::npos) {
      int n = get(buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, size_t(n));
    }
  }
  // SSL_free leaves a descriptor given by SSL_set_fd open, so it is closed separately.
  if (ssl != nullptr) SSL_free(ssl);
  close(fd);
  return out.substr(0, out.find("\r\n\r\n"));
}

}  // namespace qf::rendezvous::multi
