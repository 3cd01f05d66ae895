// The terminal program's commands.
#pragma once

#include "base/context.h"
#include "cli/args.h"
#include "cli/terminal.h"

namespace qf::cli {

// Each returns the process exit code. ctx ends on Ctrl-C (a receive is then paused and kept).
int RunSend(const Context& ctx, const SendArgs& args, Terminal& term);
int RunReceive(const Context& ctx, const ReceiveArgs& args, Terminal& term);
int RunCheckNetwork(const Context& ctx, Terminal& term);
int RunKept(Terminal& term);
// A kept download of that ID, else a kept share of that ID (served again under its link).
int RunContinue(const Context& ctx, const ContinueArgs& args, Terminal& term);
int RunContinueShare(const Context& ctx, const ContinueArgs& args, Terminal& term);
int RunForget(const ForgetArgs& args, Terminal& term);
bool HasKeptShare(const std::string& id);

// The service address: the flag, else $QUILLFEN_RENDEZVOUS, else the build's default host.
std::string ServiceAddress(const std::string& flag);
// Port mapping and hole punching are on unless their variable (QUILLFEN_PORTMAP, QUILLFEN_PUNCH)
// is "0": tests on one machine must not talk to the real router.
bool DirectHelp(const char* env);

}  // namespace qf::cli
