/*
 * Picks a share link out of pasted text. The text is cut into at most eight pieces that look like
 * URLs, and FindLink trims and parses them in order until one is a share link. CheckLink runs the
 * same search and keeps only the error text.
 */
#include "desktop/link.h"

#include <vector>

namespace qf::desktop {

const Error ErrNoKey("no_key");
const Error ErrNotLink("not_link");

namespace {

constexpr size_t kMaxCandidates = 8;

bool wordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool stopChar(char c) {
  switch (c) {
    case ' ': case '\t': case '\n': case '\v': case '\f': case '\r': case '<': case '>': case '"': case '\'':
      return true;
    default:
      return false;
  }
}

bool startsWithFold(std::string_view text, size_t at, std::string_view lowerPrefix) {
  // Needs at <= text.size(), since the unsigned subtraction would wrap otherwise.
  if (text.size() - at < lowerPrefix.size()) return false;
  for (size_t k = 0; k < lowerPrefix.size(); ++k) {
    char c = text[at + k];
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    if (c != lowerPrefix[k]) return false;
  }
  return true;
}

// Leftmost, non-overlapping, greedy matches of \b(?:https|quillfen)://[^\s<>"']+ without a
// regular expression engine, whose backtracking can overflow on long pasted text.
std::vector<std::string_view> candidates(std::string_view text) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < text.size() && out.size() < kMaxCandidates) {
    if (i > 0 && wordChar(text[i - 1])) {
      ++i;
      continue;
    }
    size_t schemeLen = 0;
    if (startsWithFold(text, i, "https://")) {
      schemeLen = 8;
    } else if (startsWithFold(text, i, "quillfen://")) {
      schemeLen = 11;
    }
    if (schemeLen == 0) {
      ++i;
      continue;
    }
    size_t end = i + schemeLen;
    while (end < text.size() && !stopChar(text[end])) ++end;
    if (end == i + schemeLen) {
      ++i;
      continue;
    }
    out.push_back(text.substr(i, end - i));
    i = end;
  }
  return out;
}

}  // namespace

Result<FoundLink> FindLink(std::string_view text) {
  bool lackedKey = false;
  for (std::string_view cand : candidates(text)) {
    size_t keep = cand.find_last_not_of(".,;:!?)]}>");
    cand = keep == std::string_view::npos ? std::string_view() : cand.substr(0, keep + 1);
    auto parsed = wire::ParseLink(cand);
    if (parsed) return FoundLink{parsed->Share.Link(parsed->Host), parsed->Host, parsed->Share};
    // The case is recognised by the wording of ParseLink's error, so a change to that message
    // would turn no_key into not_link. The search goes on, as a later candidate may be complete.
    if (parsed.error().Text().find("missing its key") != std::string::npos) lackedKey = true;
  }
  return Fail(lackedKey ? ErrNoKey : ErrNotLink);
}

std::string CheckLink(std::string_view text) {
  auto found = FindLink(text);
  return found ? std::string() : found.error().Text();
}

}  // namespace qf::desktop
