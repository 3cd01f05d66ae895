// quillfen-desktop: the Quillfen window.
#include <cstdio>
#include <cstring>
#include <string>

#include "app/window.h"
#include "base/log.h"
#include "build_settings.h"
#include "platform/allocator.h"

namespace {

constexpr char kUsage[] =
    "Usage: quillfen-desktop [LINK]\n"
    "\n"
    "Opens the Quillfen window. LINK is a share link (https://.../s/...#... or quillfen://...);\n"
    "when Quillfen already runs, the link goes to its window, which comes to the front.\n"
    "\n"
    "Options:\n"
    "  --help         this text\n"
    "  --version      the version\n"
    "\n"
    "For the program's own tests only:\n"
    "  --test              run with a stand-in core that sends and receives nothing; only then\n"
    "                      may WebKitWebDriver drive the window (its --automation is refused\n"
    "                      without --test); the file dialog is answered by QUILLFEN_TEST_PICK\n"
    "                      (paths, one a line) when that is set\n"
    "  --test-page DIR     with --test: show the page in DIR instead of the built-in one\n"
    "  --real-core         with --test: the real core instead of the stand-in, for tests of the\n"
    "                      whole product against a local service (QUILLFEN_RENDEZVOUS)\n";

}  // namespace

int main(int argc, char** argv) {
  qf::platform::TuneAllocator();
  // The window has no terminal: it keeps what it did in memory for "Save diagnostic log", and
  // prints it only when QUILLFEN_LOG asks.
  if (qf::log::CurrentLevel() == qf::log::Level::Off) {
    qf::log::SetStderr(false);
    qf::log::SetLevel(qf::log::Level::Info);
  }
  qf::app::WindowOptions opts;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (a == "--version") {
      std::printf("quillfen-desktop %s\n", qf::settings::kVersion);
      return 0;
    }
    if (a == "--test") {
      opts.test = true;
    } else if (a == "--automation") {
      opts.automation = true;
    } else if (a == "--real-core") {
      opts.realCore = true;
    } else if (a == "--test-page" && i + 1 < argc) {
      opts.testPage = argv[++i];
    } else if (a.starts_with("-")) {
      std::fprintf(stderr, "quillfen-desktop: unknown option %s (see --help)\n", a.c_str());
      return 2;
    } else {
      opts.args.push_back(a);
      // A link carries its secret after "#", and every local user can read a process's
      // arguments; the copy above is all the program needs.
      std::memset(argv[i], 0, std::strlen(argv[i]));
    }
  }
  if ((opts.automation || opts.realCore || !opts.testPage.empty()) && !opts.test) {
    std::fprintf(stderr, "quillfen-desktop: --automation, --test-page and --real-core are for tests and need --test\n");
    return 2;
  }
  return qf::app::RunWindow(opts, argv[0]);
}
