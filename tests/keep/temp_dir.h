#pragma once

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

namespace qf::keep::testing {

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    std::random_device rd;
    std::string chars = "abcdefghijklmnopqrstuvwxyz0123456789";
    // A fresh name each try: create_directory says whether it was already there.
    for (;;) {
      std::string name = "qf-keep-";
      for (int i = 0; i < 12; ++i) name += chars[rd() % chars.size()];
      path = std::filesystem::temp_directory_path() / name;
      if (std::filesystem::create_directory(path)) break;
    }
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::filesystem::path write(const std::string& name, const std::string& data) const {
    std::ofstream(path / name, std::ios::binary) << data;
    return path / name;
  }
  std::filesystem::path sized(const std::string& name, int64_t size) const {
    std::filesystem::path p = path / name;
    { std::ofstream(p, std::ios::binary); }
    std::filesystem::resize_file(p, uint64_t(size));
    return p;
  }
};

}  // namespace qf::keep::testing
