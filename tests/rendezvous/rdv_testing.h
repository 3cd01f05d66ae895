// Runs the real quillfen-rendezvous for tests: TLS with a fresh development CA, a free loopback
// port, and SSL_CERT_FILE pointing at that CA so the client trusts it.
//
//   #include "rendezvous/rdv_testing.h"          // link qf_rdv_testing
//   auto srv = qf::rendezvous::testing::TestServer::Start();
//   ASSERT_TRUE(srv) << srv.error().Text();
//   auto conn = qf::rendezvous::DialHost(ctx, (*srv)->Base(), shareID, regKey, "");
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

namespace qf::rendezvous::testing {

struct TestServerOptions {
  std::string token;                    // --token
  std::vector<std::string> stun;        // --stun, one each
  bool keepState = false;               // --state DIR/state.json
  std::string host = "127.0.0.1";       // the loopback address to listen on
  bool plain = false;                   // --plain (ws:// and http://) instead of development TLS
  std::vector<std::string> extraArgs;   // anything else, e.g. {"--joiners-per-share", "1"}
};

class TestServer {
 public:
  // Starts the server and waits until it listens. Sets SSL_CERT_FILE for the whole process.
  static Result<std::unique_ptr<TestServer>> Start(TestServerOptions opts = {});
  ~TestServer();  // stops the server and removes its folder

  uint16_t Port() const { return port_; }
  std::string URL() const;            // "https://127.0.0.1:PORT" ("http://" when plain)
  BaseAddress Base() const;           // URL() through BaseURL
  std::filesystem::path Dir() const { return dir_; }
  std::filesystem::path CAFile() const { return dir_ / "tls" / "ca.pem"; }

  // Stops the server (SIGTERM, so it saves its state) and waits for it.
  void Stop();
  // Starts it again on the same port with the same options and state.
  Status Restart();

  // The log lines printed so far; waits up to `timeout` for a line containing `text`.
  std::vector<std::string> Logs();
  bool WaitForLog(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  TestServer() = default;
  Status launch(const std::string& listen);

  TestServerOptions opts_;
  std::filesystem::path dir_;
  uint16_t port_ = 0;
  int pid_ = -1;
  int outFd_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

}  // namespace qf::rendezvous::testing
