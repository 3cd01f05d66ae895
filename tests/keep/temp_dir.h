/*
 * Gives each test its own new folder and deletes it with everything in it when the object goes out
 * of scope.
 */
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace qf::keep::testing {

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    // mkdtemp writes the final name into this string, so it must be modifiable.
    std::string tmpl = (std::filesystem::temp_directory_path() / "qf-keep-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  std::filesystem::path write(const std::string& name, const std::string& data) const {
    std::ofstream(path / name, std::ios::binary) << data;
    return path / name;
  }
  std::filesystem::path sized(const std::string& name, int64_t size) const {
    std::filesystem::path p = path / name;
    { std::ofstream(p, std::ios::binary); }
    // Growing the empty file fills it with zeros.
    std::filesystem::resize_file(p, uint64_t(size));
    return p;
  }
};

}  // namespace qf::keep::testing
