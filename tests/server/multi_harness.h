// Processes for the service's deployments under test: a private redis-server and instances of
// quillfen-rendezvous (plain WebSocket on loopback), each of which can be stopped, killed and
// started again on the same port.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "rendezvous/client.h"

namespace qf::rendezvous::multi {

// One child process whose standard output and error are collected as lines.
class Proc {
 public:
  ~Proc();
  // With `env` empty, the test's own environment. The child is killed when the test ends, on
  // any way out.
  Status Spawn(std::vector<std::string> argv, std::vector<std::string> env = {});
  // Waits up to `timeout` for a line containing `text` (among every line so far).
  bool WaitForLog(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  std::vector<std::string> Logs();
  // SIGTERM (then SIGKILL after 10 s) or SIGKILL at once; waits for the exit.
  void Stop(bool kill9 = false);
  bool Running() const { return pid_ > 0; }
  void Signal(int sig);

 private:
  int pid_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// A free TCP port on 127.0.0.1 (free when asked).
uint16_t FreePort();

class RedisServer {
 public:
  // aof: with an append-only file, so that a restart keeps the data.
  static Result<std::unique_ptr<RedisServer>> Start(std::string password = "", bool aof = false);
  ~RedisServer();
  std::string URL() const;  // redis://[:PASSWORD@]127.0.0.1:PORT/0
  void Stop(bool kill9 = false) { proc_.Stop(kill9); }
  Status Restart();  // same port and password; empty data unless aof
  // Sends one inline command (after AUTH); the first line of the answer.
  std::string Command(const std::string& cmd);
  // SIGSTOP / SIGCONT: a server that holds its connections and answers nothing.
  void Freeze(bool frozen);

 private:
  Status launch();
  uint16_t port_ = 0;
  std::string password_;
  bool aof_ = false;
  std::filesystem::path dir_;
  Proc proc_;
};

class Instance {
 public:
  Instance(std::filesystem::path dir, std::vector<std::string> args) : dir_(std::move(dir)), args_(std::move(args)) {}
  Status Start();  // on the port it had, or a free one the first time
  void Stop(bool kill9 = false) { proc_.Stop(kill9); }
  Status Restart() {
    Stop();
    return Start();
  }
  uint16_t Port() const { return port_; }
  BaseAddress Base() const;
  bool WaitForLog(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return proc_.WaitForLog(text, timeout);
  }
  std::vector<std::string> Logs() { return proc_.Logs(); }

 private:
  std::filesystem::path dir_;
  std::vector<std::string> args_;
  uint16_t port_ = 0;
  Proc proc_;
};

// The service as clients see it: one instance with its state file, or several on one Redis.
class Deployment {
 public:
  // instances == 1: no Redis. `extra` goes to every instance.
  static Result<std::unique_ptr<Deployment>> Start(int instances, std::vector<std::string> extra = {},
                                                   bool aof = false);
  ~Deployment();
  int Size() const { return int(instances_.size()); }
  // Instance i modulo the size: tests name instances as if there were three.
  Instance& At(int i) { return *instances_[size_t(i) % instances_.size()]; }
  BaseAddress Base(int i) { return At(i).Base(); }
  RedisServer* Redis() { return redis_.get(); }
  Status RestartAll();

 private:
  std::filesystem::path dir_;
  std::unique_ptr<RedisServer> redis_;
  std::vector<std::unique_ptr<Instance>> instances_;
};

// An HTTP GET on loopback; the status, or -1.
int HttpGetStatus(uint16_t port, const std::string& path);

// Debian's nginx with the service's own site file (server/deploy/), changed only where it names
// this machine (ports, certificate from a development CA, the instances): TLS ends there.
class Proxy {
 public:
  ~Proxy();
  Status Start(const std::vector<uint16_t>& upstreams);
  uint16_t Port() const { return port_; }            // TLS
  uint16_t PlainPort() const { return plainPort_; }  // the site's redirect to TLS
  BaseAddress Base() const;                          // https://127.0.0.1:PORT
  std::filesystem::path CA() const { return ca_; }
  std::filesystem::path Cert() const { return cert_; }

 private:
  std::filesystem::path dir_, ca_, cert_;
  uint16_t port_ = 0, plainPort_ = 0;
  Proc proc_;
};

// One request to 127.0.0.1:port from the loopback address `from`, over TLS (any certificate)
// or not; the head of the answer ("" when none came).
std::string RequestHead(uint16_t port, const std::string& req, bool tls, const std::string& from = "127.0.0.1");

}  // namespace qf::rendezvous::multi
