// What people read: the words for codes, waits and network classes.
#pragma once

#include <string>

namespace qf::cli {

// The sentence for a failure code; unknown codes get "Something went wrong. Try the link again.".
std::string FailureWords(const std::string& code);
// The sentence for a network class; unknown classes count as "unknown".
std::string NetworkWords(const std::string& cls);
// The title of a wait ("away", "busy", "paused", "offline"; anything else counts as "away").
std::string WaitTitle(const std::string& kind);
// Why a receiver row on the sending side stopped, in a few words.
std::string SenderFailureWords(const std::string& code);

}  // namespace qf::cli
