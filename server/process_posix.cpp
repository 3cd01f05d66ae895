#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>

#include "process.h"

namespace qf::rendezvous::service {

namespace {
sigset_t stopSignals;
}  // namespace

// The stop signals are blocked before any thread starts, so that only WaitForStop's sigwait
// ever takes them.
void PrepareProcess() {
  // Every connection is a descriptor: take all the kernel allows.
  struct rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
  // Relaying churns through small blocks: keep freed memory instead of handing the heap's top
  // back and faulting it in again a moment later.
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
  mallopt(M_TOP_PAD, 4 << 20);
  signal(SIGPIPE, SIG_IGN);
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
}

void WaitForStop() {
  int sig = 0;
  sigwait(&stopSignals, &sig);
}

}  // namespace qf::rendezvous::service
