// Names and labels that came from a sender, made safe to save and to show.
#pragma once

#include <cstddef>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>

namespace qf::sanitize {

// The displayable form of text: control and direction-changing characters (and invalid UTF-8)
// are dropped; more than max characters are cut to max followed by "…".
std::string Display(std::string_view text, size_t max);

// A name that the file systems we write to accept as one file name: no folders, no reserved
// characters or device names, at most 240 bytes, never empty.
std::string SafeFileName(std::string_view name);

// The first of name, "stem (1).ext", "stem (2).ext" ... whose lower-case form is not in taken
// and, when dir is not empty, for which neither a file of that name nor of that name plus
// ".part" exists in dir. The chosen name's lower-case form is added to taken.
std::string FreeName(const std::filesystem::path& dir, std::string_view name, std::set<std::string>& taken);

// True for the device names that Windows reserves ("CON", "COM1" ...), given in upper case.
bool IsReservedName(std::string_view upper);

// text without Unicode white space at either end.
std::string_view TrimSpace(std::string_view text);

// Lower-case form of UTF-8 text (invalid bytes are kept as they are).
std::string Lower(std::string_view text);

}  // namespace qf::sanitize
