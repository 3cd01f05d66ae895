/*
 * Turns short codes into the text people read, by exact, case-sensitive lookup. The four functions
 * are independent and keep no state beyond two constant tables; each has an answer for codes it
 * doesn't know.
 */
#include "cli/words.h"

#include <map>

namespace qf::cli {

// The table is built on the first call and shared afterwards. Some codes share a sentence on
// purpose of the lookup: "host_gone" and "cancelled" read the same to a receiver. An empty code
// gets the general sentence too.
std::string FailureWords(const std::string& code) {
  static const std::map<std::string, std::string> words = {
      {"denied", "The sender declined this download."},
      {"expired", "This link has expired or reached its download limit."},
      {"host_gone", "The sender stopped sharing."},
      {"cancelled", "The sender stopped sharing."},
      {"invalid_link", "This link is not valid. Ask the sender to share it again."},
      {"timeout", "The connection timed out. Try the link again."},
      {"rate_limited", "Too many attempts. Wait a minute and try again."},
      {"connection_lost", "The connection was lost. Try again on a steadier network."},
      {"save", "The file couldn't be saved on this computer. Check there's enough free space, then try again."},
      {"changed", "The file changed since the download started. Download it again."},
      {"busy_approval", "The sender is busy with another download. Try again shortly."},
      {"aborted", "The other device stopped the transfer."},
      {"protocol",
       "The other device sent something unexpected, so the transfer was stopped. Try the link again."},
      {"no_direct", "Couldn't connect directly."},
      {"bad_auth", "Wrong password. Check it with the sender."},
  };
  auto it = words.find(code);
  return it != words.end() ? it->second : "Something went wrong. Try the link again.";
}

// "strict-random" and "strict-scattered" read alike, while "strict-ordered" has its own sentence.
// There is no entry for "unknown": it takes the fallback, like any class missing from the table.
std::string NetworkWords(const std::string& cls) {
  static const std::map<std::string, std::string> words = {
      {"open", "This network: open. It shouldn't block a direct connection."},
      {"strict-ordered",
       "This network: strict, as on most mobile data. It connects with most networks, but often not with "
       "another phone on mobile data."},
      {"strict-random", "This network: strict. It can block direct connections, as some mobile networks and VPNs do."},
      {"strict-scattered",
       "This network: strict. It can block direct connections, as some mobile networks and VPNs do."},
      {"blocked", "This network: blocked. Only a device on the same network can connect."},
  };
  auto it = words.find(cls);
  return it != words.end() ? it->second : "Couldn't check this network. Check that you're online.";
}

// "away" has no branch of its own and gets the last line.
std::string WaitTitle(const std::string& kind) {
  if (kind == "busy") return "This link is busy right now.";
  if (kind == "paused") return "The sender paused.";
  if (kind == "offline") return "No internet connection.";
  return "The sender isn't online.";
}

// Written from the sender's side, so "cancelled" names the receiver here while FailureWords names
// the sender. The results are fragments, not sentences. An unlisted code comes back unchanged, so
// a new one shows up raw until it gets a line here; only an empty code becomes "stopped".
std::string SenderFailureWords(const std::string& code) {
  if (code == "bad_auth") return "wrong password";
  if (code == "denied") return "declined";
  if (code == "no_direct") return "couldn't connect directly";
  if (code == "connection_lost") return "connection lost";
  if (code == "cancelled") return "cancelled by the receiver";
  if (code == "paused") return "paused by the receiver";
  if (code == "timeout") return "timed out";
  if (code.empty()) return "stopped";
  return code;
}

}  // namespace qf::cli
