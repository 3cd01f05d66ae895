#include "platform/protector.h"

namespace qf::platform {

const std::array<uint8_t, 48> kProtectEntropy = {
    'Q', 'u', 'i', 'l', 'l', 'f', 'e', 'n', ' ', 'k', 'e', 'p', 't', ' ', 's', 'e',
    'c', 'r', 'e', 't', 's', ' ', 'o', 'f', ' ', 't', 'h', 'i', 's', ' ', 'u', 's',
    'e', 'r', ' ', '/', ' ', 'v', '1', ' ', '/', ' ', '4', '8', ' ', 'b', 'y', '.'};

}  // namespace qf::platform
