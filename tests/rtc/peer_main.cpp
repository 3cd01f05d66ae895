// A peer process for the two-process and interop tests:
//   rtc_peer offer|answer FD [check [holdSeconds] | send bytes | recv]
#include <cstdlib>

#include "peer_proc.h"

int main(int argc, char** argv) {
  if (argc < 3) return 64;
  qf::rtc::testing::PeerOptions o;
  o.offerer = std::string(argv[1]) == "offer";
  o.fd = std::atoi(argv[2]);
  if (argc > 3) o.mode = argv[3];
  if (argc > 4 && o.mode == "check") o.holdSeconds = std::atoi(argv[4]);
  else if (argc > 4) o.bytes = std::strtoull(argv[4], nullptr, 10);
  return qf::rtc::testing::runPeer(o);
}
