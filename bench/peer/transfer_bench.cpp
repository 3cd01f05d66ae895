// One 1 GiB file from a host process to a receiver process through the whole stack on
// loopback: the service over TLS, WebRTC, chunk sealing and writing to disk. Prints MB/s, CPU
// seconds per GiB and peak RSS for each side.
//
//   peer_transfer_bench [size in MiB, default 1024]
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "crypto/crypto.h"
#include "peer/errors.h"
#include "peer/host.h"
#include "peer/receive.h"
#include "rendezvous/rdv_testing.h"

using namespace qf;
using namespace qf::peer;

namespace {

// Travels from the parent to each child as command-line words, in the order role, url, id, secret,
// path, size. Both spawn and main depend on that order.
struct Args {
  std::string role, url, id, secret, path;
  int64_t size = 0;
};

// Rebuilds the share from the text forms the parent passed on. Both strings must decode, and to no
// more bytes than the fixed arrays hold.
wire::Share shareOf(const Args& a) {
  wire::Share s;
  auto id = Base64URLDecode(a.id);
  auto sec = Base64URLDecode(a.secret);
  std::copy(id->begin(), id->end(), s.ID.begin());
  std::copy(sec->begin(), sec->end(), s.Secret.begin());
  return s;
}

// CPU time and peak RSS cover the process's whole life, while `seconds` starts at the connection,
// so setup counts in the CPU figure but not in MB/s. For example, 1 GiB in 10 s prints 107.4 MB/s.
// Linux gives ru_maxrss in KiB, hence the division by 1024.
void report(const char* side, int64_t bytes, double seconds) {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  double cpu = double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  double gib = double(bytes) / double(1 << 30);
  std::printf("%-8s %8.1f MB/s  %6.2f CPU-s/GiB  peak RSS %6.1f MiB\n", side, double(bytes) / 1e6 / seconds,
              gib > 0 ? cpu / gib : 0.0, double(ru.ru_maxrss) / 1024.0);
  std::fflush(stdout);
}

class FileOutput : public Output {
 public:
  explicit FileOutput(int fd) : fd_(fd) {}
  Status Write(ByteView d) override {
    // write may take only part of the data, so the view shrinks by what was accepted until nothing
    // is left.
    while (!d.empty()) {
      ssize_t n = ::write(fd_, d.data(), d.size());
      if (n < 0) return Failf("write: %s", std::strerror(errno));
      d = d.subspan(size_t(n));
    }
    return {};
  }
  Status Close() override {
    if (::close(fd_) != 0) return Fail("close failed");
    return {};
  }

 private:
  int fd_;
};

int runHost(const Args& a) {
  HostOptions o;
  o.Rendezvous = *rendezvous::BaseURL(a.url);
  o.Share = shareOf(a);
  o.RegKey = Bytes(32, 5);
  o.Meta.Name = "bench.bin";
  o.Meta.Size = a.size;
  o.Open = OpenPath(a.path);
  o.MaxDownloads = 1;
  auto start = std::chrono::steady_clock::now();
  bool begun = false;
  o.OnEvent = [&](const Event& e) {
    // Only the first connection starts the clock; a later Connected event leaves the measured span
    // intact.
    if (e.Kind == EventKind::Connected && !begun) {
      begun = true;
      start = std::chrono::steady_clock::now();
    }
    // The parent compares this line exactly with "ready". Standard output is a pipe here and so
    // fully buffered: without the flush the parent would keep waiting.
    if (e.Kind == EventKind::Registered && !e.Err) std::printf("ready\n"), std::fflush(stdout);
  };
  auto h = NewHost(std::move(o));
  if (!h) return std::fprintf(stderr, "host: %s\n", h.error().Text().c_str()), 1;
  auto st = (*h)->Run(Context::Background());
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!st || (*h)->Completed() != 1) return std::fprintf(stderr, "host failed\n"), 1;
  report("host", a.size, secs);
  return 0;
}

int runReceiver(const Args& a) {
  ReceiveOptions o;
  o.Share = shareOf(a);
  o.Rendezvous = *rendezvous::BaseURL(a.url);
  std::string out = a.path + ".received";
  o.Accept = [&](const Context&, const Announcement&) -> Result<std::unique_ptr<Output>> {
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return Fail("open output");
    return std::unique_ptr<Output>(new FileOutput(fd));
  };
  auto start = std::chrono::steady_clock::now();
  o.OnEvent = [&](const Event& e) {
    if (e.Kind == EventKind::Connected) start = std::chrono::steady_clock::now();
  };
  auto r = Receive(Context::Background(), o);
  // Taken before the output file is removed, so the deletion is not timed.
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::filesystem::remove(out);
  if (!r.ok()) return std::fprintf(stderr, "receiver: %s\n", r.err->Text().c_str()), 1;
  report("receiver", r.result.Bytes, secs);
  return 0;
}

// Forks and re-executes this program with seven arguments, which main takes as the child mode.
// With `outFd` the child's standard output goes to a pipe whose read end the caller gets; with
// null the child shares the parent's output.
pid_t spawn(const char* self, const Args& a, const std::string& role, int* outFd) {
  int p[2] = {-1, -1};
  if (outFd && pipe(p) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    if (outFd) {
      dup2(p[1], 1);
      close(p[0]);
      close(p[1]);
    }
    std::string size = std::to_string(a.size);
    execl(self, self, role.c_str(), a.url.c_str(), a.id.c_str(), a.secret.c_str(), a.path.c_str(), size.c_str(),
          (char*)nullptr);
    // Reached only if execl fails. _exit skips the stdio buffers copied from the parent, and 127
    // makes the final status check fail.
    _exit(127);
  }
  if (outFd) {
    // The parent must drop its write end, or reading the pipe would never reach end of file after
    // the child exits.
    close(p[1]);
    *outFd = p[0];
  }
  return pid;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 7) {
    Args a{argv[1], argv[2], argv[3], argv[4], argv[5], std::stoll(argv[6])};
    return a.role == "host" ? runHost(a) : runReceiver(a);
  }
  int64_t mib = argc > 1 ? std::stoll(argv[1]) : 1024;
  ::setenv("QUILLFEN_ICE_LOOPBACK", "1", 1);
  auto srv = rendezvous::testing::TestServer::Start();
  if (!srv) return std::fprintf(stderr, "service: %s\n", srv.error().Text().c_str()), 1;

  Args a;
  a.url = (*srv)->URL();
  auto share = *wire::NewShare();
  a.id = share.IDString();
  a.secret = share.SecretString();
  a.size = mib << 20;
  a.path = (std::filesystem::temp_directory_path() / ("qf-bench-" + std::to_string(getpid()))).string();
  {
    int fd = ::open(a.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // One random MiB is written `mib` times, so the file's length matches a.size exactly.
    Bytes block = crypto::RandomBytes(1 << 20);
    for (int64_t i = 0; i < mib; ++i) {
      if (::write(fd, block.data(), block.size()) != ssize_t(block.size())) return 1;
    }
    ::close(fd);
  }
  std::printf("%lld MiB through the whole stack on loopback\n", (long long)mib);
  std::fflush(stdout);
  int hostOut = -1;
  pid_t host = spawn(argv[0], a, "host", &hostOut);
  // Wait until the host is registered before the receiver joins.
  std::string line;
  char c;
  // Also ends at end of file, when the host exits before it is ready. Other lines are passed
  // through.
  while (read(hostOut, &c, 1) == 1) {
    if (c != '\n') {
      line += c;
      continue;
    }
    if (line == "ready") break;
    std::printf("%s\n", line.c_str());
    line.clear();
  }
  pid_t recv = spawn(argv[0], a, "receive", nullptr);
  int rs = 0, hs = 0;
  waitpid(recv, &rs, 0);
  // Draining the host's pipe to its end before waiting for it keeps the host from blocking on a
  // full pipe, and prints its report after the receiver's.
  ssize_t n;
  char buf[4096];
  while ((n = read(hostOut, buf, sizeof buf)) > 0) fwrite(buf, 1, size_t(n), stdout);
  waitpid(host, &hs, 0);
  std::filesystem::remove(a.path);
  return (WIFEXITED(rs) && WEXITSTATUS(rs) == 0 && WIFEXITED(hs) && WEXITSTATUS(hs) == 0) ? 0 : 1;
}
