/*
 * Prepares the file list of a share: canonicalName reduces a raw name to one path segment,
 * CanonicalNames makes a set of them unique, and PadFiles splits the entries into JSON messages of
 * fixed sizes. PadFiles validates the list before writing, which matters because the JSON writer
 * escapes nothing but quotes. The length constants and entryLength mirror the text that filesJSON
 * and appendEntry produce, so they must change together.
 */
#include "wire/files.h"

#include <charconv>
#include <unordered_set>

#include "wire/utf8.h"

namespace qf::wire {

namespace {

bool invisible(int32_t cp) {
  // A negative cp, which stands for invalid UTF-8 here, is below 0x20 and so counts as invisible.
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x061C || cp == 0x200E || cp == 0x200F ||
         (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069) || cp == 0xFEFF;
}

// Folds ASCII letters only, so names that differ in the case of an accented letter remain
// distinct.
std::string foldKey(std::string_view name) {
  std::string k(name);
  for (char& c : k)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return k;
}

// Position of the last '.' that is not the first byte, or npos.
size_t extensionDot(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::string_view::npos;
  return dot;
}

void trimSpaces(std::string& s) {
  size_t b = s.find_first_not_of(' ');
  if (b == std::string::npos) {
    s.clear();
    return;
  }
  s.erase(0, b);
  s.erase(s.find_last_not_of(' ') + 1);
}

void appendNumber(std::string& out, int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void appendEntry(std::string& out, const FileEntry& e) {
  out += "{\"name\":\"";
  for (char c : e.name) {
    // A backslash needs no escape because ValidEntryName refuses names that contain one.
    if (c == '"') out += '\\';
    out += c;
  }
  out += "\",\"size\":";
  appendNumber(out, e.size);
  out += '}';
}

size_t entryLength(const FileEntry& e) {
  size_t quotes = 0;
  for (char c : e.name) quotes += c == '"';
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, e.size);
  // {"name":"  ","size":  }
  return 9 + e.name.size() + quotes + 9 + size_t(r.ptr - buf) + 1;
}

constexpr size_t kFilesOpening = 21;  // {"t":"files","list":[
constexpr size_t kMoreKey = 12;       // ,"more":true
constexpr size_t kPadKey = 9;         // ,"pad":""

bool mimeToken(std::string_view s) {
  if (s.empty() || s.size() > 63) return false;
  auto alnum = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!alnum(s[0])) return false;
  for (char c : s.substr(1)) {
    if (!alnum(c) && std::string_view("!#$^_.+-").find(c) == std::string_view::npos) return false;
  }
  return true;
}

}  // namespace

std::string canonicalName(std::string_view name) {
  std::string clean;
  clean.reserve(name.size());
  for (size_t i = 0; i < name.size();) {
    utf8::Rune r = utf8::DecodeRune(name, i);
    // Backslashes become slashes first so that one search below finds the last folder of either
    // style: "C:\docs\a.txt" ends as "a.txt".
    if (r.cp == '\\') {
      clean += '/';
    } else if (r.cp >= 0) {
      clean.append(name.substr(i, r.len));
    }
    i += r.len;
  }
  if (size_t slash = clean.rfind('/'); slash != std::string::npos) clean.erase(0, slash + 1);

  std::string out;
  out.reserve(clean.size());
  for (size_t i = 0; i < clean.size();) {
    utf8::Rune r = utf8::DecodeRune(clean, i);
    if (!invisible(r.cp)) out.append(clean, i, r.len);
    i += r.len;
  }
  trimSpaces(out);
  // Also reached by a path that ends in a separator, since nothing follows its last slash.
  if (out.empty() || out == "." || out == "..") return "file";
  if (out.size() <= kMaxCanonicalName) return out;

  std::string ext;
  std::string stem = out;
  if (size_t dot = extensionDot(out); dot != std::string::npos && out.size() - dot <= kMaxKeptExtension) {
    ext = out.substr(dot);
    stem = out.substr(0, dot);
  }
  // The extension's bytes are set aside first: with ".txt" the stem may keep up to 236.
  stem.resize(utf8::CutPoint(stem, kMaxCanonicalName - ext.size()));
  stem.erase(stem.find_last_not_of(' ') + 1);
  return stem + ext;
}

std::vector<std::string> CanonicalNames(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  out.reserve(names.size());
  std::unordered_set<std::string> taken;
  for (const std::string& raw : names) {
    std::string name = canonicalName(raw);
    if (taken.contains(foldKey(name))) {
      size_t dot = extensionDot(name);
      std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
      std::string ext = dot == std::string::npos ? std::string() : name.substr(dot);
      for (int n = 1;; ++n) {
        // Numbers follow the name as it stands: "a.txt", "A.txt", "a (1).txt" become "a.txt", "A
        // (1).txt", "a (1) (1).txt". The suffix comes after the 240-byte cut, but 1000 names need
        // at most " (999)", 6 bytes, which stays within the 255 of kMaxEntryName.
        std::string candidate = stem + " (" + std::to_string(n) + ")" + ext;
        if (!taken.contains(foldKey(candidate))) {
          name = std::move(candidate);
          break;
        }
      }
    }
    taken.insert(foldKey(name));
    out.push_back(std::move(name));
  }
  return out;
}

bool ValidEntryName(std::string_view name) {
  if (name.empty() || name.size() > kMaxEntryName || name == "." || name == "..") return false;
  if (name.front() == ' ' || name.back() == ' ') return false;
  for (size_t i = 0; i < name.size();) {
    utf8::Rune r = utf8::DecodeRune(name, i);
    if (r.cp < 0 || r.cp == '/' || r.cp == '\\' || invisible(r.cp)) return false;
    i += r.len;
  }
  return true;
}

Status ValidateFileList(const std::vector<FileEntry>& entries) {
  if (entries.size() < kMinFiles || entries.size() > kMaxFiles) {
    return Failf("a file list has %zu entries", entries.size());
  }
  std::unordered_set<std::string> keys;
  for (size_t i = 0; i < entries.size(); ++i) {
    const FileEntry& e = entries[i];
    if (!ValidEntryName(e.name)) return Failf("file %zu has an invalid name", i);
    if (e.size < 0 || e.size > kMaxFileSize) return Failf("file %zu has an invalid size", i);
    // Compares folded names, so "A.txt" after "a.txt" is a repeat, as it is in CanonicalNames.
    if (!keys.insert(foldKey(e.name)).second) return Failf("file %zu repeats a name", i);
  }
  return {};
}

std::string filesJSON(const std::vector<FileEntry>& entries, bool more, size_t pad) {
  std::string out;
  out.reserve(kFilesOpening + entries.size() * 48 + kMoreKey + kPadKey + pad + 2);
  out += "{\"t\":\"files\",\"list\":[";
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i) out += ',';
    appendEntry(out, entries[i]);
  }
  out += ']';
  if (more) out += ",\"more\":true";
  out += ",\"pad\":\"";
  // Each pad character adds exactly one byte, since a space needs no escape; PadFiles relies on
  // this to reach its target size.
  out.append(pad, ' ');
  out += "\"}";
  return out;
}

Result<std::vector<std::string>> PadFiles(const std::vector<FileEntry>& entries) {
  if (auto st = ValidateFileList(entries); !st) return std::unexpected(st.error());
  // Taking the last element as the largest, and the first fit further down, both need
  // kFilesMessageSizes in ascending order.
  constexpr size_t kLargest = kFilesMessageSizes[std::size(kFilesMessageSizes) - 1];
  // Length of a message without entries: opening, "]", pad key and "}".
  constexpr size_t kFrame = kFilesOpening + 1 + kPadKey + 1;
  std::vector<std::string> out;
  size_t next = 0;
  while (next < entries.size()) {
    size_t end = next;
    size_t body = 0;  // entries and the commas between them
    while (end < entries.size()) {
      size_t add = entryLength(entries[end]) + (end > next ? 1 : 0);
      // The first entry of a part is taken without this test, so the outer loop always moves on.
      // Room for the "more" key is counted even if this part turns out to be the last, because
      // that is not known yet.
      if (end > next && kFrame + kMoreKey + body + add > kLargest) break;
      body += add;
      ++end;
    }
    std::vector<FileEntry> part(entries.begin() + ptrdiff_t(next), entries.begin() + ptrdiff_t(end));
    bool more = end < entries.size();
    // Measured with no padding, so the difference to the chosen size is the pad length: 1100 bytes
    // go into 4096 with 2996 spaces.
    size_t measured = filesJSON(part, more, 0).size();
    size_t chosen = 0;
    for (size_t size : kFilesMessageSizes) {
      if (size >= measured) {
        chosen = size;
        break;
      }
    }
    if (chosen == 0) return Fail("a file entry does not fit in a files message");
    std::string msg = filesJSON(part, more, chosen - measured);
    if (msg.size() != chosen) return Failf("files padding produced %zu bytes", msg.size());
    out.push_back(std::move(msg));
    next = end;
  }
  return out;
}

std::string NormalizeMime(std::string_view mime) {
  if (mime.size() < 128) {
    size_t slash = mime.find('/');
    // The part after the first slash must be a token as well, so parameters or a second slash lead
    // to the fallback: "text/html; charset=utf-8" becomes "application/octet-stream". An accepted
    // type keeps its letter case.
    if (slash != std::string_view::npos && mimeToken(mime.substr(0, slash)) && mimeToken(mime.substr(slash + 1))) {
      return std::string(mime);
    }
  }
  return "application/octet-stream";
}

}  // namespace qf::wire
