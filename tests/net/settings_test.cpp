#include <gtest/gtest.h>

#include <cstdlib>

#include "base/system.h"
#include "net/settings.h"

namespace qf::net {
namespace {

TEST(Settings, EnvironmentOverridesTheBuild) {
  SetEnv("QUILLFEN_STUN_SERVERS", " 127.0.0.1:3478 ,127.0.0.2:3478,,127.0.0.1:443");
  SetEnv("QUILLFEN_PUBLIC_IP4", "127.0.0.1");
  EXPECT_EQ(StunServers(), (std::vector<std::string>{"127.0.0.1:3478", "127.0.0.2:3478", "127.0.0.1:443"}));
  EXPECT_EQ(FixedPublicIP4(), (IP4{127, 0, 0, 1}));
  SetEnv("QUILLFEN_PUBLIC_IP4", "not an address");
  auto built = FixedPublicIP4();
  EXPECT_NE(built, (IP4{127, 0, 0, 1})) << "an override that is no address is ignored";
  UnsetEnv("QUILLFEN_STUN_SERVERS");
  UnsetEnv("QUILLFEN_PUBLIC_IP4");
  EXPECT_EQ(StunServers().size(), 3u) << "the build's own list";
  EXPECT_EQ(FixedPublicIP4(), built);
}

}  // namespace
}  // namespace qf::net
