// The terminal the program talks to: status lines, a redrawn progress line, questions.
#pragma once

#include <cstdio>
#include <mutex>
#include <optional>
#include <string>

#include "base/context.h"

namespace qf::cli {

class Terminal {
 public:
  Terminal();
  // A line of its own (clears a progress line first).
  void Say(const std::string& line);
  void Error(const std::string& line);
  // Redraws one progress line in place on a terminal; elsewhere prints it at most every
  // few seconds so logs stay short.
  void Progress(const std::string& line, bool force = false);
  // Asks a yes/no question on the controlling terminal; nullopt when there is none.
  // Gives up (nullopt) when ctx ends while waiting for the answer.
  std::optional<bool> Ask(const std::string& question, bool defaultYes, const Context& ctx = Context::Background());
  // Reads a secret without echo from the controlling terminal; nullopt when there is none.
  std::optional<std::string> AskSecret(const std::string& prompt);
  bool Interactive() const { return tty_; }

 private:
  void clearProgress();
  std::mutex mu_;
  bool tty_ = false;
  bool progressShown_ = false;
  long long lastPlainProgress_ = 0;
};

// Reads the first line of standard input (without its line end): the --password-stdin way.
std::optional<std::string> ReadStdinLine();

}  // namespace qf::cli
