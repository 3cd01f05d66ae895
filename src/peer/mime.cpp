/*
 * Finds a media type by looking a name's extension up in one table, built from two system files on
 * the first lookup and kept for the life of the process. Keys are lower-case extensions with their
 * dot, and the first entry for a key stays. A name without an extension, or with one the table
 * lacks, gets "application/octet-stream".
 */
#include "peer/mime.h"

#include <cctype>
#include <fstream>
#include <sstream>
#include <unordered_map>

#include "net/text.h"

namespace qf::peer {

namespace {

using table = std::unordered_map<std::string, std::string>;

// Debian's /etc/mime.types: "type ext ext ...", "#" comments. The first mention wins.
void readMimeTypes(const char* path, table& t) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (auto hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    std::istringstream words(line);
    std::string type, ext;
    if (!(words >> type)) continue;
    while (words >> ext) t.emplace("." + net::LowerASCII(ext), type);
  }
}

// The shared MIME database's glob list: "type:*.ext" lines; used for what mime.types lacks.
void readGlobs(const char* path, table& t) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string type = line.substr(0, colon);
    std::string glob = line.substr(colon + 1);
    // Only a plain suffix fits a lookup by extension: "README*" and "*.[ch]" are skipped, while
    // "*.PNG" is stored as ".png".
    if (!glob.starts_with("*.") || glob.find_first_of("*?[", 2) != std::string::npos) continue;
    t.emplace(net::LowerASCII(glob.substr(1)), type);
  }
}

const table& mimeTable() {
  static const table t = [] {
    table t;
    // The order sets the precedence, as emplace never overwrites; a file that cannot be opened
    // just adds nothing.
    readMimeTypes("/etc/mime.types", t);
    readGlobs("/usr/share/mime/globs", t);
    return t;
  }();
  return t;
}

}  // namespace

std::string extensionOf(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return "";
  // In "v1.2/notes" the last dot belongs to a directory, so there is no extension; "a.tar.gz"
  // gives ".gz".
  if (name.find_first_of("/\\", dot) != std::string_view::npos) return "";
  return std::string(name.substr(dot));
}

std::string MimeFromName(std::string_view name) {
  std::string ext = extensionOf(name);
  if (ext.empty()) return "application/octet-stream";
  const table& t = mimeTable();
  auto it = t.find(ext);
  if (it == t.end()) it = t.find(net::LowerASCII(ext));
  if (it == t.end()) return "application/octet-stream";
  return cleanMime(it->second);
}

std::string cleanMime(std::string_view type) {
  // "text/plain; charset=utf-8" becomes "text/plain"; an entry with nothing before the ";" falls
  // back to the default below.
  if (auto semi = type.find(';'); semi != std::string_view::npos) type = type.substr(0, semi);
  std::string out(net::TrimSpace(type));
  return out.empty() ? "application/octet-stream" : out;
}

}  // namespace qf::peer
