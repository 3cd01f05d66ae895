// quillfen: send and receive files from a terminal.
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <string.h>
#include <thread>

#include "base/log.h"
#include "build_settings.h"
#include "cli/args.h"
#include "cli/commands.h"
#include "cli/terminal.h"
#include "peer/errors.h"
#include "platform/allocator.h"

namespace {

// Ctrl-C (and SIGTERM) end the command's context; a receive treats it as a pause.
void watchSignals(qf::CancelFunc cancel, std::optional<qf::Error> cause) {
  // The same three signals that main blocks; a signal in only one of the two sets would not reach
  // sigwait as intended.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  // The set is captured by value because the thread outlives this call. It is detached since it
  // usually still sits in sigwait when the command returns, and joining it would hang the exit.
  std::thread([set, cancel, cause]() mutable {
    int sig = 0;
    // The cause tells the command why its context ended: ErrPaused for a receive, nothing for the
    // others.
    if (sigwait(&set, &sig) == 0) cancel(cause);
    // A second Ctrl-C ends at once.
    if (sigwait(&set, &sig) == 0) std::_Exit(130);
  }).detach();
}

// Other local users read the argument list (/proc/PID/cmdline): a link's key, everything from its
// "#", is blanked there once the arguments are copied. `receive -` keeps it out from the start.
void hideLinkKeys(int argc, char** argv) {
  if (argc < 2 || std::strcmp(argv[1], "receive") != 0) return;
  for (int i = 2; i < argc; ++i) {
    if (char* key = std::strchr(argv[i], '#')) ::explicit_bzero(key, std::strlen(key));
  }
}

}  // namespace

int main(int argc, char** argv) {
  qf::platform::TuneAllocator();
  std::vector<std::string> words(argv + 1, argv + argc);
  hideLinkKeys(argc, argv);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);

  qf::cli::Terminal term;
  auto args = qf::cli::ParseArgs(words);
  if (!args) {
    term.Error(args.error().Text());
    std::fputs("Try quillfen --help.\n", stderr);
    return qf::cli::kExitUsage;
  }
  if (args->verbose && qf::log::CurrentLevel() < qf::log::Level::Debug) qf::log::SetLevel(qf::log::Level::Debug);
  auto [ctx, cancel] = qf::Context::WithCancel(qf::Context::Background());
  switch (args->command) {
    case qf::cli::Command::kHelp:
      std::fputs(qf::cli::HelpText(args->helpTopic).c_str(), stdout);
      return qf::cli::kExitOK;
    case qf::cli::Command::kVersion:
      std::printf("quillfen %s\n", qf::settings::kVersion);
      return qf::cli::kExitOK;
    case qf::cli::Command::kSend:
      watchSignals(cancel, std::nullopt);
      return qf::cli::RunSend(ctx, args->send, term);
    case qf::cli::Command::kReceive:
      watchSignals(cancel, qf::peer::ErrPaused);
      return qf::cli::RunReceive(ctx, args->receive, term);
    case qf::cli::Command::kKept:
      return qf::cli::RunKept(term);
    case qf::cli::Command::kContinue:
      watchSignals(cancel, qf::peer::ErrPaused);
      return qf::cli::RunContinue(ctx, args->cont, term);
    case qf::cli::Command::kForget:
      return qf::cli::RunForget(args->forget, term);
    case qf::cli::Command::kCheckNetwork:
      watchSignals(cancel, std::nullopt);
      return qf::cli::RunCheckNetwork(ctx, term);
  }
  return qf::cli::kExitUsage;
}
