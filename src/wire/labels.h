// Fixed ASCII labels mixed into every derivation, MAC and AEAD of the protocol. Both peers must
// use these exact bytes; lengths are part of the protocol, and no two labels may be equal.
#pragma once

#include <array>
#include <string_view>

namespace qf::wire::labels {

// Holds the texts that keep one derivation or MAC apart from another, and checks them while
// compiling. The size asserts pin each length, and kAll feeds the two functions that test the
// labels as a set.
inline constexpr std::string_view kPasswordSalt = "quillfen/pw/v1";           // 14
inline constexpr std::string_view kShareSalt = "qf/share/v1";                // 11
inline constexpr std::string_view kAuthInfo = "quillfen/auth/v1";            // 16
inline constexpr std::string_view kRootInfo = "quillfen/root/v1";            // 16
inline constexpr std::string_view kSessionSalt = "quillfen/session/v1";      // 19
inline constexpr std::string_view kSessionSigInfo = "quillfen/sig/k/v1";     // 17
inline constexpr std::string_view kSessionFileInfo = "quillfen/file/k/v1";   // 18
inline constexpr std::string_view kSessionCodeInfo = "quillfen/sas/k/v1";    // 17
inline constexpr std::string_view kMatchingCode = "quillfen/sas/v1";         // 15
inline constexpr std::string_view kProof = "quillfen/proof/v1";              // 17
inline constexpr std::string_view kEnvelope = "quillfen/env/v1";             // 15
inline constexpr std::string_view kChunk = "quillfen/chunk/v1";              // 17
inline constexpr std::string_view kPunch = "quillfen/punch/v1";              // 17, the hole-punching key

// Sizes leave out the terminating zero: "quillfen" is 8, "/pw" 3 and "/v1" 3, together 14. An edit
// that keeps the length passes here, yet still changes the derived bytes.
static_assert(kPasswordSalt.size() == 14);
static_assert(kShareSalt.size() == 11);
static_assert(kAuthInfo.size() == 16);
static_assert(kRootInfo.size() == 16);
static_assert(kSessionSalt.size() == 19);
static_assert(kSessionSigInfo.size() == 17);
static_assert(kSessionFileInfo.size() == 18);
static_assert(kSessionCodeInfo.size() == 17);
static_assert(kMatchingCode.size() == 15);
static_assert(kProof.size() == 17);
static_assert(kEnvelope.size() == 15);
static_assert(kChunk.size() == 17);
static_assert(kPunch.size() == 17);

// A new label must be named here, with the count raised, or the checks below do not see it.
inline constexpr std::array<std::string_view, 13> kAll = {
    kPasswordSalt, kShareSalt, kAuthInfo, kRootInfo, kSessionSalt, kSessionSigInfo, kSessionFileInfo,
    kSessionCodeInfo, kMatchingCode, kProof, kEnvelope, kChunk, kPunch};

// Compares each pair once, since j starts after i: 78 pairs for 13 labels.
consteval bool allDistinct() {
  for (size_t i = 0; i < kAll.size(); ++i)
    for (size_t j = i + 1; j < kAll.size(); ++j)
      if (kAll[i] == kAll[j]) return false;
  return true;
}
static_assert(allDistinct(), "labels must differ from each other");

// Bytes from 0x80 up fail whether char is signed (negative, below 0x20) or unsigned (above 0x7e).
consteval bool allPrintableASCII() {
  for (std::string_view l : kAll)
    for (char c : l)
      if (c < 0x20 || c > 0x7e) return false;
  return true;
}
static_assert(allPrintableASCII());

}  // namespace qf::wire::labels
