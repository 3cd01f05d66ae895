/*
 * Runs the App object against two in-memory doubles, RecordingCore for the transfer core and
 * FakeServices for the desktop. Many tests push JSON arguments through App::Call and then compare
 * the returned JSON with what the doubles recorded. The link tests depend on call order: links
 * noted before Hello are held back, Hello opens them, and later ones open at once. The remaining
 * tests call free functions or small classes directly, for URL filtering, window sizing,
 * notifications, bridge messages and desktop detection.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <map>
#include <set>

#include "app/app.h"
#include "app/bridge.h"
#include "app/desktop_env.h"
#include "build_settings.h"

namespace qf::app {
namespace {

namespace json = boost::json;

// Two forms of a share link, a web address and the application's own scheme. Both must be
// recognised among program arguments, and their different texts show which link was opened and in
// what order.
constexpr char kLink[] = "https://rdv.example.org/s/AAAAAAAAAAAAAAAAAAAAAA#BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB";
constexpr char kLink2[] = "quillfen://rdv.example.org/s/CCCCCCCCCCCCCCCCCCCCCA#DDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDD";

// Records every call that reaches it, with its arguments as text.
class RecordingCore : public CoreApi {
 public:
  // Holds actions only. State queries such as Busy, SendState, RecvState, SavedPath and the kept
  // lists add nothing here, so a test can compare the exact list even when App asks for state in
  // between.
  std::vector<std::string> calls;
  // Empty means idle; any other text is what BeforeClose hands back in ask.
  std::string busy;
  std::string openError;  // OpenLink fails with this when set
  // Path of the finished download; empty while there is none to show.
  std::string saved;

  void note(std::string s) { calls.push_back(std::move(s)); }
  std::string Busy() override { return busy; }
  void Close() override {}
  json::value SendState() override { return json::object{{"state", "sharing"}}; }
  json::value RecvState() override { return json::object{{"state", "ready"}}; }
  std::string SavedPath() override { return saved; }
  Result<std::string> SaveLog() override {
    note("SaveLog");
    return std::string("/downloads/Quillfen diagnostic log.txt");
  }
  json::value KeptList() override { return json::array{json::object{{"id", "k"}}}; }
  json::value KeptShares() override { return json::array{}; }
  json::value Inspect(const std::vector<std::string>& p) override {
    note("Inspect " + std::to_string(p.size()));
    return json::object{{"files", json::array{}}};
  }
  // Puts the whole request on one line: number of paths, downloads, expiry, the word approve if
  // set, then password and sender around a bar. The refusal is fixed, which lets tests see how an
  // error from the core reaches the page.
  Status CreateShare(const ShareRequest& r) override {
    note("CreateShare " + std::to_string(r.paths.size()) + " " + std::to_string(r.downloads) + " " +
         std::to_string(r.expires) + " " + (r.approve ? "approve " : "") + r.password + "|" + r.from);
    return Fail("busy");
  }
  void Approve(const std::string& id, bool ok) override { note("Approve " + id + (ok ? " yes" : " no")); }
  // The comma operator records the call first and then yields the result; the same form is used by
  // the Status methods below.
  bool PauseShare() override { return note("PauseShare"), true; }
  bool ContinueShare() override { return note("ContinueShare"), false; }
  void StopShare() override { note("StopShare"); }
  void ClearShare() override { note("ClearShare"); }
  Status ContinueKeptShare(const std::string& id) override { return note("ContinueKeptShare " + id), Status{}; }
  Status RepickKeptShare(const std::string& id, const std::vector<std::string>& p) override {
    return note("RepickKeptShare " + id + " " + std::to_string(p.size())), Status{};
  }
  void StopKeptShare(const std::string& id) override { note("StopKeptShare " + id); }
  // Notes the call before deciding on failure, so an attempt that fails still appears in calls.
  Status OpenLink(const std::string& text, bool want) override {
    note("OpenLink " + text + (want ? " want" : ""));
    if (!openError.empty()) return Fail(openError);
    return {};
  }
  void Download() override { note("Download"); }
  void SubmitPassword(const std::string& p) override { note("SubmitPassword " + p); }
  void PauseDownload() override { note("PauseDownload"); }
  void ContinueDownload() override { note("ContinueDownload"); }
  void CheckNow() override { note("CheckNow"); }
  void TryAgain() override { note("TryAgain"); }
  void CancelReceive() override { note("CancelReceive"); }
  void StartOver() override { note("StartOver"); }
  void LeaveReceive() override { note("LeaveReceive"); }
  Status ContinueKept(const std::string& id) override { return note("ContinueKept " + id), Fail("gone"); }
  void CancelKept(const std::string& id) override { note("CancelKept " + id); }
};

// Keeps what App asked of the desktop and answers with fixed values. No real clipboard, browser or
// file manager is involved, so a test may run through all bound methods, Quit included.
class FakeServices : public Services {
 public:
  std::vector<std::string> opened, revealed, copied;
  std::vector<std::pair<std::string, std::string>> events;  // name, payload JSON
  int quits = 0;
  std::vector<std::string> PickFiles() override { return {"/tmp/a", "/tmp/b"}; }
  bool CopyText(const std::string& t) override { return copied.push_back(t), true; }
  std::string PasteText() override { return "pasted"; }
  void OpenURI(const std::string& u) override { opened.push_back(u); }
  // Set to false to act as a desktop where revealing a file fails; the path is recorded either
  // way.
  bool revealWorks = true;
  bool Reveal(const std::string& p) override {
    revealed.push_back(p);
    return revealWorks;
  }
  std::string CheckNetwork() override { return "open"; }
  void Quit() override { quits++; }
  // Stored as serialized text, so that a test compares the whole payload at once, including the
  // order of its members.
  void Emit(const std::string& name, json::value payload) override {
    events.emplace_back(name, json::serialize(payload));
  }
  json::object About() override { return {{"version", "1"}}; }
};

// Throws when the text is not a JSON array, so a typing mistake in a test row breaks the test
// instead of passing as a refused call.
json::array args(std::string_view text) { return json::parse(text).as_array(); }

// Every bound method with good and bad arguments: a bad one never reaches the core.
TEST(AppCall, ArgumentsAreCheckedBeforeTheCore) {
  struct Case {
    const char* method;
    const char* args;
    const char* reaches;  // what the core records; nullptr: refused before it
  };
  // Missing request members take empty or zero values: an empty object gives 0 paths, 0 downloads
  // and 0 expiry, hence "CreateShare 0 0 0 |". A number may be written 2.0 but not 2.5, must fit
  // its field (4294967296 is 2^32, 1e300 far larger), and is not read from a string. Unknown
  // members, wrong types, a wrong argument count and a text containing a NUL character are refused
  // too.
  const Case cases[] = {
      {"Inspect", R"([["/a","/b"]])", "Inspect 2"},
      {"Inspect", R"([[]])", "Inspect 0"},
      {"Inspect", R"(["/a"])", nullptr},
      {"Inspect", R"([["/a",3]])", nullptr},
      {"Inspect", R"([])", nullptr},
      {"CreateShare", R"([{"paths":["/a"],"downloads":3,"expires":3600,"approve":true,"password":"pw","from":"me"}])",
       "CreateShare 1 3 3600 approve pw|me"},
      {"CreateShare", R"([{}])", "CreateShare 0 0 0 |"},
      {"CreateShare", R"([{"downloads":2.0}])", "CreateShare 0 2 0 |"},
      {"CreateShare", R"([{"downloads":2.5}])", nullptr},
      {"CreateShare", R"([{"downloads":"2"}])", nullptr},
      {"CreateShare", R"([{"downloads":4294967296}])", nullptr},
      {"CreateShare", R"([{"expires":1e300}])", nullptr},
      {"CreateShare", R"([{"approve":1}])", nullptr},
      {"CreateShare", R"([{"paths":"/a"}])", nullptr},
      {"CreateShare", R"([{"password":null}])", nullptr},
      {"CreateShare", R"([{"colour":"red"}])", nullptr},
      {"CreateShare", R"([["/a"]])", nullptr},
      {"Approve", R"(["r1",true])", "Approve r1 yes"},
      {"Approve", R"(["r1","yes"])", nullptr},
      {"Approve", R"(["r1"])", nullptr},
      {"PauseShare", R"([])", "PauseShare"},
      {"PauseShare", R"([1])", nullptr},
      {"ContinueShare", R"([])", "ContinueShare"},
      {"StopShare", R"([])", "StopShare"},
      {"ClearShare", R"([])", "ClearShare"},
      {"ContinueKeptShare", R"(["ab"])", "ContinueKeptShare ab"},
      {"ContinueKeptShare", R"([12])", nullptr},
      {"RepickKeptShare", R"(["ab",["/x"]])", "RepickKeptShare ab 1"},
      {"RepickKeptShare", R"(["ab","/x"])", nullptr},
      {"StopKeptShare", R"(["ab"])", "StopKeptShare ab"},
      {"StopKeptShare", R"([null])", nullptr},
      {"OpenLink", R"(["some text",true])", "OpenLink some text want"},
      {"OpenLink", R"([5,true])", nullptr},
      {"OpenLink", R"(["x"])", nullptr},
      {"OpenLink", R"(["x\u0000y",false])", nullptr},
      {"Download", R"([])", "Download"},
      {"SubmitPassword", R"(["pw"])", "SubmitPassword pw"},
      {"SubmitPassword", R"([{"pw":1}])", nullptr},
      {"PauseDownload", R"([])", "PauseDownload"},
      {"ContinueDownload", R"([])", "ContinueDownload"},
      {"CheckNow", R"([])", "CheckNow"},
      {"TryAgain", R"([])", "TryAgain"},
      {"CancelReceive", R"([])", "CancelReceive"},
      {"StartOver", R"([])", "StartOver"},
      {"LeaveReceive", R"([])", "LeaveReceive"},
      {"LeaveReceive", R"([false])", nullptr},
      {"ContinueKept", R"(["k"])", "ContinueKept k"},
      {"CancelKept", R"(["k"])", "CancelKept k"},
      {"CancelKept", R"([["k"]])", nullptr},
      {"SaveLog", R"([])", "SaveLog"},
      {"SaveLog", R"(["x"])", nullptr},
      {"NoSuchMethod", R"([])", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.args);
    // New doubles for each row, so that calls holds the effect of this one call and nothing from
    // the row before.
    RecordingCore core;
    FakeServices os;
    App app(&core, os, "1.2.3");
    auto r = app.Call(c.method, args(c.args));
    if (c.reaches) {
      // Success here means that the call was accepted and forwarded. CreateShare and ContinueKept
      // fail inside RecordingCore, yet Call still has a value, because the core's refusal travels
      // as a result.
      ASSERT_TRUE(r.has_value()) << r.error().Text();
      ASSERT_EQ(core.calls.size(), 1u);
      EXPECT_EQ(core.calls[0], c.reaches);
    } else {
      EXPECT_FALSE(r.has_value());
      EXPECT_TRUE(core.calls.empty());
    }
  }
}

// The methods that need no core check their arguments the same way.
TEST(AppCall, ArgumentsOfTheWindowsOwnMethods) {
  // Each row has a wrong number of arguments or one of the wrong type, for instance a number where
  // CopyText takes a text.
  const std::pair<const char*, const char*> bad[] = {
      {"Hello", "[1]"},       {"PickFiles", R"(["x"])"}, {"CheckLink", "[]"},     {"CheckLink", "[true]"},
      {"CheckNetwork", "[0]"}, {"CopyText", "[]"},       {"CopyText", "[7]"},     {"PasteText", R"([""])"},
      {"OpenURL", "[{}]"},    {"About", "[null]"},       {"Quit", "[true]"},      {"ShowInFolder", "[1]"},
  };
  for (auto [m, a] : bad) {
    FakeServices os;
    App app(nullptr, os, "1");
    auto r = app.Call(m, args(a));
    EXPECT_FALSE(r.has_value()) << m << " " << a;
    // A refused call must leave no trace on the desktop either: nothing copied, nothing opened, no
    // quit.
    EXPECT_TRUE(os.copied.empty() && os.opened.empty() && os.quits == 0);
  }
  // Every bound method is in the table.
  EXPECT_EQ(Methods().size(), 33u);
}

// Pins the JSON form of each kind of answer. A Status becomes a text, empty on success and the
// error text otherwise; a bool stays a bool; a method without a result gives null; a list of paths
// gives an array.
TEST(AppCall, ResultsHaveThePagesShapes) {
  RecordingCore core;
  FakeServices os;
  App app(&core, os, "1.2.3");
  EXPECT_EQ(json::serialize(*app.Call("PickFiles", {})), R"(["/tmp/a","/tmp/b"])");
  EXPECT_EQ(*app.Call("CreateShare", args(R"([{}])")), json::value("busy"));
  EXPECT_EQ(*app.Call("ContinueKeptShare", args(R"(["x"])")), json::value(""));
  EXPECT_EQ(*app.Call("PauseShare", {}), json::value(true));
  EXPECT_TRUE(app.Call("Download", {})->is_null());
  EXPECT_EQ(*app.Call("CopyText", args(R"(["hi"])")), json::value(true));
  EXPECT_EQ(os.copied, std::vector<std::string>{"hi"});
  EXPECT_EQ(*app.Call("PasteText", {}), json::value("pasted"));
  // The answer is a reason code, with the empty text meaning that a link was found. The next check
  // shows that the link may stand inside other words.
  EXPECT_EQ(*app.Call("CheckLink", args(R"(["no link here"])")), json::value("not_link"));
  EXPECT_EQ(*app.Call("CheckLink", args(std::string("[\"see ") + kLink + "\"]")), json::value(""));
}

// Walks the whole method table with no core. Methods served by App and the desktop must still
// answer, and the rest must fail with the text about the build rather than crash on the null
// pointer.
TEST(AppCall, WithoutACoreForwardingMethodsFailAndTheRestWork) {
  FakeServices os;
  App app(nullptr, os, "1.2.3");
  for (const auto& m : Methods()) {
    json::array a;
    // Builds one acceptable value per declared argument type, so that the call gets past the
    // argument check. A new Arg kind needs its own branch here, since otherwise the array is too
    // short and the call is refused for that reason instead.
    for (Arg t : m.args) {
      if (t == Arg::Text) a.emplace_back("x");
      if (t == Arg::Bool) a.emplace_back(true);
      if (t == Arg::TextList) a.emplace_back(json::array{});
      if (t == Arg::ShareRequest) a.emplace_back(json::object{});
    }
    auto r = app.Call(std::string(m.name), a);
    // Methods expected to work without a core. ShowInFolder is not among them, as it needs the
    // core's saved path. OpenURL is called with "x" and still succeeds, because an address that is
    // not allowed is skipped without an error.
    static const std::set<std::string_view> own{"Hello",    "PickFiles", "CheckLink", "CheckNetwork", "CopyText",
                                                "PasteText", "OpenURL",  "About",     "Quit"};
    if (own.contains(m.name)) {
      EXPECT_TRUE(r.has_value()) << m.name;
    } else {
      ASSERT_FALSE(r.has_value()) << m.name;
      EXPECT_NE(r.error().Text().find("not available in this build"), std::string::npos);
    }
  }
  // Even without a core the first answer has its full shape: lists are empty arrays and states are
  // empty texts, so the page can read them without testing for missing members. The notice member
  // appears just when a waiting link had something to report.
  auto h = app.Call("Hello", {})->as_object();
  EXPECT_EQ(h["version"], "1.2.3");
  EXPECT_EQ(json::serialize(h["send"].at("files")), "[]");
  EXPECT_EQ(json::serialize(h["send"].at("receivers")), "[]");
  EXPECT_EQ(json::serialize(h["receive"].at("files")), "[]");
  EXPECT_EQ(h["send"].at("state"), "");
  EXPECT_EQ(json::serialize(h["kept"]), "[]");
  EXPECT_EQ(json::serialize(h["keptShares"]), "[]");
  EXPECT_EQ(h["open"], "");
  EXPECT_FALSE(h.contains("notice"));
}

TEST(AppCall, ShowInFolderRevealsOnlyAFinishedDownload) {
  RecordingCore core;
  FakeServices os;
  App app(&core, os, "1");
  // With no saved path the call itself succeeds but asks nothing of the desktop.
  ASSERT_TRUE(app.Call("ShowInFolder", {}));
  EXPECT_TRUE(os.revealed.empty());
  core.saved = "/home/u/Downloads/a.txt";
  auto shown = app.Call("ShowInFolder", {});
  ASSERT_TRUE(shown);
  EXPECT_EQ(*shown, json::value(true));
  EXPECT_EQ(os.revealed, std::vector<std::string>{"/home/u/Downloads/a.txt"});
  // No file manager: the page hears it, to say so.
  os.revealWorks = false;
  shown = app.Call("ShowInFolder", {});
  ASSERT_TRUE(shown);
  EXPECT_EQ(*shown, json::value(false));
}

// Someone asking for approval and a finished download call for the person when the window is in
// the background; each occurrence once, a new one again.
TEST(Attention, AskingAndSavedOnceEach) {
  // Builds a send view from pairs of receiver id and state; the matching code is the same in all
  // rows.
  auto send = [](std::vector<std::pair<std::string, std::string>> rows) {
    json::array a;
    for (auto& [id, state] : rows) a.push_back(json::object{{"id", id}, {"state", state}, {"code", "123 456"}});
    return json::value(json::object{{"state", "sharing"}, {"receivers", a}});
  };
  auto recv = [](std::string state) {
    return json::value(json::object{{"state", state}, {"savedName", "Report.pdf"}});
  };
  // One watch is used throughout because it remembers what it has reported. The checks below
  // therefore form a sequence, and moving one changes the outcome of those after it.
  AttentionWatch w;
  EXPECT_FALSE(w.Seen("send", send({{"a", "connecting"}})));
  auto n = w.Seen("send", send({{"a", "ask"}}));
  ASSERT_TRUE(n);
  EXPECT_EQ(n->id, "approval");
  EXPECT_EQ(n->title, "Someone is waiting for your approval.");
  EXPECT_EQ(n->body, "Matching code 123 456");
  EXPECT_FALSE(w.Seen("send", send({{"a", "ask"}})));  // the same request, a later view
  // A new id is a new occurrence, even though the earlier receiver is still listed in another
  // state.
  EXPECT_TRUE(w.Seen("send", send({{"b", "ask"}, {"a", "approved"}})));
  EXPECT_FALSE(w.Seen("receive", recv("receiving")));
  n = w.Seen("receive", recv("done"));
  ASSERT_TRUE(n);
  EXPECT_EQ(n->id, "saved");
  EXPECT_EQ(n->body, "Saved \u201CReport.pdf\u201D.");
  EXPECT_FALSE(w.Seen("receive", recv("done")));
  // Leaving the done state raises nothing itself, but it rearms the watch, which is why the
  // following done is reported again.
  EXPECT_FALSE(w.Seen("receive", recv("")));
  EXPECT_TRUE(w.Seen("receive", recv("done")));  // the next download
  // Views other than send and receive are ignored, even when their payload is an array rather than
  // an object.
  EXPECT_FALSE(w.Seen("kept", json::array{}));
}

// The mail address must be followed by the end of the text or by a question mark, and the site by
// a slash. A plain prefix comparison would also accept longer host names, a second recipient after
// a comma, or the site's name used as the user part before an @ sign.
TEST(OpenURL, OnlyTheSupportAddressAndTheProductSite) {
  const std::string mail = settings::kSupportMail;
  const std::string site = settings::kProductURL;
  // The row with substr(5) drops the leading "https" from the site and puts "http" in its place,
  // which gives the same address without encryption. This relies on the product setting starting
  // with "https".
  const std::pair<std::string, bool> cases[] = {
      {"mailto:" + mail, true},
      {"mailto:" + mail + "?subject=Hi&body=x", true},
      {"mailto:" + mail + ".evil.example", false},
      {"mailto:" + mail + "x", false},
      {"mailto:" + mail + ",other@evil.example", false},
      {"mailto:someone@else.example", false},
      {"MAILTO:" + mail, false},
      {site + "/", true},
      {site + "/help?x=1", true},
      {site, false},
      {site + ".evil.example/", false},
      {site + "@evil.example/", false},
      {"http" + site.substr(5) + "/", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"", false},
  };
  for (const auto& [url, ok] : cases) {
    EXPECT_EQ(AllowedURL(url, mail, site), ok) << url;
    FakeServices os;
    App app(nullptr, os, "1");
    // The call reports success for refused addresses as well; whether one was opened can be told
    // from os.opened alone.
    ASSERT_TRUE(app.Call("OpenURL", json::array{json::value(url)}));
    EXPECT_EQ(os.opened.size(), ok ? 1u : 0u) << url;
  }
  // With an empty mail setting, "mailto:" plus the setting would equal this address exactly, so
  // empty settings need a case of their own.
  EXPECT_FALSE(AllowedURL("mailto:", "", "")) << "empty settings allow nothing";
}

// The rows follow one rule: the height is the screen less 96, held between 480 and 720, and the
// minimum height is 520 or the height if that is smaller. A screen of 815 gives 719 and one of 600
// gives 504 for both, while 500 would give 404 and is raised to 480. A screen height of zero or
// below keeps the default size.
TEST(WindowFit, ScreenHeightRule) {
  const struct {
    int screen, height, minHeight;
    bool resized;
  } cases[] = {
      {1080, 720, 520, false}, {816, 720, 520, false}, {815, 719, 520, true}, {800, 704, 520, true},
      {616, 520, 520, true},   {600, 504, 504, true},  {576, 480, 480, true}, {500, 480, 480, true},
      {0, 720, 520, false},    {-5, 720, 520, false},
  };
  for (const auto& c : cases) {
    WindowFit f = FitToScreen(c.screen);
    EXPECT_EQ(f.width, 480) << c.screen;
    EXPECT_EQ(f.height, c.height) << c.screen;
    EXPECT_EQ(f.minHeight, c.minHeight) << c.screen;
    EXPECT_EQ(f.resized, c.resized) << c.screen;
  }
}

// Arguments that are not links are skipped, and of two links the second is dropped.
TEST(LinkHandOver, StartArgumentsKeepTheFirstLink) {
  RecordingCore core;
  FakeServices os;
  App app(&core, os, "1");
  app.NoteStart({"--flag-like", "not a link", kLink, kLink2});
  EXPECT_EQ(app.Pending(), std::vector<std::string>{kLink});
  // Each NoteStart replaces what was waiting, so arguments without a link leave the list empty.
  app.NoteStart({"nothing here"});
  EXPECT_TRUE(app.Pending().empty());
}

// Unlike a second NoteStart, a second launch adds its link behind the one already waiting. Words
// without a link add nothing.
TEST(LinkHandOver, PendingUntilHelloAndTheLaterLinkDecides) {
  RecordingCore core;
  FakeServices os;
  App app(&core, os, "1");
  app.NoteStart({kLink});
  app.SecondLaunch({"just words"});
  app.SecondLaunch({kLink2});
  EXPECT_EQ(app.Pending(), (std::vector<std::string>{kLink, kLink2}));
  EXPECT_TRUE(core.calls.empty()) << "nothing opens before the page is ready";
  EXPECT_TRUE(os.events.empty());

  core.openError = "";
  auto h = app.Call("Hello", {})->as_object();
  // Hello opens the waiting links in the order they came. The recorded texts lack the "want"
  // suffix, so links from outside are opened with that flag false.
  EXPECT_EQ(core.calls, (std::vector<std::string>{std::string("OpenLink ") + kLink, std::string("OpenLink ") + kLink2}));
  // Names the view the page should show; the last link opened without an error, so it is the
  // receiving one, and no notice is needed.
  EXPECT_EQ(h["open"], "receive");
  EXPECT_FALSE(h.contains("notice"));
  EXPECT_EQ(h["send"].at("state"), "sharing");
  EXPECT_EQ(h["receive"].at("state"), "ready");
  EXPECT_EQ(json::serialize(h["kept"]), R"([{"id":"k"}])");
  EXPECT_TRUE(app.Pending().empty());
  EXPECT_TRUE(app.Ready());
}

TEST(LinkHandOver, ALaterFailureOverwritesAnEarlierSuccess) {
  struct FailSecond : RecordingCore {
    Status OpenLink(const std::string& text, bool want) override {
      // Recording comes first, which makes calls.size() equal to 2 during the second link and lets
      // that one alone fail.
      RecordingCore::OpenLink(text, want);
      if (calls.size() == 2) return Fail("busy");
      return {};
    }
  } core;
  FakeServices os;
  App app(&core, os, "1");
  app.NoteStart({kLink});
  app.SecondLaunch({kLink2});
  auto h = app.Call("Hello", {})->as_object();
  // The outcome of the last link replaces that of the first: open is empty although the first link
  // did open, and notice carries the error.
  EXPECT_EQ(h["open"], "");
  EXPECT_EQ(h["notice"], "busy");
}

// Once Hello has been answered there is no later reply to carry the outcome, so a link from a
// second launch is reported through an "external" event with the same two members, open and
// notice.
TEST(LinkHandOver, AfterHelloALinkOpensAtOnceAndIsAnnounced) {
  RecordingCore core;
  FakeServices os;
  App app(&core, os, "1");
  ASSERT_TRUE(app.Call("Hello", {}));
  app.SecondLaunch({"no link"});
  EXPECT_TRUE(os.events.empty()) << "a launch without a link only brings the window forward";
  app.SecondLaunch({kLink2});
  ASSERT_EQ(os.events.size(), 1u);
  EXPECT_EQ(os.events[0].first, "external");
  EXPECT_EQ(os.events[0].second, R"({"open":"receive","notice":""})");
  core.openError = "busy";
  app.SecondLaunch({kLink});
  ASSERT_EQ(os.events.size(), 2u);
  EXPECT_EQ(os.events[1].second, R"({"open":"","notice":"busy"})");
  // A link that failed to open is not kept for another try.
  EXPECT_TRUE(app.Pending().empty());
}

// Hello still succeeds; the missing core shows up as the notice for the waiting link.
TEST(LinkHandOver, WithoutACoreTheLinkReportsWhyItDidNotOpen) {
  FakeServices os;
  App app(nullptr, os, "1");
  app.NoteStart({kLink});
  auto h = app.Call("Hello", {})->as_object();
  EXPECT_EQ(h["open"], "");
  EXPECT_EQ(h["notice"], kNoCore);
}

// BeforeClose asks the core anew each time, so the text in ask follows the change from sharing to
// receiving. After Quit the answer is to allow the close even though the core still reports that
// it is busy.
TEST(CloseGuard, AsksWhileBusyUntilQuit) {
  RecordingCore core;
  FakeServices os;
  App app(&core, os, "1");
  EXPECT_TRUE(app.BeforeClose().allow) << "idle closes at once";
  core.busy = "sharing";
  CloseVerdict v = app.BeforeClose();
  EXPECT_FALSE(v.allow);
  EXPECT_EQ(v.ask, "sharing");
  core.busy = "receiving";
  EXPECT_EQ(app.BeforeClose().ask, "receiving");
  ASSERT_TRUE(app.Call("Quit", {}));
  EXPECT_EQ(os.quits, 1);
  EXPECT_TRUE(app.BeforeClose().allow) << "Quit confirmed the close";
}

TEST(ShowOnce, OnlyTheFirstCallerShows) {
  FakeServices os;
  App app(nullptr, os, "1");
  EXPECT_TRUE(app.ShowOnce());
  EXPECT_FALSE(app.ShowOnce());
}

// A message must be an object with exactly two members, a text name and an array args. The bad
// inputs cover empty text, an array, missing members, wrong types, an extra member and JSON that
// breaks off.
TEST(BridgeMessage, ParseAndReply) {
  auto c = ParseCall(R"({"name":"OpenLink","args":["x",true]})");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->name, "OpenLink");
  EXPECT_EQ(c->args.size(), 2u);
  for (const char* bad : {"", "[]", "{}", R"({"name":1,"args":[]})", R"({"name":"Hello"})",
                          R"({"name":"Hello","args":{}})", R"({"name":"Hello","args":[],"x":1})", "{\"name\":"}) {
    EXPECT_FALSE(ParseCall(bad)) << bad;
  }
  // A reply has one member, ok or error, which is how the page tells them apart. A null result is
  // still written out, and quotes in an error text are escaped.
  EXPECT_EQ(ReplyOK(json::array{1}), R"({"ok":[1]})");
  EXPECT_EQ(ReplyOK(nullptr), R"({"ok":null})");
  EXPECT_EQ(ReplyError("no \"way\""), R"({"error":"no \"way\""})");
}

// PRETTY_NAME wins wherever it stands in the text, then NAME followed by VERSION_ID if there is
// one, then the second argument. Values may be bare or in single or double quotes, with backslash
// escapes resolved.
TEST(DesktopEnv, SystemNameFromOsRelease) {
  EXPECT_EQ(SystemName("NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n", "k"),
            "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(SystemName("# comment\nNAME=Fedora\nVERSION_ID=40\n", "k"), "Fedora 40");
  EXPECT_EQ(SystemName("NAME='Arch Linux'\n", "k"), "Arch Linux");
  EXPECT_EQ(SystemName("PRETTY_NAME=\"A \\\"quoted\\\" one\"\n", "k"), "A \"quoted\" one");
  EXPECT_EQ(SystemName("", "Linux 6.1.0"), "Linux 6.1.0");
}

TEST(DesktopEnv, InstalledFrom) {
  // Passes the environment lookup and the file check in as functions, so that the result does not
  // depend on how the test machine itself is set up.
  auto run = [](std::map<std::string, std::string> env, bool flatpakInfo) {
    return InstalledFrom(
        [&](const char* n) -> std::optional<std::string> {
          auto it = env.find(n);
          return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
        },
        [&](const char* p) { return flatpakInfo && std::string(p) == "/.flatpak-info"; });
  };
  EXPECT_EQ(run({}, false), "website");
  EXPECT_EQ(run({{"FLATPAK_ID", "app.quillfen.Quillfen"}}, false), "Flatpak");
  // Either sign of Flatpak is enough, the variable or the info file. In contrast, a SNAP variable
  // that is set but empty counts as not set.
  EXPECT_EQ(run({}, true), "Flatpak");
  EXPECT_EQ(run({{"SNAP", "/snap/quillfen/1"}}, false), "Snap");
  EXPECT_EQ(run({{"SNAP", ""}}, false), "website");
}

// Percent escapes are decoded, and the host may be absent or localhost. Other schemes, other hosts
// and text that is no URI are left out without an error, and the rest keep their order.
TEST(DesktopEnv, DroppedURIsBecomeLocalPaths) {
  EXPECT_EQ(PathsFromURIs({"file:///home/u/a%20b.txt", "file://localhost/tmp/x", "https://example.org/f",
                           "file://otherhost/share/f", "not a uri"}),
            (std::vector<std::string>{"/home/u/a b.txt", "/tmp/x"}));
}

// In the desktop portal's setting 1 means prefer dark and 2 prefer light. No preference (0) and
// values outside the known range, such as 7, give no answer instead of a guess.
TEST(DesktopEnv, PortalColourScheme) {
  EXPECT_EQ(ColorScheme::FromPortal(1), std::optional<bool>(true));
  EXPECT_EQ(ColorScheme::FromPortal(2), std::optional<bool>(false));
  EXPECT_EQ(ColorScheme::FromPortal(0), std::nullopt);
  EXPECT_EQ(ColorScheme::FromPortal(7), std::nullopt);
}

}  // namespace
}  // namespace qf::app
