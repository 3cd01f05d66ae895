// Text forms of byte strings.
#pragma once

#include "base/bytes.h"
#include "base/error.h"

namespace qf {

// base64url without padding (RFC 4648 section 5).
std::string Base64URLEncode(ByteView data);
// Strict: only the URL-safe alphabet, no padding, no white space; a length of 1 mod 4 fails.
Result<Bytes> Base64URLDecode(std::string_view text);

std::string HexEncode(ByteView data);  // lower case
Result<Bytes> HexDecode(std::string_view text);

}  // namespace qf
