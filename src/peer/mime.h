// Media type of a file from its name, by the platform's table of extensions.
#pragma once

#include <string>
#include <string_view>

namespace qf::peer {

// The extension runs from the last dot to the end, unless a slash or backslash follows that
// dot. Unknown: "application/octet-stream". Parameters (";...") are cut off.
std::string MimeFromName(std::string_view name);

// The extension as MimeFromName sees it (with its dot), or "".
std::string extensionOf(std::string_view name);

// A table entry made fit to offer: cut at the first ";" and trimmed.
std::string cleanMime(std::string_view type);

}  // namespace qf::peer
