// The metadata message, padded so its sealed length says nothing about names.
#pragma once

#include <string>

#include "base/error.h"
#include "wire/msg.h"

namespace qf::wire {

inline constexpr size_t kMetaSize = 1024;
inline constexpr size_t kMaxMetaName = 255;
inline constexpr size_t kMaxMetaFrom = 64;

// The encoding of a copy of meta fitted to exactly 1024 bytes: name and from cut at code points
// (name first), mime normalised, the rest filled by pad.
Result<std::string> PadMeta(const Msg& meta);

}  // namespace qf::wire
