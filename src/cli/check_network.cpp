/*
 * Probes the network for at most eight seconds and turns the resulting class into words and an
 * exit code.
 */
#include "cli/commands.h"
#include "cli/words.h"
#include "punch/stun.h"

namespace qf::cli {

int RunCheckNetwork(const Context& ctx, Terminal& term) {
  term.Say("Checking this network…");
  auto [check, cancel] = Context::WithTimeout(ctx, std::chrono::seconds(8));
  std::string cls = punch::Check(check);
  cancel(std::nullopt);
  // Asks the outer context, so running into the eight-second limit does not count as an
  // interruption.
  if (ctx.Done()) return kExitInterrupted;
  term.Say(NetworkWords(cls));
  return cls == "open" || cls.rfind("strict", 0) == 0 || cls == "blocked" ? kExitOK : kExitFailed;
}

}  // namespace qf::cli
