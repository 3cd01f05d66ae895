// What the service's benchmarks share: starting the service (and a private redis-server), what
// /proc tells of a process, and printing figures as a table with one column per run.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace qf::bench {

// Other work on the machine skews every figure: printed alongside them.
inline std::string LoadAverage() {
  std::ifstream f("/proc/loadavg");
  std::string a, b, c;
  f >> a >> b >> c;
  return a + " " + b + " " + c;
}

inline long RssKiB(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

// utime + stime of a /proc stat file (a process's or a thread's), in seconds; its name in `comm`.
inline double StatCpu(const std::string& path, std::string* comm = nullptr) {
  std::ifstream f(path);
  std::string s((std::istreambuf_iterator<char>(f)), {});
  auto open = s.find('('), close = s.rfind(')');
  if (open == std::string::npos || close == std::string::npos) return 0;
  if (comm) *comm = s.substr(open + 1, close - open - 1);
  std::istringstream in(s.substr(close + 2));
  std::string tok;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && in >> tok; ++i) {
    if (i == 14) utime = std::stol(tok);
    if (i == 15) stime = std::stol(tok);
  }
  return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

inline double CpuSeconds(int pid) { return StatCpu("/proc/" + std::to_string(pid) + "/stat"); }

// CPU seconds of a process's threads, summed by thread name into `out`.
inline void ThreadCpu(int pid, std::map<std::string, double>& out) {
  std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::string comm;
    double s = StatCpu(dir + "/" + e->d_name + "/stat", &comm);
    out[comm] += s;
  }
  closedir(d);
}

// Seconds the threads of a process have spent runnable but waiting for a CPU (schedstat).
inline double RunqueueWait(int pid) {
  std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return 0;
  double sum = 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream f(dir + "/" + e->d_name + "/schedstat");
    unsigned long long run = 0, wait = 0;
    if (f >> run >> wait) sum += double(wait) / 1e9;
  }
  closedir(d);
  return sum;
}

// A free TCP port on 127.0.0.1 (free when asked).
inline uint16_t FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{.sin_family = AF_INET, .sin_port = 0};
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  socklen_t n = sizeof a;
  uint16_t port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) == 0) {
    port = ntohs(a.sin_port);
  }
  close(fd);
  return port;
}

inline bool CanConnect(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{.sin_family = AF_INET, .sin_port = htons(port)};
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

// The status of a plain HTTP GET of `path` on 127.0.0.1:port, or -1.
inline int HttpStatus(uint16_t port, const std::string& path) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  timeval tv{.tv_sec = 2};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{.sin_family = AF_INET, .sin_port = htons(port)};
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  int status = -1;
  std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      send(fd, req.data(), req.size(), MSG_NOSIGNAL) == ssize_t(req.size())) {
    char buf[64] = {};
    if (recv(fd, buf, sizeof buf - 1, 0) > 12 && strncmp(buf, "HTTP/1.1 ", 9) == 0) status = atoi(buf + 9);
  }
  close(fd);
  return status;
}

// A child process with its standard output on a pipe (`out`, for the caller to read).
struct Child {
  pid_t pid = -1;
  int out = -1;

  bool Spawn(std::vector<std::string> args, bool quiet = false) {
    std::vector<char*> av;
    for (auto& s : args) av.push_back(s.data());
    av.push_back(nullptr);
    int fds[2];
    if (pipe(fds) != 0) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    if (quiet) posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    int rc = posix_spawnp(&pid, av[0], &fa, nullptr, av.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    if (rc != 0) {
      fprintf(stderr, "cannot start %s\n", av[0]);
      close(fds[0]);
      pid = -1;
      return false;
    }
    out = fds[0];
    return true;
  }

  // SIGTERM, and the exit.
  void Stop() {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    pid = -1;
  }
};

// The port of the service's "listening on 127.0.0.1:PORT" line, read from `f`; 0 if it ended.
inline uint16_t ListeningPort(FILE* f) {
  char line[512];
  while (fgets(line, sizeof line, f) != nullptr) {
    if (const char* at = strstr(line, "listening on 127.0.0.1:")) return uint16_t(atoi(at + 23));
  }
  return 0;
}

// A redis-server of our own on a free loopback port, without persistence, in `dir`.
class Redis {
 public:
  bool Start(const std::string& dir) {
    port_ = FreePort();
    if (!child_.Spawn({"redis-server", "--port", std::to_string(port_), "--bind", "127.0.0.1", "--save", "",
                       "--appendonly", "no", "--dir", dir, "--loglevel", "warning"})) {
      return false;
    }
    drain_ = std::thread([fd = child_.out] {
      char buf[4096];
      while (read(fd, buf, sizeof buf) > 0) {
      }
      close(fd);
    });
    for (int i = 0; i < 500; ++i) {
      if (CanConnect(port_)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    fprintf(stderr, "redis-server did not come up on port %u\n", port_);
    return false;
  }
  ~Redis() { Stop(); }
  void Stop() {
    child_.Stop();
    if (drain_.joinable()) drain_.join();
  }
  int Pid() const { return child_.pid; }
  std::string URL() const { return "redis://127.0.0.1:" + std::to_string(port_) + "/0"; }

 private:
  uint16_t port_ = 0;
  Child child_;
  std::thread drain_;
};

// Figures printed as rows "label: value", with one value column per run.
class Table {
 public:
  explicit Table(int labelWidth = 25) : width_(labelWidth) {}
  void Columns(std::vector<std::string> heads) { heads_ = std::move(heads); }
  // One row; `values` has a cell per column (or a single one spanning them).
  void Row(const std::string& label, std::vector<std::string> values) { rows_.push_back({label, std::move(values)}); }
  void Print(FILE* f = stdout) const {
    std::vector<size_t> w(heads_.size(), 0);
    for (size_t i = 0; i < heads_.size(); ++i) w[i] = heads_[i].size();
    for (auto& r : rows_) {
      if (r.values.size() != heads_.size()) continue;
      for (size_t i = 0; i < r.values.size(); ++i) w[i] = std::max(w[i], r.values[i].size());
    }
    if (heads_.size() > 1) {
      fprintf(f, "%-*s", width_, "");
      for (size_t i = 0; i < heads_.size(); ++i) fprintf(f, "%-*s  ", int(w[i]), heads_[i].c_str());
      fprintf(f, "\n");
    }
    for (auto& r : rows_) {
      std::string label = r.label + ":";
      fprintf(f, "%-*s", width_, label.c_str());
      if (r.values.size() != heads_.size()) {
        for (auto& v : r.values) fprintf(f, "%s  ", v.c_str());
      } else {
        for (size_t i = 0; i < r.values.size(); ++i) {
          if (i + 1 == r.values.size()) {
            fprintf(f, "%s", r.values[i].c_str());
          } else {
            fprintf(f, "%-*s  ", int(w[i]), r.values[i].c_str());
          }
        }
      }
      fprintf(f, "\n");
    }
  }

 private:
  struct R {
    std::string label;
    std::vector<std::string> values;
  };
  int width_;
  std::vector<std::string> heads_{""};  // one unnamed column unless Columns says otherwise
  std::vector<R> rows_;
};

inline std::string Fmt(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
inline std::string Fmt(const char* fmt, ...) {
  va_list ap, again;
  va_start(ap, fmt);
  va_copy(again, ap);
  int n = vsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  std::string out(size_t(std::max(n, 0)), '\0');
  vsnprintf(out.data(), out.size() + 1, fmt, again);
  va_end(again);
  return out;
}

}  // namespace qf::bench
