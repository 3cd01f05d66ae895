#include "punch/net.h"

namespace qf::punch {

IP4 localIP4() {
  auto ip = net::LocalIP4Towards(net::FixedPublicIP4());
  if (!ip || *ip == IP4{0, 0, 0, 0}) return IP4{127, 0, 0, 1};
  return *ip;
}

}  // namespace qf::punch
