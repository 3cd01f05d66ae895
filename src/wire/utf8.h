// Small UTF-8 helpers shared by the wire module (not part of its public interface).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qf::wire::utf8 {

struct Rune {
  int32_t cp;  // -1 when the bytes at the position are not valid UTF-8
  size_t len;  // bytes consumed; 1 for an invalid byte
};

// Strict decoding: no overlong forms, no surrogates, nothing above U+10FFFF.
inline Rune DecodeRune(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  uint8_t c0 = b(i);
  if (c0 < 0x80) return {c0, 1};
  size_t rest = s.size() - i;
  auto cont = [&](size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    if (rest >= 2 && cont(i + 1)) return {int32_t(((c0 & 0x1F) << 6) | (b(i + 1) & 0x3F)), 2};
    return {-1, 1};
  }
  if (c0 >= 0xE0 && c0 <= 0xEF) {
    if (rest < 3 || !cont(i + 1) || !cont(i + 2)) return {-1, 1};
    int32_t cp = ((c0 & 0x0F) << 12) | ((b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F);
    if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF)) return {-1, 1};
    return {cp, 3};
  }
  if (c0 >= 0xF0 && c0 <= 0xF4) {
    if (rest < 4 || !cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return {-1, 1};
    int32_t cp = ((c0 & 0x07) << 18) | ((b(i + 1) & 0x3F) << 12) | ((b(i + 2) & 0x3F) << 6) | (b(i + 3) & 0x3F);
    if (cp < 0x10000 || cp > 0x10FFFF) return {-1, 1};
    return {cp, 4};
  }
  return {-1, 1};
}

inline bool Valid(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    Rune r = DecodeRune(s, i);
    if (r.cp < 0) return false;
    i += r.len;
  }
  return true;
}

inline bool IsContinuation(char c) { return (static_cast<uint8_t>(c) & 0xC0) == 0x80; }

// Largest length <= max that does not split a UTF-8 sequence.
inline size_t CutPoint(std::string_view s, size_t max) {
  if (s.size() <= max) return s.size();
  size_t n = max;
  while (n > 0 && IsContinuation(s[n])) --n;
  return n;
}

// Removes the last code point (treating a stray continuation run as part of it).
inline void PopRune(std::string& s) {
  if (s.empty()) return;
  size_t n = s.size() - 1;
  while (n > 0 && IsContinuation(s[n])) --n;
  s.resize(n);
}

inline size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (char c : s) n += IsContinuation(c) ? 0 : 1;
  return n;
}

}  // namespace qf::wire::utf8
