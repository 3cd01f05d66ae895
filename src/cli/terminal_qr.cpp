#include "cli/terminal_qr.h"

#include <qrencode.h>

#include <memory>

namespace qf::cli {

Result<std::vector<std::vector<bool>>> QRMatrix(const std::string& text, int quiet) {
  std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
      QRcode_encodeString8bit(text.c_str(), 0, QR_ECLEVEL_M), &QRcode_free);
  if (!code) return Fail("could not make a QR code for this link");
  int n = code->width;
  int size = n + 2 * quiet;
  std::vector<std::vector<bool>> m(size_t(size), std::vector<bool>(size_t(size), false));
  for (int y = 0; y < n; ++y) {
    for (int x = 0; x < n; ++x) m[size_t(y + quiet)][size_t(x + quiet)] = (code->data[y * n + x] & 1) != 0;
  }
  return m;
}

Result<std::string> TerminalQR(const std::string& text) {
  auto m = QRMatrix(text, 2);
  if (!m) return std::unexpected(m.error());
  const auto& g = *m;
  size_t size = g.size();
  // Light modules are drawn as blocks: terminals show text light on dark far more often, and
  // a scanner needs dark modules on a light field.
  std::string out;
  for (size_t y = 0; y < size; y += 2) {
    for (size_t x = 0; x < size; ++x) {
      bool top = !g[y][x];
      bool bottom = y + 1 < size ? !g[y + 1][x] : false;
      if (top && bottom) out += "\u2588";
      else if (top) out += "\u2580";
      else if (bottom) out += "\u2584";
      else out += " ";
    }
    out += "\n";
  }
  return out;
}

}  // namespace qf::cli
