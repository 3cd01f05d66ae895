// The service as documented, for tests in other languages (the browser pages): Redis, two
// instances and nginx with the shipped site in front. Prints
//   ready https://127.0.0.1:PORT ca=FILE cert=FILE
// and runs until its standard input closes or it gets SIGTERM or SIGINT; everything it started
// ends with it, also when it is killed.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>

#include "server/multi_harness.h"

using namespace qf::rendezvous;

int main() {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  auto dep = multi::Deployment::Start(2, {"--trusted-proxy", "127.0.0.1"});
  if (!dep) {
    fprintf(stderr, "deployment: %s\n", dep.error().Text().c_str());
    return 1;
  }
  multi::Proxy proxy;
  if (auto st = proxy.Start({(*dep)->At(0).Port(), (*dep)->At(1).Port()}); !st) {
    fprintf(stderr, "nginx: %s\n", st.error().Text().c_str());
    return 1;
  }
  printf("ready https://127.0.0.1:%u ca=%s cert=%s\n", unsigned(proxy.Port()), proxy.CA().c_str(), proxy.Cert().c_str());
  fflush(stdout);
  for (;;) {
    pollfd p{.fd = 0, .events = POLLIN};
    if (poll(&p, 1, 200) > 0) {
      char buf[256];
      if (read(0, buf, sizeof buf) <= 0) break;
    }
    sigset_t pending;
    sigpending(&pending);
    if (sigismember(&pending, SIGTERM) || sigismember(&pending, SIGINT)) break;
  }
  return 0;
}
