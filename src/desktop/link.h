// Finding a share link in whatever text a user pasted.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "wire/keys.h"

namespace qf::desktop {

extern const Error ErrNoKey;    // "no_key": a link was there but without its key
extern const Error ErrNotLink;  // "not_link": no share link at all

struct FoundLink {
  std::string link;  // canonical "https://" form
  std::string host;  // with its port, if any
  wire::Share share;
};

// The first of at most 8 candidates ("https://" or "quillfen://" after a word boundary, up to
// white space, quotes or angle brackets, less trailing punctuation) that parses as a share link.
Result<FoundLink> FindLink(std::string_view text);

// "" when FindLink succeeds, else its error text.
std::string CheckLink(std::string_view text);

}  // namespace qf::desktop
