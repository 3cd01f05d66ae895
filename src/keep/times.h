// Times as kept files write them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"

namespace qf::keep {

// RFC 3339 in UTC: whole seconds, or with the fraction that is there.
std::string FormatTime(TimePoint t);
// RFC 3339 with an optional fraction and a "Z" or numeric offset.
std::optional<TimePoint> ParseTime(std::string_view s);

}  // namespace qf::keep
