// Command lines of the terminal program.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace qf::cli {

enum class Command { kHelp, kVersion, kSend, kReceive, kCheckNetwork, kKept, kContinue, kForget };

struct SendArgs {
  std::vector<std::string> files;
  bool passwordStdin = false;
  int downloads = 0;  // 0: no limit
  std::optional<std::chrono::seconds> expires;
  bool approve = false;
  std::string from;
  bool hideIP = false;
  bool keep = false;       // a kept share: `quillfen continue` serves its link again
  bool keepTrying = false; // wait for an unreachable service as long as it takes
  std::string rendezvous;  // empty: the environment or the build's default
};

struct ReceiveArgs {
  std::string text;
  bool linkFromInput = false;  // "-" or no link: read it from standard input or the terminal
  std::string out;  // empty: the Downloads folder
  bool passwordStdin = false;
  bool yes = false;
  bool hideIP = false;
  std::string rendezvous;
};

// `quillfen continue ID`: a kept download, continued through its sealed link, or a kept share,
// served again under its link.
struct ContinueArgs {
  std::string id;   // hex share ID, as `quillfen kept` lists it
  std::string out;  // where new files of a download would land; the kept part stays where it is
  bool hideIP = false;
  bool keepTrying = false;  // a share: wait for an unreachable service as long as it takes
  std::string rendezvous;
};

// `quillfen forget ID`: stops keeping a kept share, or cancels a kept download (its part goes).
struct ForgetArgs {
  std::string id;
};

struct Args {
  Command command = Command::kHelp;
  std::string helpTopic;  // "", "send", "receive", "kept", "continue", "forget", "check-network"
  SendArgs send;
  ReceiveArgs receive;
  ContinueArgs cont;
  ForgetArgs forget;
  bool verbose = false;  // -v / --verbose anywhere before a "--": the diagnostic log on stderr
};

// Exit codes.
inline constexpr int kExitOK = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitRefused = 3;
inline constexpr int kExitInterrupted = 130;

Result<Args> ParseArgs(const std::vector<std::string>& argv);
// "1h", "2d", "1w": hours 1-23, days 1-6, weeks 1-4.
Result<std::chrono::seconds> ParseExpiry(const std::string& text);
std::string HelpText(const std::string& topic);

}  // namespace qf::cli
