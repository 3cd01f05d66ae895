/*
 * Checks that environment variables override the built-in STUN list and public address, and that
 * the getters follow changes made between calls in one process.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "net/settings.h"

namespace qf::net {
namespace {

TEST(Settings, EnvironmentOverridesTheBuild) {
  setenv("QUILLFEN_STUN_SERVERS", " 127.0.0.1:3478 ,127.0.0.2:3478,,127.0.0.1:443", 1);
  setenv("QUILLFEN_PUBLIC_IP4", "127.0.0.1", 1);
  EXPECT_EQ(StunServers(), (std::vector<std::string>{"127.0.0.1:3478", "127.0.0.2:3478", "127.0.0.1:443"}));
  EXPECT_EQ(FixedPublicIP4(), (IP4{127, 0, 0, 1}));
  setenv("QUILLFEN_PUBLIC_IP4", "not an address", 1);
  // Taken while the override is invalid and compared again once it is unset: both must give the
  // same built-in result.
  auto built = FixedPublicIP4();
  EXPECT_NE(built, (IP4{127, 0, 0, 1})) << "an override that is no address is ignored";
  unsetenv("QUILLFEN_STUN_SERVERS");
  unsetenv("QUILLFEN_PUBLIC_IP4");
  EXPECT_EQ(StunServers().size(), 3u) << "the build's own list";
  EXPECT_EQ(FixedPublicIP4(), built);
}

}  // namespace
}  // namespace qf::net
