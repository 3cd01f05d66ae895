// What a host sends and a receiver writes: byte streams the sessions read and fill.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "base/bytes.h"
#include "base/error.h"
#include "zipstream/stream.h"

namespace qf::peer {

// A readable, closable content; seeking is optional.
class Content : public zipstream::Reader {
 public:
  virtual bool CanSeek() const { return false; }
  virtual Status Seek(int64_t /*pos*/) { return Fail("content cannot seek"); }
};
using OpenFunc = std::function<Result<std::unique_ptr<Content>>()>;

// A file on disk, opened for every transfer.
OpenFunc OpenPath(std::filesystem::path path);
// Content over an open file descriptor, which it owns from then on.
std::unique_ptr<Content> FileContent(int fd);

// A writable, closable output (Accept's answer).
class Output {
 public:
  virtual ~Output() = default;
  virtual Status Write(ByteView data) = 0;
  virtual Status Close() = 0;
};

}  // namespace qf::peer
