// What only POSIX gives a test: file modes, a full device, and a process killed outright.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <thread>

#include "base/files.h"
#include "keep/kept.h"
#include "keep/pattern.h"
#include "keep/record.h"
#include "keep/temp_dir.h"
#include "keep/writer.h"

extern char** environ;

namespace qf::keep {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

std::string readAll(const fs::path& p) {
  auto b = ReadFile(p);
  return b ? ToString(*b) : std::string("<unreadable>");
}

TEST(Record, SaveIsOwnerOnly) {
  TempDir d;
  std::filesystem::path file = d.path / "00112233445566778899aabbccddeeff.json";
  Record r = New("AAECAwQFBgcICQoLDA0ODw", "a.txt", 1000000, "EBESExQVFhcYGRobHB0eHw",
                 std::chrono::system_clock::now());
  d.write("00112233445566778899aabbccddeeff.json", "old contents");
  ASSERT_TRUE(r.Save(file));
  struct stat st;
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(Writer, FullDiskIsASaveError) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  Writer w(PartFile(fd), 0, nullptr);
  auto r = w.Write(AsBytes("data"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsSaveError(r.error()));
  auto inner = r.error().Unwrap();
  ASSERT_TRUE(inner);
  EXPECT_EQ(r.error().Text(), "save: " + inner->Text());
}

// A writer process is killed at different moments; its record never claims more than the
// part holds, and what it claims is the data that was written.
TEST(Writer, KilledWriterNeverOverclaims) {
  const std::string share = "AAECAwQFBgcICQoLDA0ODw";
  const std::string fid = "EBESExQVFhcYGRobHB0eHw";
  // Some kills land at start-up, the others after the first record save (waited for, so a
  // slow machine still tests mid-write kills).
  struct Moment {
    bool afterFirstSave;
    int delay;
  };
  const Moment moments[] = {{false, 5}, {false, 40}, {true, 0}, {true, 30}, {true, 150}};
  int64_t most = 0;
  for (auto [afterFirstSave, delay] : moments) {
    TempDir d;
    fs::path part = d.path / "big.bin.part";
    fs::path kept = d.path / "Kept";
    std::string every = "65536";
    std::vector<std::string> args = {QF_CRASH_WRITER, part.string(), kept.string(), share, fid, every};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid;
    ASSERT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
    fs::path file = kept / "000102030405060708090a0b0c0d0e0f.json";
    if (afterFirstSave) {
      for (int i = 0; i < 2000 && !fs::exists(file); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself with " << WEXITSTATUS(status);

    if (!fs::exists(file)) continue;  // killed before its first save
    auto rec = Load(file);
    ASSERT_TRUE(rec) << "delay " << delay << ": " << rec.error().Text();
    std::string data = readAll(part);
    ASSERT_LE(rec->Bytes, int64_t(data.size())) << "delay " << delay;
    for (int64_t i = 0; i < rec->Bytes; ++i) {
      ASSERT_EQ(uint8_t(data[size_t(i)]), testing::PatternByte(i)) << "delay " << delay << " offset " << i;
    }
    most = std::max(most, rec->Bytes);
  }
  EXPECT_GT(most, 0) << "no run got as far as a flush";
}

}  // namespace
}  // namespace qf::keep
