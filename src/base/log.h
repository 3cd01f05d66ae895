// One leveled diagnostic log for every program. Off unless asked for (QUILLFEN_LOG, or a
// program's --verbose). Lines go to stderr and into a bounded in-memory tail that a program can
// save for a bug report.
//
// What may be logged: states, counts, sizes of protocol objects, candidate types, durations,
// error texts. What never is: link keys, passwords, proofs, nonces, session keys, registration
// keys, file bytes, file names, and addresses beyond what the connection report shows.
#pragma once

#include <atomic>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qf::log {

enum class Level : int { Off = 0, Error = 1, Info = 2, Debug = 3 };

// "error", "info" (or "1", "verbose"), "debug" (or "2", "trace"); anything else is Off.
Level ParseLevel(std::string_view text);
// The level starts as QUILLFEN_LOG says, read when the program loads; --verbose sets it.
void SetLevel(Level l);
Level CurrentLevel();

namespace detail {
extern std::atomic<int> gLevel;
}
inline bool On(Level l) { return static_cast<int>(l) <= detail::gLevel.load(std::memory_order_relaxed); }

// One line: "<seconds since start> <level> <area>: <text>".
void Write(Level l, std::string_view area, std::string_view text);

// Lines go to stderr unless turned off (a window has no terminal to speak of).
void SetStderr(bool on);
// The last lines written (at most kTailLines), oldest first, one per line.
inline constexpr size_t kTailLines = 4000;
std::string Tail();

}  // namespace qf::log

// Formats only when the level is on: a disabled log costs one relaxed load.
#define QF_LOG(level, area, ...)                                                  \
  do {                                                                            \
    if (::qf::log::On(::qf::log::Level::level))                                   \
      ::qf::log::Write(::qf::log::Level::level, area, ::qf::Format(__VA_ARGS__)); \
  } while (0)
