#include <windows.h>

#include <condition_variable>
#include <mutex>

#include "process.h"

namespace qf::rendezvous::service {

namespace {

std::mutex mu;
std::condition_variable cv;
bool stopping = false;

// Runs on a thread the system starts for the event. For the console closing, the process ends
// when this returns: it waits a little for the service to stop first.
BOOL WINAPI onConsole(DWORD event) {
  {
    std::lock_guard lk(mu);
    stopping = true;
  }
  cv.notify_all();
  if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) Sleep(2000);
  return TRUE;
}

}  // namespace

// No descriptor limit to raise, and a broken connection is an error, not a signal.
void PrepareProcess() { SetConsoleCtrlHandler(onConsole, TRUE); }

void WaitForStop() {
  std::unique_lock lk(mu);
  cv.wait(lk, [] { return stopping; });
}

}  // namespace qf::rendezvous::service
