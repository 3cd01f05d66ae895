// Runs a test binary inside a network namespace of its own (root only), so probes sprayed at
// random loopback ports can reach nothing but the test's own sockets.
#pragma once

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include <gtest/gtest.h>

namespace qf::punch::testing {

inline bool& privateNetReady() {
  static bool ready = false;
  return ready;
}

class PrivateNetEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    if (geteuid() != 0 || unshare(CLONE_NEWNET) != 0) return;
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    if (ioctl(fd, SIOCGIFFLAGS, &ifr) == 0) {
      ifr.ifr_flags = short(ifr.ifr_flags | IFF_UP);
      privateNetReady() = ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
    }
    close(fd);
  }
};

#define QF_NEED_PRIVATE_NET()                                                                     \
  do {                                                                                           \
    if (!::qf::punch::testing::privateNetReady())                                                \
      GTEST_SKIP() << "needs root for a private network namespace (unshare CLONE_NEWNET)";      \
  } while (0)

}  // namespace qf::punch::testing
