#include "base/files.h"

namespace qf {

std::filesystem::path PathFromUTF8(std::string_view text) {
  return std::filesystem::path(std::u8string(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}

std::string PathText(const std::filesystem::path& p) {
  std::u8string s = p.u8string();
  return std::string(reinterpret_cast<const char*>(s.data()), s.size());
}

Result<Bytes> ReadFile(const std::filesystem::path& path) {
  auto f = InputFile::Open(path);
  if (!f) return std::unexpected(f.error());
  Bytes out;
  uint8_t buf[65536];
  for (;;) {
    auto n = f->Read(buf);
    if (!n) return Fail(Error::Context("read " + PathText(path), n.error()));
    if (*n == 0) break;
    out.insert(out.end(), buf, buf + *n);
  }
  return out;
}

InputFile& InputFile::operator=(InputFile&& o) noexcept {
  if (this != &o) {
    (void)Close();
    h_ = o.h_;
    o.h_ = kClosed;
  }
  return *this;
}

InputFile::~InputFile() { (void)Close(); }

OutputFile& OutputFile::operator=(OutputFile&& o) noexcept {
  if (this != &o) {
    (void)Close();
    h_ = o.h_;
    o.h_ = kClosed;
  }
  return *this;
}

OutputFile::~OutputFile() { (void)Close(); }

}  // namespace qf
