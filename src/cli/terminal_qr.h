// QR codes drawn in a terminal with half-block characters (two module rows per text line).
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace qf::cli {

// The QR modules of text (medium error correction), true for dark; with a quiet zone of `quiet`.
Result<std::vector<std::vector<bool>>> QRMatrix(const std::string& text, int quiet = 2);
// Dark modules as the terminal's foreground colour on a light background is not assumed: the
// code is drawn light-on-dark-safe by inverting, so it scans on dark and light terminals.
Result<std::string> TerminalQR(const std::string& text);

}  // namespace qf::cli
