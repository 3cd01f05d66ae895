// The archive must open in common zip tools.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "zip_fixtures.h"

namespace qf::zipstream {
namespace {

namespace fs = std::filesystem;
using wire::FileEntry;
using namespace qf::zipstream::ziptest;

// Holds the raw pclose result, not a decoded exit code. It stays -1 when the pipe cannot be
// opened, so a check for 0 fails for a command that never ran as well as for one that failed.
struct RunResult {
  int status = -1;
  std::string output;
};

// Runs cmd through the shell and gathers stdout and stderr into one string, which lets a failed
// check print the tool's own message. Output is read to the end before pclose waits for the child;
// waiting first could hang on a full pipe. Paths go in unquoted, so they must hold no spaces or
// shell characters.
RunResult run(const std::string& cmd) {
  RunResult r;
  FILE* p = ::popen(("LC_ALL=C.UTF-8 " + cmd + " 2>&1").c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
  r.status = ::pclose(p);
  return r;
}

Bytes readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

class ZipTools : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep test processes running in parallel out of each
    // other's files.
    dir = fs::temp_directory_path() /
          ("qf_ziptools_" + std::to_string(::getpid()) + "_" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an earlier process with the same id may have left, since expectTree counts stray
    // files.
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }

  fs::path write(const std::vector<FileEntry>& list) {
    Bytes a = archiveOf(list);
    fs::path p = dir / "archive.zip";
    // The temporary stream is flushed and closed at the end of this statement, before a tool opens
    // the path.
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(a.data()), long(a.size()));
    return p;
  }

  // Checks the extracted files. Info-ZIP unzip 6.0 reads names of entries made on "MS-DOS"
  // (version-made-by high byte 0, as this format has it) as code page 437 despite the UTF-8
  // flag, so for it only ASCII names are compared and the rest is matched by content.
  void expectTree(const fs::path& root, const std::vector<FileEntry>& list, bool asciiNamesOnly = false) {
    std::vector<Bytes> got, want;
    // Lists one level only, so the names in a list must not contain directories.
    for (const auto& e : fs::directory_iterator(root)) got.push_back(readFile(e.path()));
    for (size_t k = 0; k < list.size(); ++k) {
      // Seed k + 1 is the one genSources uses, so the expected bytes are regenerated without
      // looking at the archive. They are added before the ASCII skip below, which keeps files with
      // other names in the content comparison.
      want.push_back(patternBytes(k + 1, size_t(list[k].size)));
      bool ascii = std::all_of(list[k].name.begin(), list[k].name.end(), [](char c) { return uint8_t(c) < 0x80; });
      if (asciiNamesOnly && !ascii) continue;
      fs::path p = root / fs::u8path(list[k].name);
      ASSERT_TRUE(fs::exists(p)) << list[k].name;
      EXPECT_EQ(readFile(p), want.back()) << list[k].name;
    }
    // Directory order is unspecified, so both sides are sorted. Comparing whole lists also catches
    // missing and extra files: two empty entries need two empty files on disk.
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
  }

  // Runs every tool over the archive of list.
  void checkAll(const std::vector<FileEntry>& list) {
    fs::path zip = write(list);
    auto t = run("unzip -t " + zip.string());
    EXPECT_EQ(t.status, 0) << t.output;
    EXPECT_NE(t.output.find("No errors detected"), std::string::npos) << t.output;

    auto u = run("unzip -q " + zip.string() + " -d " + (dir / "unzip").string());
    EXPECT_EQ(u.status, 0) << u.output;
    expectTree(dir / "unzip", list, true);

    // Unlike unzip -d, bsdtar -C needs a directory that already exists.
    fs::create_directories(dir / "bsdtar");
    auto b = run("bsdtar -xf " + zip.string() + " -C " + (dir / "bsdtar").string());
    EXPECT_EQ(b.status, 0) << b.output;
    expectTree(dir / "bsdtar", list);

    // testzip checks every CRC; names and dates come from the central directory.
    std::string py =
        "import sys, zipfile\n"
        "z = zipfile.ZipFile(sys.argv[1])\n"
        "assert z.testzip() is None, 'testzip'\n"
        "for i in z.infolist():\n"
        "    assert i.date_time == (1980, 1, 1, 0, 0, 0), i.date_time\n"
        "    assert i.flag_bits & 0x800, 'utf-8 flag'\n"
        "z.extractall(sys.argv[2])\n"
        "print('\\n'.join(z.namelist()))\n";
    fs::path script = dir / "check.py";
    std::ofstream(script) << py;
    auto p = run("python3 " + script.string() + " " + zip.string() + " " + (dir / "python").string());
    ASSERT_EQ(p.status, 0) << p.output;
    std::string names;
    for (const auto& f : list) names += f.name + "\n";
    // Compares names in list order, so a reordered central directory fails too. Stderr is merged
    // in, so a Python warning would also break the match.
    EXPECT_EQ(p.output, names);
    expectTree(dir / "python", list);
  }

  fs::path dir;
};

// The sizes cover empty files and both sides of the 16-bit limit, 65535 and 65536. The quotes in a
// name never reach the shell, because the commands contain only paths under dir.
TEST_F(ZipTools, MixedNamesAndSizes) {
  checkAll({{"plain.txt", 1234},
            {"empty", 0},
            {"größe ä.bin", 65535},
            {"日本語の名前.dat", 65536},
            {"emoji 😀 \"quoted\".txt", 200000},
            {"another empty", 0}});
}

TEST_F(ZipTools, DatesRead1980) {
  fs::path zip = write({{"a", 1}, {"b", 2}});
  auto l = run("unzip -l " + zip.string());
  EXPECT_EQ(l.status, 0) << l.output;
  EXPECT_NE(l.output.find("1980-01-01 00:00"), std::string::npos) << l.output;
}

TEST_F(ZipTools, AThousandFiles) {
  std::vector<FileEntry> list;
  // 37 shares no factor with 3000, so all 1000 sizes differ: k = 81 gives 2997 and k = 82 wraps to
  // 34. A mix-up of two entries therefore shows.
  for (int k = 0; k < 1000; ++k) list.push_back({"file " + std::to_string(k) + ".bin", int64_t((k * 37) % 3000)});
  checkAll(list);
}

// 65535 entries switch to zip64 while the archive stays small: the zip64 end records must
// carry the entry count that the classic record cannot.
TEST_F(ZipTools, EntryCountSwitchesToZip64) {
  std::vector<FileEntry> list;
  // Sizes cycle through 0, 1 and 2, which adds up to just 65535 content bytes.
  for (int k = 0; k < 65535; ++k) list.push_back({"f" + std::to_string(k), k % 3});
  ASSERT_TRUE(Zip64(list));
  fs::path zip = write(list);
  auto t = run("unzip -tq " + zip.string());
  EXPECT_EQ(t.status, 0) << t.output;
  EXPECT_NE(t.output.find("No errors detected"), std::string::npos) << t.output;
  auto p = run("python3 -c \"import sys, zipfile; z = zipfile.ZipFile(sys.argv[1]); "
               "assert z.testzip() is None; print(len(z.infolist()))\" " + zip.string());
  EXPECT_EQ(p.status, 0) << p.output;
  EXPECT_EQ(p.output, "65535\n");
}

}  // namespace
}  // namespace qf::zipstream
