/*
 * Runs the GTK application, shows the page in a WebKit view and carries calls and events between
 * that page and App. A page call arrives in onMessage, is parsed, runs on a pool thread through
 * runTask, and its reply travels back through onMain. Events go the other way: Emit turns them
 * into a script on the window's thread and may raise a desktop notification. GTK and WebKit
 * objects are used on the window's thread, so Services methods called from tasks go through onMain
 * or waitMain. Shutdown must let running tasks finish while the main loop still turns.
 */
#include "app/window.h"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string_view>

#include "app/app.h"
#include "app/bridge.h"
#include "app/desktop_env.h"
#include "app/test_core.h"
#include "base/context.h"
#include "build_settings.h"
#include "platform/folders.h"
#include "platform/system.h"
#include "punch/stun.h"

namespace qf::app {

namespace json = boost::json;

namespace {

// GApplication uses this id as its name on the session bus, which is how a second launch finds the
// running one.
constexpr char kAppID[] = "app.quillfen.windows";
constexpr char kPagePrefix[] = "/app/quillfen/page";
constexpr char kBridgeResource[] = "/app/quillfen/bridge.js";
// The closing slash matters to the prefix check in ownPage: without it a host that merely begins
// with "app" would pass.
constexpr char kOwnPage[] = "quillfen-app://app/";

// Runs fn on the window's thread (at once when already there).
void onMain(std::function<void()> fn) {
  // fn is copied to the heap because it may run after this call has returned; the last argument
  // deletes it once the source is done.
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer d) -> gboolean {
        (*static_cast<std::function<void()>*>(d))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(fn)), [](gpointer d) { delete static_cast<std::function<void()>*>(d); });
}

// From a task: starts something on the window's thread and waits for its answer. `start` gets a
// callback that it (or a later GTK callback) calls once with the answer.
template <typename T>
T waitMain(std::function<void(std::function<void(T)>)> start) {
  // std::function needs a copyable callable and a promise can only be moved, so the promise is
  // shared. The once_flag makes a second answer harmless, where a second set_value would throw.
  auto p = std::make_shared<std::promise<T>>();
  auto once = std::make_shared<std::once_flag>();
  auto fut = p->get_future();
  onMain([start = std::move(start), p, once] {
    start([p, once](T v) { std::call_once(*once, [&] { p->set_value(std::move(v)); }); });
  });
  // Never wait here on the window's thread for an answer that comes from a later GTK callback: the
  // loop that delivers it would be blocked.
  return fut.get();
}

// Only the exact value "0" turns the feature off; unset means on, and so does "false".
bool directHelp(const char* env) {
  const char* v = std::getenv(env);
  return v == nullptr || std::string_view(v) != "0";
}

bool ownPage(const char* uri) { return uri != nullptr && g_str_has_prefix(uri, kOwnPage); }

// The match is case-sensitive and by suffix; .mjs needs its own test because it does not end in
// ".js". A new kind of page asset needs a line here: serve sends nosniff, under which a script or
// stylesheet typed application/octet-stream is refused.
const char* mimeOf(const std::string& path) {
  auto ends = [&](const char* ext) { return g_str_has_suffix(path.c_str(), ext); };
  if (ends(".html")) return "text/html";
  if (ends(".js") || ends(".mjs")) return "text/javascript";
  if (ends(".css")) return "text/css";
  if (ends(".svg")) return "image/svg+xml";
  if (ends(".png")) return "image/png";
  if (ends(".woff2")) return "font/woff2";
  if (ends(".json")) return "application/json";
  return "application/octet-stream";
}

// Methods that override Services may be called from tasks. The private ones, apart from the
// posting helpers, expect the window's thread.
class Window : public Services {
 public:
  explicit Window(WindowOptions opts) : opts_(std::move(opts)) {
    // -1 sets no limit on threads, so a call that waits for an open file dialog does not hold up
    // the others.
    pool_ = g_thread_pool_new(
        [](gpointer task, gpointer) {
          auto* fn = static_cast<std::function<void()>*>(task);
          (*fn)();
          // Each task is a heap object handed over by runTask, and it is freed here after its
          // single run.
          delete fn;
        },
        nullptr, -1, FALSE, nullptr);
  }

  // The order matters. The picker is answered first so that its task can return, then the loop is
  // turned until inflight_ reaches zero. Simply blocking would hang, because tasks lower that
  // count through onMain.
  ~Window() override {
    // Calls in flight may still need this thread for their answers.
    cancelPick();
    while (inflight_ > 0) g_main_context_iteration(nullptr, TRUE);
    // FALSE and TRUE mean: drop nothing that is queued, and wait for the threads to end. The core
    // is closed only after that, when no task can still be calling into it.
    g_thread_pool_free(pool_, FALSE, TRUE);
    if (core_) core_->Close();
    if (context_) g_object_unref(context_);
    if (css_) g_object_unref(css_);
  }

  int Run(const char* argv0) {
    // With this flag GApplication passes the arguments of every launch to "command-line" in the
    // first instance, instead of treating them as files to open.
    GApplicationFlags flags = G_APPLICATION_HANDLES_COMMAND_LINE;
    // Without a session bus there is no one to hand links to: run alone.
    if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
      g_object_unref(bus);
    } else {
      flags = GApplicationFlags(flags | G_APPLICATION_NON_UNIQUE);
    }
    gapp_ = gtk_application_new(kAppID, flags);
    g_signal_connect(gapp_, "command-line", G_CALLBACK(onCommandLine), this);
    // The argument list is rebuilt from opts_.args because main has already consumed the options
    // and blanked the originals. The pointers lead into opts_, which outlives the run. The closing
    // null is not counted: a name, one link and the null make three entries and an argc of 2.
    std::vector<char*> argv{const_cast<char*>(argv0)};
    for (auto& a : opts_.args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int status = g_application_run(G_APPLICATION(gapp_), int(argv.size() - 1), argv.data());
    g_object_unref(gapp_);
    // A failed start is reported as 1 whatever status the application returned.
    return failed_ ? 1 : status;
  }

  // ---- Services ----

  std::vector<std::string> PickFiles() override {
    // In test mode the variable replaces the dialog: "/tmp/a", a blank line and "/tmp/b" give two
    // paths. If it is not set, the real dialog opens even in a test.
    if (opts_.test) {
      if (const char* pick = std::getenv("QUILLFEN_TEST_PICK")) {
        std::vector<std::string> out;
        std::istringstream in(pick);
        for (std::string line; std::getline(in, line);) {
          if (!line.empty()) out.push_back(line);
        }
        return out;
      }
    }
    return waitMain<std::vector<std::string>>([this](std::function<void(std::vector<std::string>)> done) {
      // Only one picker may be open, and pickDone_ marks it. A second request, or one after the
      // window has closed, gets an empty list at once instead of waiting forever.
      if (window_ == nullptr || pickDone_) return done({});
      GtkFileChooserNative* d = gtk_file_chooser_native_new("Choose files", GTK_WINDOW(window_),
                                                            GTK_FILE_CHOOSER_ACTION_OPEN, "_Open", "_Cancel");
      gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(d), TRUE);
      gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(d), TRUE);
      // Both members are set before the dialog is shown, since finishPick needs them to answer the
      // waiting task and release the dialog.
      pick_ = d;
      pickDone_ = std::move(done);
      g_signal_connect(d, "response", G_CALLBACK(+[](GtkNativeDialog* dlg, gint response, Window* w) {
                         std::vector<std::string> out;
                         // Cancel, Escape and closing the dialog all give an empty list, so the
                         // caller cannot tell them from each other.
                         if (response == GTK_RESPONSE_ACCEPT) {
                           GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dlg));
                           for (GSList* f = files; f; f = f->next) out.emplace_back(static_cast<char*>(f->data));
                           g_slist_free_full(files, g_free);
                         }
                         w->finishPick(std::move(out));
                       }),
                       this);
      gtk_native_dialog_show(GTK_NATIVE_DIALOG(d));
    });
  }

  // False means only that there is no window; GTK reports no failure for setting the text.
  bool CopyText(const std::string& text) override {
    return waitMain<bool>([this, text](std::function<void(bool)> done) {
      if (window_ == nullptr) return done(false);
      GtkClipboard* cb = gtk_widget_get_clipboard(window_, GDK_SELECTION_CLIPBOARD);
      gtk_clipboard_set_text(cb, text.data(), int(text.size()));
      done(true);
    });
  }

  std::string PasteText() override {
    return waitMain<std::string>([this](std::function<void(std::string)> done) {
      if (window_ == nullptr) return done("");
      GtkClipboard* cb = gtk_widget_get_clipboard(window_, GDK_SELECTION_CLIPBOARD);
      // The clipboard's owner may be another program, so the text arrives in a later callback. The
      // answer function is kept on the heap until then. A clipboard without text gives an empty
      // string.
      gtk_clipboard_request_text(
          cb,
          [](GtkClipboard*, const gchar* text, gpointer d) {
            auto* fn = static_cast<std::function<void(std::string)>*>(d);
            (*fn)(text ? text : "");
            delete fn;
          },
          new std::function<void(std::string)>(std::move(done)));
    });
  }

  // Does not wait, and a failed launch goes unreported. The launch context comes from the display,
  // so it is created on the window's thread.
  void OpenURI(const std::string& uri) override {
    onMain([this, uri] {
      GdkAppLaunchContext* lc = gdk_display_get_app_launch_context(gdk_display_get_default());
      g_app_info_launch_default_for_uri(uri.c_str(), G_APP_LAUNCH_CONTEXT(lc), nullptr);
      g_object_unref(lc);
      (void)this;
    });
  }

  // Runs on the caller's own thread, and the D-Bus call inside can block it for up to five
  // seconds.
  bool Reveal(const std::string& path) override { return RevealInFileManager(path); }

  // Blocks the caller, with a context limited to eight seconds. The cancel afterwards releases the
  // context when the check ends early.
  std::string CheckNetwork() override {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(8));
    std::string cls = punch::Check(ctx);
    cancel(std::nullopt);
    return cls;
  }

  // gtk_window_close goes through "delete-event", so onDelete can still refuse; this is a request
  // to close and not a forced exit.
  void Quit() override {
    onMain([this] {
      if (window_) gtk_window_close(GTK_WINDOW(window_));
    });
  }

  // May be called from any thread. Name and payload are both serialised as JSON, which quotes and
  // escapes them, so text from outside stays data within the script. The "window.x &&" guard drops
  // an event quietly while the page has not yet defined the receiving function.
  void Emit(const std::string& name, json::value payload) override {
    std::string script = std::string("window.") + kEmitFunction + " && window." + kEmitFunction + "(" +
                         json::serialize(json::string(name)) + ", " + json::serialize(payload) + ");";
    onMain([this, script = std::move(script), name, payload = std::move(payload)] {
      if (view_) webkit_web_view_evaluate_javascript(view_, script.data(), gssize(script.size()), nullptr, nullptr,
                                                     nullptr, nullptr, nullptr);
      // Runs even when the view is gone, so attention_ sees the full sequence of events. It is
      // touched inside onMain only, which is why it needs no lock.
      if (auto n = attention_.Seen(name, payload)) notify(*n);
    });
  }

  json::object About() override {
    return json::object{{"version", settings::kVersion},
                        {"platform", "Linux"},
                        {"system", SystemName()},
                        {"from", InstalledFrom()}};
  }

 private:
  // Runs fn on a task of the window; the window's thread hears when it is over.
  void runTask(std::function<void()> fn) {
    // Counted before the push, so the destructor cannot see zero while a task is still queued. The
    // count is lowered through onMain after fn, behind any reply fn posted the same way, so those
    // replies are delivered before shutdown goes on.
    inflight_++;
    auto* task = new std::function<void()>([this, fn = std::move(fn)] {
      fn();
      onMain([this] { inflight_--; });
    });
    g_thread_pool_push(pool_, task, nullptr);
  }

  // A window in the background does not show what waits for the person: the desktop tells them.
  void notify(const Notice& n) {
    // An active window already shows the event, so nothing is sent.
    if (window_ == nullptr || gtk_window_is_active(GTK_WINDOW(window_))) return;
    GNotification* g = g_notification_new(n.title.c_str());
    g_notification_set_body(g, n.body.c_str());
    g_notification_set_priority(g, n.id == "approval" ? G_NOTIFICATION_PRIORITY_HIGH : G_NOTIFICATION_PRIORITY_NORMAL);
    // The id is the notice's own, so a newer notice with the same id replaces the older one
    // instead of piling up.
    g_application_send_notification(G_APPLICATION(gapp_), n.id.c_str(), g);
    g_object_unref(g);
    // Remembered so that attended() can withdraw it when the window becomes active.
    notified_.insert(n.id);
    gtk_window_set_urgency_hint(GTK_WINDOW(window_), TRUE);
  }

  void attended() {
    if (window_) gtk_window_set_urgency_hint(GTK_WINDOW(window_), FALSE);
    for (const auto& id : notified_) g_application_withdraw_notification(G_APPLICATION(gapp_), id.c_str());
    notified_.clear();
  }

  void finishPick(std::vector<std::string> paths) {
    if (pick_) {
      // Called from the dialog's own "response": freed now, GTK would go on with a finalised
      // dialog after our handler and with the events that closed it. An idle callback runs once
      // both are over.
      g_idle_add(
          [](gpointer d) {
            g_object_unref(d);
            return gboolean(G_SOURCE_REMOVE);
          },
          pick_);
      pick_ = nullptr;
    }
    // The callback is moved out and the member cleared before the call, so that a new pick can
    // start from within it. The explicit null is needed because a moved-from std::function has no
    // guaranteed state. With nothing pending this does nothing, so repeated calls are harmless.
    if (auto done = std::move(pickDone_)) {
      pickDone_ = nullptr;
      done(std::move(paths));
    }
  }

  // Gives a waiting PickFiles task an empty list. Both the window's "destroy" handler and the
  // destructor call it, in either case possibly with no dialog open.
  void cancelPick() {
    if (pick_) gtk_native_dialog_hide(GTK_NATIVE_DIALOG(pick_));
    finishPick({});
  }

  // ---- start ----

  static int onCommandLine(GApplication*, GApplicationCommandLine* cl, Window* w) {
    int argc = 0;
    gchar** argv = g_application_command_line_get_arguments(cl, &argc);
    std::vector<std::string> args;
    // Index 0 is the program name, so it is skipped.
    for (int i = 1; i < argc; i++) args.emplace_back(argv[i]);
    g_strfreev(argv);
    // Only the first command line starts the program. started_ is checked as well because window_
    // is null again once the window has been destroyed, and a late launch must not start
    // everything twice.
    if (w->window_ == nullptr && !w->started_) {
      w->started_ = true;
      if (!w->start(args)) {
        w->failed_ = true;
        return 1;
      }
      return 0;
    }
    w->bringForward();
    // Runs as a task so that handling the link cannot stall the window. args is copied because
    // this handler returns first.
    w->runTask([w, args] { w->app_->SecondLaunch(args); });
    return 0;
  }

  // The order of steps matters: App receives the core's pointer, makeToplevel reads scheme_, and
  // applyScheme writes to css_, so Watch comes only after the window is built. The window stays
  // hidden until showOnce.
  bool start(const std::vector<std::string>& args) {
    // QUILLFEN_RENDEZVOUS points a self-hosted setup or a test at another service.
    const char* service = std::getenv("QUILLFEN_RENDEZVOUS");
    platform::UserFolders folders;
    EmitFn emit = [this](const std::string& name, json::value payload) { Emit(name, std::move(payload)); };
    if (opts_.test && !opts_.realCore) {
      core_ = NewTestCore(emit);
    } else {
      CoreOptions o;
      // A variable that is set but empty counts as unset and leaves the built-in host.
      o.rendezvous = service && *service ? service : settings::kDefaultServiceHost;
      o.downloads = folders.Downloads();
      o.emit = emit;
      // As for the terminal program: tests on one machine turn off what reaches the router.
      o.punch = directHelp("QUILLFEN_PUNCH") && directHelp("QUILLFEN_PORTMAP");
      // True for "Flatpak" and "Snap", false for "website".
      o.tcpDoor = InstalledFrom() != "website";
      o.kept = platform::KeptFolder(folders);
      o.shares = platform::SharesFolder(folders);
      o.protect = platform::NewProtector(folders);
      auto core = MakeCore(o);
      // A core that cannot be made is not fatal: the window still opens, and App is given a null
      // core.
      if (core) {
        core_ = std::move(*core);
      } else {
        std::fprintf(stderr, "quillfen-desktop: running without sending and receiving: %s\n", core.error().what());
      }
    }
    app_ = std::make_unique<App>(core_.get(), *this, settings::kVersion);
    app_->NoteStart(args);

    scheme_ = std::make_unique<ColorScheme>();
    makeWindow(platform::DataFolder(folders));
    scheme_->Watch([this](bool dark) { applyScheme(dark); });
    // The usual trigger for showing the window is the end of the page load. This timer covers a
    // page that does not finish, so that the program is not left running unseen.
    g_timeout_add_seconds(5, [](gpointer w) -> gboolean {
      static_cast<Window*>(w)->showOnce();
      return G_SOURCE_REMOVE;
    }, this);
    return true;
  }

  // The context must exist before the view, and the view before the window that contains it.
  // Loading comes last, when the scheme, the bridge and the signal handlers are all in place.
  void makeWindow(const std::filesystem::path& dataFolder) {
    makeContext(dataFolder);
    makeView(makeContentManager());
    makeToplevel();
    webkit_web_view_load_uri(view_, kPageURL);
  }

  // The web context: its own data folders, the page's scheme, and automation for tests.
  void makeContext(const std::filesystem::path& dataFolder) {
    // Without a data folder this stays null and the context uses WebKit's default locations.
    WebKitWebsiteDataManager* dm = nullptr;
    if (!dataFolder.empty()) {
      std::string data = (dataFolder / "WebView").string();
      std::string cache = (std::filesystem::path(g_get_user_cache_dir()) / "Quillfen" / "WebView").string();
      dm = webkit_website_data_manager_new("base-data-directory", data.c_str(), "base-cache-directory",
                                           cache.c_str(), nullptr);
    }
    context_ = dm ? webkit_web_context_new_with_website_data_manager(dm) : webkit_web_context_new();
    if (dm) g_object_unref(dm);
    webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    // Requests for the page's scheme come to serve, within this process; no network is involved.
    webkit_web_context_register_uri_scheme(
        context_, kScheme, [](WebKitURISchemeRequest* r, gpointer w) { static_cast<Window*>(w)->serve(r); }, this,
        nullptr);
    // Has WebKit treat the scheme like HTTPS, for instance in its mixed-content checks.
    webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context_), kScheme);
    if (opts_.test) {
      webkit_web_context_set_automation_allowed(context_, TRUE);
      g_signal_connect(context_, "automation-started",
                       G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* s, Window* w) {
                         // An automation session asks for a view to drive, and it gets the
                         // window's existing one instead of a new one.
                         g_signal_connect(s, "create-web-view", G_CALLBACK(+[](WebKitAutomationSession*, Window* w) {
                                            return w->view_;
                                          }),
                                          w);
                       }),
                       this);
    }
  }

  // The bridge script and the handler of its messages.
  WebKitUserContentManager* makeContentManager() {
    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    std::string handlerSignal = std::string("script-message-with-reply-received::") + kHandlerName;
    // Connected before the handler is registered, so that no message can arrive with nobody
    // listening. The detail after "::" limits the signal to this handler's name.
    g_signal_connect(ucm, handlerSignal.c_str(), G_CALLBACK(onMessage), this);
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm, kHandlerName, nullptr);
    GBytes* bridge = g_resources_lookup_data(kBridgeResource, G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
    if (bridge == nullptr) Fatal("bridge.js is missing from the program's resources");
    // Copied into a string because the resource bytes carry a length, while WebKit expects a
    // null-terminated script.
    std::string src(static_cast<const char*>(g_bytes_get_data(bridge, nullptr)), g_bytes_get_size(bridge));
    g_bytes_unref(bridge);
    // Injected before any script of the page runs, so the page can count on the bridge from its
    // first line. Subframes do not get it.
    WebKitUserScript* us = webkit_user_script_new(src.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, us);
    webkit_user_script_unref(us);
    // The caller receives the reference, and makeView releases it after the view has taken its
    // own.
    return ucm;
  }

  // The view of the page: a locked-down WebKit with no new windows, no zoom, no context menu.
  void makeView(WebKitUserContentManager* ucm) {
    WebKitSettings* settings = webkit_settings_new_with_settings(
        "enable-developer-extras", gboolean(opts_.test), "enable-write-console-messages-to-stdout",
        gboolean(opts_.test), "javascript-can-open-windows-automatically", FALSE, "enable-webgl", FALSE,
        "enable-webaudio", FALSE, "enable-media-stream", FALSE, "enable-back-forward-navigation-gestures", FALSE,
        "allow-file-access-from-file-urls", FALSE, "allow-universal-access-from-file-urls", FALSE, nullptr);
    // The context, the content manager and the automation flag can be set only at construction,
    // hence g_object_new with properties. An automation session can drive this view only because
    // of that flag.
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "settings", settings,
                                         "user-content-manager", ucm, "is-controlled-by-automation",
                                         gboolean(opts_.test), nullptr));
    g_object_unref(settings);
    g_object_unref(ucm);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(onDecide), this);
    // Returning null refuses the new window.
    g_signal_connect(view_, "create", G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) {
                       return static_cast<GtkWidget*>(nullptr);
                     }),
                     nullptr);
    g_signal_connect(view_, "context-menu", G_CALLBACK(onContextMenu), nullptr);
    g_signal_connect(view_, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, Window* w) {
                       if (e == WEBKIT_LOAD_FINISHED) w->showOnce();
                     }),
                     this);
    g_signal_connect(view_, "notify::zoom-level", G_CALLBACK(+[](WebKitWebView* v, GParamSpec*, gpointer) {
                       // Setting the level raises this notification again; the comparison with 1.0
                       // ends the loop.
                       if (webkit_web_view_get_zoom_level(v) != 1.0) webkit_web_view_set_zoom_level(v, 1.0);
                     }),
                     nullptr);
    // When the page's process dies, the start page is loaded afresh. State held in the page is
    // lost, while core_ and app_ live in this process and stay.
    g_signal_connect(view_, "web-process-terminated",
                     G_CALLBACK(+[](WebKitWebView* v, WebKitWebProcessTerminationReason, gpointer) {
                       webkit_web_view_load_uri(v, kPageURL);
                     }),
                     nullptr);
    g_signal_connect(view_, "drag-data-received", G_CALLBACK(onDragData), this);
    g_signal_connect(view_, "drag-drop", G_CALLBACK(onDragDrop), this);
  }

  // The top-level window around the view.
  void makeToplevel() {
    window_ = gtk_application_window_new(gapp_);
    GtkWindow* win = GTK_WINDOW(window_);
    gtk_window_set_title(win, "Quillfen");
    gtk_window_set_icon_name(win, "quillfen");
    // Created before applyScheme is called, which loads its rules into this provider.
    css_ = gtk_css_provider_new();
    gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(css_),
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    applyScheme(scheme_->Dark());
    fitToScreen();
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    gtk_widget_show(GTK_WIDGET(view_));
    g_signal_connect(window_, "delete-event", G_CALLBACK(onDelete), this);
    g_signal_connect(window_, "notify::is-active", G_CALLBACK(+[](GObject* o, GParamSpec*, Window* w) {
                       if (gtk_window_is_active(GTK_WINDOW(o))) w->attended();
                     }),
                     this);
    // GTK is destroying the widgets, so both pointers are cleared and callbacks posted earlier
    // find null. A task still waiting for files is released too.
    g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, Window* w) {
                       w->window_ = nullptr;
                       w->view_ = nullptr;
                       w->cancelPick();
                     }),
                     this);
  }

  void fitToScreen() {
    GdkDisplay* d = gdk_display_get_default();
    GdkMonitor* m = gdk_display_get_primary_monitor(d);
    // Some displays, Wayland ones among them, name no primary monitor, so the first one is used.
    // With no monitor at all r stays zero and FitToScreen gets a height of 0.
    if (m == nullptr && gdk_display_get_n_monitors(d) > 0) m = gdk_display_get_monitor(d, 0);
    GdkRectangle r{};
    if (m) gdk_monitor_get_geometry(m, &r);
    WindowFit fit = FitToScreen(r.height);
    GdkGeometry g{};
    g.min_width = kMinWidth;
    g.min_height = fit.minHeight;
    gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &g, GDK_HINT_MIN_SIZE);
    gtk_window_set_default_size(GTK_WINDOW(window_), fit.width, fit.height);
    // Centred only when the fit had to change the size; otherwise the window manager chooses the
    // place.
    if (fit.resized) gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
  }

  void applyScheme(bool dark) {
    // GdkRGBA takes fractions from 0 to 1, so 18 becomes about 0.07. These colours must match the
    // rgb() values in the CSS below, or the view and the window around it would differ until the
    // page has painted.
    GdkRGBA c = dark ? GdkRGBA{18 / 255.0, 18 / 255.0, 17 / 255.0, 1} : GdkRGBA{241 / 255.0, 241 / 255.0, 236 / 255.0, 1};
    if (view_) webkit_web_view_set_background_color(view_, &c);
    // The page follows prefers-color-scheme, which WebKit takes from this setting.
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", gboolean(dark), nullptr);
    const char* css = dark ? "window { background-color: rgb(18,18,17); }" : "window { background-color: rgb(241,241,236); }";
    gtk_css_provider_load_from_data(css_, css, -1, nullptr);
  }

  // Reached from the load handler and from the five-second timer. window_ is checked because the
  // person may have closed the window in between.
  void showOnce() {
    if (window_ && app_->ShowOnce()) gtk_widget_show(window_);
  }

  void bringForward() {
    if (window_ == nullptr) return;
    GtkWindow* win = GTK_WINDOW(window_);
    gtk_window_deiconify(win);
    gtk_widget_show(window_);
    // Keeping the window above the others lasts only 300 ms, long enough to raise it; left on, it
    // would cover every other window. The timer looks at window_ again, since it may be gone by
    // then.
    gtk_window_set_keep_above(win, TRUE);
    gtk_window_present(win);
    g_timeout_add(300, [](gpointer w) -> gboolean {
      auto* self = static_cast<Window*>(w);
      if (self->window_) gtk_window_set_keep_above(GTK_WINDOW(self->window_), FALSE);
      return G_SOURCE_REMOVE;
    }, this);
  }

  // FALSE lets GTK go on and destroy the window. TRUE keeps it open, and the page is sent the
  // question to put to the person.
  static gboolean onDelete(GtkWidget*, GdkEvent*, Window* w) {
    CloseVerdict v = w->app_->BeforeClose();
    if (v.allow) return FALSE;
    w->Emit("confirm-close", json::string(v.ask));
    return TRUE;
  }

  // ---- the page ----

  void serve(WebKitURISchemeRequest* req) {
    const char* uri = webkit_uri_scheme_request_get_uri(req);
    std::string path = webkit_uri_scheme_request_get_path(req) ? webkit_uri_scheme_request_get_path(req) : "";
    if (path == "/") path = "/index.html";
    GBytes* data = nullptr;
    // Keeps the lookup below its root folder: "/a/../b" and "//etc" both end in "not found", as
    // does a request from outside the page's own origin.
    bool safe = ownPage(uri) && path.starts_with("/") && path.find("..") == std::string::npos &&
                path.find("//") == std::string::npos;
    // With a test page, a file missing from its folder is an error; the built-in page does not
    // fill the gap.
    if (safe && !opts_.testPage.empty()) {
      gchar* contents = nullptr;
      gsize len = 0;
      if (g_file_get_contents((opts_.testPage + path).c_str(), &contents, &len, nullptr)) {
        // The GBytes takes over the buffer and frees it with its last reference.
        data = g_bytes_new_take(contents, len);
      }
    } else if (safe) {
      // "/index.html" is looked up as "/app/quillfen/page/index.html".
      data = g_resources_lookup_data((kPagePrefix + path).c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
    }
    if (data == nullptr) {
      GError* err = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
      webkit_uri_scheme_request_finish_error(req, err);
      g_error_free(err);
      return;
    }
    GInputStream* in = g_memory_input_stream_new_from_bytes(data);
    WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(in, gint64(g_bytes_get_size(data)));
    webkit_uri_scheme_response_set_status(resp, 200, nullptr);
    webkit_uri_scheme_response_set_content_type(resp, mimeOf(path));
    SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // With headers of its own the response takes its type from them.
    soup_message_headers_append(h, "Content-Type", mimeOf(path));
    soup_message_headers_append(h, "Content-Security-Policy", kCsp);
    soup_message_headers_append(h, "X-Content-Type-Options", "nosniff");
    soup_message_headers_append(h, "Referrer-Policy", "no-referrer");
    // The response takes ownership of h, so it is not released below with the other objects.
    webkit_uri_scheme_response_set_http_headers(resp, h);
    webkit_uri_scheme_request_finish_with_response(req, resp);
    g_object_unref(resp);
    g_object_unref(in);
    g_bytes_unref(data);
  }

  // Navigation is allowed within the app's own page only, and new windows are refused. TRUE says
  // the decision has been made; FALSE leaves other kinds, such as responses, to WebKit's default.
  static gboolean onDecide(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType type, Window*) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
      WebKitNavigationAction* a =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(d));
      if (ownPage(webkit_uri_request_get_uri(webkit_navigation_action_get_request(a)))) {
        webkit_policy_decision_use(d);
      } else {
        webkit_policy_decision_ignore(d);
      }
      return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      webkit_policy_decision_ignore(d);
      return TRUE;
    }
    return FALSE;
  }

  // Only editing items stay: nothing in the menu may navigate, open or download.
  static gboolean onContextMenu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, gpointer) {
    // A copy is walked because removing an item changes the menu's own list.
    GList* items = g_list_copy(webkit_context_menu_get_items(menu));
    for (GList* i = items; i; i = i->next) {
      auto* item = static_cast<WebKitContextMenuItem*>(i->data);
      switch (webkit_context_menu_item_get_stock_action(item)) {
        case WEBKIT_CONTEXT_MENU_ACTION_COPY:
        case WEBKIT_CONTEXT_MENU_ACTION_CUT:
        case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
        case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT:
        case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
        case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
        case WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS:
        case WEBKIT_CONTEXT_MENU_ACTION_UNICODE:
        case WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI:
        case WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS:
        case WEBKIT_CONTEXT_MENU_ACTION_NO_GUESSES_FOUND:
        case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING:
        case WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING:
        case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_GRAMMAR:
        case WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD:
        case WEBKIT_CONTEXT_MENU_ACTION_COPY_IMAGE_TO_CLIPBOARD:
          break;
        // Everything not listed goes, separators included, so an action added by a newer WebKit is
        // left out by default.
        default:
          webkit_context_menu_remove(menu, item);
      }
    }
    g_list_free(items);
    // TRUE suppresses the menu, which happens when no item is left.
    return webkit_context_menu_get_n_items(menu) == 0;
  }

  // WebKit fetches a drag's data while it moves over the view; the paths are kept for the drop.
  static void onDragData(GtkWidget*, GdkDragContext* ctx, gint, gint, GtkSelectionData* data, guint, guint,
                         Window* w) {
    gchar** uris = gtk_selection_data_get_uris(data);
    // Data that is not a URI list, such as dragged text, leaves the stored paths untouched.
    if (uris == nullptr) return;
    std::vector<std::string> list;
    for (gchar** u = uris; *u; u++) list.emplace_back(*u);
    g_strfreev(uris);
    // Kept only to compare with the context of the drop; no reference is taken, so it must not be
    // dereferenced.
    w->dragContext_ = ctx;
    w->dragPaths_ = PathsFromURIs(list);
  }

  static gboolean onDragDrop(GtkWidget*, GdkDragContext* ctx, gint, gint, guint, Window* w) {
    // Paths from an earlier drag that never ended in a drop have another context and are not sent.
    if (ctx == w->dragContext_ && !w->dragPaths_.empty()) {
      json::array paths;
      for (auto& p : w->dragPaths_) paths.emplace_back(p);
      w->Emit("drop", std::move(paths));
    }
    w->dragContext_ = nullptr;
    w->dragPaths_.clear();
    return FALSE;  // WebKit still ends the drag for the page
  }

  static gboolean onMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, Window* w) {
    JSCContext* ctx = jsc_value_get_context(value);
    // For answers given at once, inside this handler. Answers from a task need the references
    // taken further down.
    auto answer = [ctx, reply](const std::string& text) {
      JSCValue* v = jsc_value_new_string(ctx, text.c_str());
      webkit_script_message_reply_return_value(reply, v);
      g_object_unref(v);
    };
    // Only the app's own page reaches the bound methods.
    if (w->view_ == nullptr || !ownPage(webkit_web_view_get_uri(w->view_))) {
      answer(ReplyError("refused"));
      return TRUE;
    }
    if (!jsc_value_is_string(value)) {
      answer(ReplyError("malformed call"));
      return TRUE;
    }
    // Returns a new string, freed right after parsing.
    gchar* text = jsc_value_to_string(value);
    auto call = ParseCall(text ? text : "");
    g_free(text);
    if (!call) {
      answer(ReplyError(call.error().Text()));
      return TRUE;
    }
    // The context and the reply must outlive this handler, because the task answers later. The
    // matching unrefs are in the callback at the end, after the reply has been sent.
    g_object_ref(ctx);
    webkit_script_message_reply_ref(reply);
    // App::Call may wait for the window's thread, as PickFiles does; called directly from here it
    // would block the very loop it waits for.
    w->runTask([w, call = std::move(*call), ctx, reply] {
      auto result = w->app_->Call(call.name, call.args);
      std::string text = result ? ReplyOK(*result) : ReplyError(result.error().Text());
      // JavaScript values and the reply belong to the window's thread, so only the finished text
      // crosses over from the task.
      onMain([ctx, reply, text = std::move(text)] {
        JSCValue* v = jsc_value_new_string(ctx, text.c_str());
        webkit_script_message_reply_return_value(reply, v);
        g_object_unref(v);
        webkit_script_message_reply_unref(reply);
        g_object_unref(ctx);
      });
    });
    return TRUE;
  }

  WindowOptions opts_;
  GtkApplication* gapp_ = nullptr;
  GThreadPool* pool_ = nullptr;
  // Tasks not yet over. runTask raises it and a callback on the window's thread lowers it; the
  // destructor waits for zero.
  std::atomic<int> inflight_{0};
  bool started_ = false;
  bool failed_ = false;

  // Owned by the window's thread.
  std::unique_ptr<CoreApi> core_;
  // Holds a plain pointer to core_. Members are destroyed in reverse order, so declaring it after
  // core_ makes it go first.
  std::unique_ptr<App> app_;
  std::unique_ptr<ColorScheme> scheme_;
  WebKitWebContext* context_ = nullptr;
  // Null before makeToplevel and again after "destroy". Anything that runs later must check it.
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  GtkCssProvider* css_ = nullptr;
  GtkFileChooserNative* pick_ = nullptr;
  AttentionWatch attention_;          // the window's thread only
  std::set<std::string> notified_;
  // Set exactly while a picker waits for an answer; an empty function means that a new one may
  // open.
  std::function<void(std::vector<std::string>)> pickDone_;
  GdkDragContext* dragContext_ = nullptr;
  std::vector<std::string> dragPaths_;
};

}  // namespace

// The window object is destroyed after Run has returned, so its destructor turns the main loop
// itself to finish open calls.
int RunWindow(const WindowOptions& opts, const char* argv0) {
  auto w = std::make_unique<Window>(opts);
  return w->Run(argv0);
}

}  // namespace qf::app
