// The window: a GTK application with one WebKit view showing the embedded page, the bridge to
// the bound methods, and the desktop services (dialog, clipboard, browser, file manager).
#pragma once

#include <string>
#include <vector>

namespace qf::app {

struct WindowOptions {
  bool test = false;        // --test: a stand-in core, automation, test page and pick
  bool automation = false;  // --automation (passed by WebKitWebDriver; needs --test)
  bool realCore = false;    // --real-core (needs --test): the real core instead of the stand-in
  std::string testPage;     // --test-page DIR: serve the page from DIR instead of the embedded one
  std::vector<std::string> args;  // the arguments that are not options (links)
};

// Runs the program until its window closes; the process's exit status.
int RunWindow(const WindowOptions& opts, const char* argv0);

}  // namespace qf::app
