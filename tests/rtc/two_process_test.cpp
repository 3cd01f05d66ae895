#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <string>

namespace {

std::string helper() {
  char buf[PATH_MAX] = {};
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  std::string self(buf, n > 0 ? size_t(n) : 0);
  return self.substr(0, self.rfind('/')) + "/rtc_peer";
}

pid_t spawn(const std::string& role, int fd, int other) {
  pid_t pid = fork();
  if (pid == 0) {
    ::close(other);
    std::string exe = helper(), fds = std::to_string(fd);
    execl(exe.c_str(), exe.c_str(), role.c_str(), fds.c_str(), "check", static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

int waitExit(pid_t pid) {
  int st = 0;
  waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// Offer, answer and trickled candidates cross between two processes; each side sends every
// kind of message (text, binary, empty ones, the largest) and checks what arrives, in order.
TEST(TwoProcess, ConnectAndExchange) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  pid_t a = spawn("offer", sv[0], sv[1]);
  pid_t b = spawn("answer", sv[1], sv[0]);
  ::close(sv[0]);
  ::close(sv[1]);
  EXPECT_EQ(waitExit(a), 0);
  EXPECT_EQ(waitExit(b), 0);
}

}  // namespace
