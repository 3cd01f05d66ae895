// The bound object: the window's own state (links waiting for the page, the close guard, the
// first showing) and the bound methods, which check their arguments and forward to the core or
// to the desktop services. Nothing here touches GTK, so all of it runs in unit tests.
#pragma once

#include <boost/json.hpp>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/core_api.h"

namespace qf::app {

// What only the desktop can do. Every call may come from any thread; the implementation moves
// what needs the window's thread there and waits for it.
class Services {
 public:
  virtual ~Services() = default;
  virtual std::vector<std::string> PickFiles() = 0;
  virtual bool CopyText(const std::string& text) = 0;
  virtual std::string PasteText() = 0;
  virtual void OpenURI(const std::string& uri) = 0;  // browser or mail program
  virtual bool Reveal(const std::string& path) = 0;  // file manager; false when none opened
  virtual std::string CheckNetwork() = 0;
  virtual void Quit() = 0;                          // closes the window without asking
  virtual void Emit(const std::string& name, boost::json::value payload) = 0;  // never blocks
  virtual boost::json::object About() = 0;
};

// The window's size for a screen: 480 × 720 unless the screen is short, then as high as leaves
// 96 pixels, but at least 480. The usual minimum height (520) gives way on such a screen, or
// a 500-pixel screen would get a window taller than itself.
struct WindowFit {
  int width = 480;
  int height = 720;
  int minHeight = 520;
  bool resized = false;  // the screen was short: set this size and center the window
};
inline constexpr int kMinWidth = 380;
WindowFit FitToScreen(int screenHeight);

// Whether OpenURL may open `url`: "mailto:" + the support address followed by the end or "?",
// or the product address followed by "/".
bool AllowedURL(std::string_view url, std::string_view supportMail, std::string_view productURL);

// Failure text of every call that needs the core when this build has none.
extern const char kNoCore[];

struct CloseVerdict {
  bool allow = false;
  std::string ask;  // when refused: the "confirm-close" payload
};

class App {
 public:
  // core may be null: then only what needs no core works.
  App(CoreApi* core, Services& os, std::string version);

  // The program's arguments after its name: the first link becomes the only pending one.
  void NoteStart(const std::vector<std::string>& args);

  // A second launch's arguments. Returns true when the window should come forward (always,
  // once the window exists). A link is kept for Hello before the page is ready, else opened at
  // once and announced with "external".
  void SecondLaunch(const std::vector<std::string>& args);

  CloseVerdict BeforeClose();
  // True the first time only.
  bool ShowOnce();

  // Runs a bound method: checks the arguments, then forwards. Errors are the page's failure
  // texts.
  Result<boost::json::value> Call(const std::string& name, const boost::json::array& args);

  // For tests.
  bool Ready();
  std::vector<std::string> Pending();

 private:
  struct Opened {
    std::string open;
    std::string notice;
  };
  Opened openLinks(const std::vector<std::string>& links);
  boost::json::value hello();
  Result<boost::json::value> forward(const std::string& name, const boost::json::array& args);

  CoreApi* core_;
  Services& os_;
  std::string version_;

  std::mutex mu_;  // guards the fields below; never held while calling the core or the services
  bool ready_ = false;
  std::vector<std::string> pending_;
  bool allowClose_ = false;
  bool shown_ = false;
};

// What calls for the person while the window is in the background: someone who waits for
// approval, a download that finished. Fed every event; each occurrence answers once.
struct Notice {
  std::string id;  // one notification per kind: a newer one replaces the older
  std::string title;
  std::string body;
};
class AttentionWatch {
 public:
  std::optional<Notice> Seen(const std::string& name, const boost::json::value& payload);

 private:
  std::set<std::string> asked_;
  bool saved_ = false;
};

// The first argument that holds a usable link.
std::optional<std::string> FirstLink(const std::vector<std::string>& args);

// The views of a core with nothing going on.
boost::json::object EmptySendView();
boost::json::object EmptyRecvView();

}  // namespace qf::app
