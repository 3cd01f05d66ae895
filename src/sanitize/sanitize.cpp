/*
 * Makes text fit to show or to use as a file name, one code point at a time: decode reads it,
 * dropped and replaced judge it, encode writes it back. SafeFileName cleans first, then shortens,
 * then looks for device names, since each step can change what the next one sees. FreeName does no
 * cleaning of its own; it numbers the name it is given until it is unused. The one state kept
 * between calls is the caller's taken set.
 */
#include "sanitize/sanitize.h"

#include <utf8proc.h>

#include <array>
#include <cstdint>

#include "base/error.h"

namespace qf::sanitize {

namespace {

// The same value as a real U+FFFD in the text, so dropped removes that character too; Lower copies
// it unchanged.
constexpr int32_t kInvalid = 0xFFFD;

struct Rune {
  int32_t cp;  // kInvalid for bytes that are not valid UTF-8
  size_t len;
};

// Strict decoding (no overlong forms, no surrogates); an invalid byte reads as U+FFFD.
Rune decode(std::string_view s, size_t i) {
  // i must be below s.size(). cont checks the bound itself, so a sequence cut off by the end of
  // the text is invalid and nothing past it is read.
  auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  auto cont = [&](size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
  uint8_t c = b(i);
  if (c < 0x80) return {c, 1};
  if (c >= 0xC2 && c <= 0xDF && cont(i + 1)) return {int32_t(((c & 0x1F) << 6) | (b(i + 1) & 0x3F)), 2};
  if (c >= 0xE0 && c <= 0xEF && cont(i + 1) && cont(i + 2)) {
    int32_t cp = ((c & 0x0F) << 12) | ((b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F);
    if (cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF)) return {cp, 3};
  }
  if (c >= 0xF0 && c <= 0xF4 && cont(i + 1) && cont(i + 2) && cont(i + 3)) {
    int32_t cp = ((c & 0x07) << 18) | ((b(i + 1) & 0x3F) << 12) | ((b(i + 2) & 0x3F) << 6) | (b(i + 3) & 0x3F);
    if (cp >= 0x10000 && cp <= 0x10FFFF) return {cp, 4};
  }
  // One byte is consumed even here, so a loop that steps by len moves on and picks up again at the
  // next byte.
  return {kInvalid, 1};
}

void encode(int32_t cp, std::string& out) {
  if (cp < 0x80) {
    out += char(cp);
  } else if (cp < 0x800) {
    out += char(0xC0 | (cp >> 6));
    out += char(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += char(0xE0 | (cp >> 12));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  } else {
    out += char(0xF0 | (cp >> 18));
    out += char(0x80 | ((cp >> 12) & 0x3F));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  }
}

// Control characters, the characters that change text direction, and the invisible ones (soft
// hyphen, zero-width spaces and joiners, word joiner, byte-order mark) that let two different
// names look the same.
bool dropped(int32_t cp) {
  return cp < 32 || cp == 0x00AD || cp == 0x180E || (cp >= 0x200B && cp <= 0x200D) || (cp >= 0x2060 && cp <= 0x2064) ||
         cp == 0xFEFF || (cp >= 127 && cp <= 159) || cp == 0x061C || cp == 0x200E || cp == 0x200F ||
         (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069) || cp == kInvalid;
}

// Slash and backslash are missing here because SafeFileName has already cut the name at them.
bool replaced(int32_t cp) {
  switch (cp) {
    case '<': case '>': case ':': case '"': case '|': case '?': case '*':
      return true;
    default:
      return false;
  }
}

bool isSpace(int32_t cp) {
  switch (cp) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    Rune r = decode(s, 0);
    if (!isSpace(r.cp)) break;
    s.remove_prefix(r.len);
  }
  while (!s.empty()) {
    size_t start = s.size() - 1;
    while (start > 0 && (static_cast<uint8_t>(s[start]) & 0xC0) == 0x80 && s.size() - start < 4) --start;
    Rune r = decode(s, start);
    // The decoded length must reach exactly to the end: in a space followed by a stray 0x80, the
    // space is one byte of two, so nothing is trimmed.
    if (r.len != s.size() - start || !isSpace(r.cp)) break;
    s.remove_suffix(r.len);
  }
  return s;
}

namespace {

std::string_view trimSpace(std::string_view s) { return TrimSpace(s); }

std::string_view trimLeft(std::string_view s, std::string_view chars) {
  size_t i = s.find_first_not_of(chars);
  return i == std::string_view::npos ? std::string_view() : s.substr(i);
}

std::string_view trimRight(std::string_view s, std::string_view chars) {
  size_t i = s.find_last_not_of(chars);
  return i == std::string_view::npos ? std::string_view() : s.substr(0, i + 1);
}

std::string upperASCIIAndMore(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    Rune r = decode(s, i);
    if (r.cp == kInvalid) {
      out.append(s.substr(i, r.len));
    } else {
      encode(utf8proc_toupper(r.cp), out);
    }
    i += r.len;
  }
  return out;
}

// In bytes, not characters. Many file systems allow 255, which leaves room for the " (1)" and
// ".part" that FreeName adds.
constexpr size_t kMaxName = 240;
constexpr size_t kMaxExt = 16;

// Whatever holds the name counts, a dangling link included.
bool present(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(p, ec));
}

}  // namespace

std::string Lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    Rune r = decode(text, i);
    if (r.cp == kInvalid) {
      out.append(text.substr(i, r.len));
    } else {
      encode(utf8proc_tolower(r.cp), out);
    }
    i += r.len;
  }
  return out;
}

bool IsReservedName(std::string_view upper) {
  static constexpr std::array<std::string_view, 6> plain = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
  for (std::string_view n : plain) {
    if (upper == n) return true;
  }
  if (upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT"))) {
    return upper[3] >= '1' && upper[3] <= '9';
  }
  return false;
}

std::string Display(std::string_view text, size_t max) {
  std::string out;
  size_t taken = 0;
  for (size_t i = 0; i < text.size();) {
    Rune r = decode(text, i);
    i += r.len;
    if (dropped(r.cp)) continue;
    // Tested when a further visible character turns up, so with max 3 "abc" stays whole and "abcd"
    // becomes "abc…".
    if (taken == max) {
      out += "\u2026";
      break;
    }
    encode(r.cp, out);
    ++taken;
  }
  return out;
}

std::string SafeFileName(std::string_view name) {
  std::string slashed(name);
  for (char& c : slashed) {
    if (c == '\\') c = '/';
  }
  std::string_view base = slashed;
  if (size_t k = base.rfind('/'); k != std::string_view::npos) base = base.substr(k + 1);

  std::string clean;
  for (size_t i = 0; i < base.size();) {
    Rune r = decode(base, i);
    i += r.len;
    // Dropped before trimming, or an invisible character in front could shield a leading dot.
    if (dropped(r.cp)) continue;
    if (replaced(r.cp)) {
      clean += '_';
    } else {
      encode(r.cp, clean);
    }
  }

  // Taking off dots can bare more white space, hence the second trimSpace: " ..a. " becomes
  // "..a.", "a.", then "a", and ".." ends up empty.
  std::string_view s = trimSpace(clean);
  s = trimLeft(s, ".");
  s = trimRight(s, ". ");
  s = trimSpace(s);
  std::string out(s);

  if (out.size() > kMaxName) {
    std::string ext;
    std::string_view stem = out;
    size_t dot = out.rfind('.');
    // A tail longer than 16 bytes, dot included, is taken as part of the stem and not kept.
    if (dot != std::string::npos && dot > 0 && out.size() - dot <= kMaxExt) {
      ext = out.substr(dot);
      stem = std::string_view(out).substr(0, dot);
    }
    // A 300-byte name ending in ".txt" has a stem of 296 bytes, cut to 240 - 4 = 236.
    size_t cut = std::min(stem.size(), kMaxName - ext.size());
    // Never split a UTF-8 character.
    while (cut > 0 && cut < stem.size() && (static_cast<uint8_t>(stem[cut]) & 0xC0) == 0x80) --cut;
    std::string_view kept = trimRight(stem.substr(0, cut), ". ");
    out = std::string(kept) + ext;
  }
  if (out.empty()) return "download";

  // Windows reserves a device name with an extension too: "con.txt" is tested as "CON" and becomes
  // "_con.txt".
  std::string_view first = out;
  if (size_t dot = first.find('.'); dot != std::string_view::npos) first = first.substr(0, dot);
  if (IsReservedName(upperASCIIAndMore(trimSpace(first)))) out = "_" + out;
  return out;
}

std::string FreeName(const std::filesystem::path& dir, std::string_view name, std::set<std::string>& taken) {
  std::string_view stem = name;
  std::string_view ext;
  // A leading dot starts no extension: ".profile" becomes ".profile (1)", while "a.tar.gz" becomes
  // "a.tar (1).gz".
  if (size_t dot = name.rfind('.'); dot != std::string_view::npos && dot > 0) {
    stem = name.substr(0, dot);
    ext = name.substr(dot);
  }
  for (long n = 0;; ++n) {
    std::string cand =
        n == 0 ? std::string(name) : std::string(stem) + " (" + std::to_string(n) + ")" + std::string(ext);
    // Compared in lower case because "A.txt" and "a.txt" are one file on a case-insensitive file
    // system.
    std::string lower = Lower(cand);
    if (taken.contains(lower)) continue;
    if (!dir.empty()) {
      // Lookups do not follow links, and an error counts as free.
      if (present(dir / cand) || present(dir / (cand + ".part"))) continue;
    }
    // Nothing is created on disk; this entry is what keeps the next call with the same set from
    // giving the name out again.
    taken.insert(lower);
    return cand;
  }
}

}  // namespace qf::sanitize
