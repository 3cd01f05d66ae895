// The contract between the window and the page. The page sees exactly one object, made by
// bridge.js before any of its own scripts run:
//
//   window.quillfen.call(name, ...args) -> Promise
//       Runs the bound method `name`. Resolves with its JSON result; rejects with an Error whose
//       message is the failure text (a wrong argument, an unknown method, a method that this
//       build cannot serve). Arguments are plain JSON values; their types are checked below
//       before anything else sees them.
//   window.quillfen.on(name, fn)
//       Subscribes fn(payload) to an event. Several subscribers per event are allowed; they run
//       in the order they subscribed. A subscriber that throws does not stop the others.
//
// Events (name: payload):
//   "send": SendView             "receive": RecvView
//   "kept": [KeptRow]            "keptShares": [KeptShareRow]
//   "external": {"open": text, "notice": text}   a link handed to the running window
//   "confirm-close": "sharing" | "receiving"     the user closed the window while busy; the page
//                                                asks and calls Quit to close after all
//   "drop": [path, ...]          files dropped on the window (absolute paths; the web view's own
//                                drop event carries no paths)
//
// Bound methods (arguments -> result). "error text" is "" on success, else a short code.
//   Hello()                          -> {"version", "send", "receive", "kept", "keptShares",
//                                        "open", "notice" (left out when empty)}
//   PickFiles()                      -> [path]  (cancel: [])
//   Inspect([path])                  -> Picked
//   CreateShare(ShareRequest)        -> error text
//       ShareRequest: {"paths": [text], "downloads": int, "expires": int (seconds),
//                      "approve": bool, "password": text, "from": text}; every key optional
//                      (missing = empty/0/false), any other key is refused
//   Approve(id, ok: bool)            -> null
//   PauseShare(), ContinueShare()    -> bool
//   StopShare(), ClearShare()        -> null
//   ContinueKeptShare(id)            -> error text
//   RepickKeptShare(id, [path])      -> error text
//   StopKeptShare(id)                -> null
//   CheckLink(text)                  -> code ("" when the text holds a usable link)
//   OpenLink(text, want: bool)       -> error text
//   Download(), PauseDownload(), ContinueDownload(), CheckNow(), TryAgain(), CancelReceive(),
//   StartOver(), LeaveReceive()      -> null
//   SubmitPassword(text)             -> null
//   ContinueKept(id)                 -> error text
//   CancelKept(id)                   -> null
//   ShowInFolder()                   -> bool (reveals a finished download in the file manager;
//                                        false when none opened), null without one
//   CheckNetwork()                   -> network class ("open", "strict-ordered", ..., "unknown")
//   CopyText(text)                   -> bool
//   PasteText()                      -> text ("" when the clipboard holds none)
//   OpenURL(text)                    -> null  (only the support "mailto:" address followed by
//                                        the end or "?", and the product site followed by "/")
//   About()                          -> {"version": "0.1.0", "platform": "Linux",
//                                        "system": "Debian GNU/Linux 12 (bookworm)",
//                                        "from": "Flatpak" | "Snap" | "website"}
//       "platform" is the word the page uses in "Quillfen for ..." and names the "System:" line
//       of its report; "system" is that line's value.
//   Quit()                           -> null  (closes the window without asking)
//
// Types: text is a JSON string without NUL characters; int and bool are JSON numbers without
// a fraction and JSON booleans; the number of arguments must match.
//
// The page is served from quillfen-app://app/ under this Content-Security-Policy (kCsp): scripts,
// styles, images and fonts only from the page's own files (images also as data: URLs), nothing
// fetched, no frames, no inline scripts and no style attributes in HTML (styles set through
// element.style are fine). Other navigations and new windows are refused; the page opens
// addresses through OpenURL.
#pragma once

#include <boost/json.hpp>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qf::app {

inline constexpr char kScheme[] = "quillfen-app";
inline constexpr char kPageURL[] = "quillfen-app://app/index.html";
inline constexpr char kCsp[] =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
    "font-src 'self'; connect-src 'none'; media-src 'none'; object-src 'none'; frame-src 'none'; "
    "worker-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// The message handler the page posts to, and the page function the window calls for events.
inline constexpr char kHandlerName[] = "quillfen";
inline constexpr char kEmitFunction[] = "__quillfenEmit";

enum class Arg { Text, Bool, TextList, ShareRequest };

struct Method {
  std::string_view name;
  std::span<const Arg> args;
};

// Every bound method with its argument types.
std::span<const Method> Methods();
const Method* FindMethod(std::string_view name);

// Checks a call's arguments against its method: an unknown method, a wrong count or a wrong
// type is an error whose text names the method and the argument.
Status CheckArgs(std::string_view name, const boost::json::array& args);

// Reads {"name": text, "args": [...]}, the message bridge.js posts.
struct Call {
  std::string name;
  boost::json::array args;
};
Result<Call> ParseCall(std::string_view message);

// The reply bridge.js unpacks: {"ok": result} or {"error": text}.
std::string ReplyOK(const boost::json::value& result);
std::string ReplyError(std::string_view text);

}  // namespace qf::app
