// crash_writer PART KEPT_DIR SHARE FID EVERY: writes PART through a kept record and the part
// writer, a little at a time, until the test kills it with SIGKILL.
#include <fcntl.h>
#include <sys/prctl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "keep/kept.h"
#include "keep/pattern.h"

using namespace qf;

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: crash_writer PART KEPT_DIR SHARE FID EVERY\n");
    return 2;
  }
  // Never outlive the test, and never fill the disk if nobody kills us.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  constexpr int64_t kLimit = int64_t(256) << 20;
  std::filesystem::path part = argv[1];
  int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return 3;
  ::close(fd);
  keep::KeepAnnouncement offer{argv[3], "big.bin", int64_t(1) << 40, argv[4], false, 0};
  auto kept = keep::keepRecord(argv[2], std::nullopt, offer, part, "", nullptr, SystemClock().Now());
  if (!kept) return 4;
  auto f = keep::OpenPart(part, 0);
  if (!f) return 5;
  keep::Writer w(std::move(*f), 0, kept->onSync, std::atoll(argv[5]));
  std::vector<uint8_t> buf(16384);
  for (int64_t off = 0; off < kLimit;) {
    for (size_t i = 0; i < buf.size(); ++i) buf[i] = keep::testing::PatternByte(off + int64_t(i));
    if (!w.Write(buf)) return 6;
    off += int64_t(buf.size());
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return 7;
}
