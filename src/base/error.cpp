#include "base/error.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace qf {

namespace {
std::string vformat(const char* fmt, va_list ap) {
  // The first pass only measures, and it uses up its argument list, so it works on a copy and
  // leaves ap for the second pass.
  va_list copy;
  va_copy(copy, ap);
  int n = std::vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  if (n < 0) Fatal("bad format string");
  std::string out(static_cast<size_t>(n), '\0');
  std::vsnprintf(out.data(), out.size() + 1, fmt, ap);
  return out;
}
}  // namespace

std::string Format(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = vformat(fmt, ap);
  va_end(ap);
  return s;
}

std::unexpected<Error> Failf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = vformat(fmt, ap);
  va_end(ap);
  return std::unexpected(Error(std::move(s)));
}

void Fatal(std::string_view message) {
  // The precision bounds the read, because a string_view need not end in a zero byte.
  std::fprintf(stderr, "quillfen: fatal: %.*s\n", static_cast<int>(message.size()), message.data());
  std::abort();
}

}  // namespace qf
