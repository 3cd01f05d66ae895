// Small text helpers for protocol lines: ASCII white space, fields, case folding, lists.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qf::net {

// Space, tab, CR, LF, vertical tab and form feed; never locale-dependent.
bool IsSpace(char c);
std::string_view TrimSpace(std::string_view s);
// The runs of non-space characters, as views into `s`.
std::vector<std::string_view> Fields(std::string_view s);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);
std::string Join(const std::vector<std::string_view>& parts, std::string_view sep);
std::string LowerASCII(std::string_view s);
bool EqualFold(std::string_view a, std::string_view b);
// Comma-separated items with surrounding spaces removed; empty items are dropped.
std::vector<std::string> SplitList(std::string_view s);
// A decimal number from 0 to `max` written with digits only (no sign, no spaces).
std::optional<uint64_t> ParseDecimal(std::string_view s, uint64_t max);

}  // namespace qf::net
