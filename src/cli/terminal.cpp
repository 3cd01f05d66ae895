/*
 * Writes status lines, errors and a redrawn progress line, and reads answers typed by a person.
 * The output methods share one mutex and a flag telling whether a progress line is on screen, so
 * that other output erases it first. Questions go through /dev/tty and so work with redirected
 * streams; they hold the mutex only while clearing, not while waiting.
 */
#include "cli/terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <iostream>

namespace qf::cli {

namespace {
long long nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Waits in slices of 200 ms so that the end of ctx is noticed soon. Reading one byte at a time
// leaves whatever follows the line end unread. End of input returns a partial line if there is
// one, otherwise nullopt; a bare Enter gives an empty string.
std::optional<std::string> readLine(int fd, const Context& ctx = Context::Background()) {
  std::string s;
  char c;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, 200);
    if (ctx.Done()) return std::nullopt;
    if (r == 0 || (r < 0 && errno == EINTR)) continue;
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return s.empty() ? std::nullopt : std::optional<std::string>(s);
    if (c == '\n') break;
    s += c;
  }
  if (!s.empty() && s.back() == '\r') s.pop_back();
  return s;
}
}  // namespace

Terminal::Terminal() : tty_(::isatty(STDOUT_FILENO) == 1) {}

void Terminal::clearProgress() {
  if (progressShown_) {
    std::fputs("\r\033[K", stdout);
    progressShown_ = false;
  }
}

void Terminal::Say(const std::string& line) {
  std::lock_guard lock(mu_);
  clearProgress();
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void Terminal::Error(const std::string& line) {
  std::lock_guard lock(mu_);
  clearProgress();
  // Flushed so that the erasing reaches the screen before the message on stderr.
  std::fflush(stdout);
  std::fputs(("quillfen: " + line + "\n").c_str(), stderr);
}

void Terminal::Progress(const std::string& line, bool force) {
  std::lock_guard lock(mu_);
  if (tty_) {
    std::fputs(("\r\033[K" + line).c_str(), stdout);
    progressShown_ = true;
  } else {
    long long t = nowMs();
    // Lines less than 2000 ms after the last printed one are dropped unless forced; a forced line
    // also restarts the interval.
    if (!force && t - lastPlainProgress_ < 2000) return;
    lastPlainProgress_ = t;
    std::fputs((line + "\n").c_str(), stdout);
  }
  std::fflush(stdout);
}

std::optional<bool> Terminal::Ask(const std::string& question, bool defaultYes, const Context& ctx) {
  int fd = ::open("/dev/tty", O_RDWR | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  {
    std::lock_guard lock(mu_);
    clearProgress();
    std::fflush(stdout);
  }
  std::string prompt = question + (defaultYes ? " [Y/n] " : " [y/N] ");
  (void)!::write(fd, prompt.data(), prompt.size());
  auto line = readLine(fd, ctx);
  ::close(fd);
  if (!line) return std::nullopt;
  if (line->empty()) return defaultYes;
  // Only the first character counts: "yes" is a yes, and any other text is a no even when the
  // default is yes.
  char c = (*line)[0];
  return c == 'y' || c == 'Y';
}

std::optional<std::string> Terminal::AskSecret(const std::string& prompt) {
  int fd = ::open("/dev/tty", O_RDWR | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  {
    std::lock_guard lock(mu_);
    clearProgress();
    std::fflush(stdout);
  }
  (void)!::write(fd, prompt.data(), prompt.size());
  termios old{};
  bool restore = ::tcgetattr(fd, &old) == 0;
  if (restore) {
    termios quiet = old;
    // Only echo is turned off, so line editing still works. The old settings are put back after
    // the read.
    quiet.c_lflag &= ~tcflag_t(ECHO);
    ::tcsetattr(fd, TCSAFLUSH, &quiet);
  }
  auto line = readLine(fd);
  if (restore) ::tcsetattr(fd, TCSAFLUSH, &old);
  (void)!::write(fd, "\n", 1);
  ::close(fd);
  return line;
}

std::optional<std::string> ReadStdinLine() { return readLine(STDIN_FILENO); }

}  // namespace qf::cli
