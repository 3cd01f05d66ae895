// The views as the page reads them: keys, their order, omitted keys, arrays never null.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "desktop/core.h"
#include "desktop/views.h"

namespace qf::desktop {
namespace {

namespace json = boost::json;

// Compares the serialized views with exact text, so a renamed, reordered, added or dropped key
// fails here. Each view is written once empty and once filled in, which together show the keys
// that are present at all times and the ones that appear only with a value. The list rows and the
// picked files follow in the same way. The last test goes in the opposite direction and reads the
// page's JSON into a ShareRequest, where each refused input gives the same "bad options" error.
TEST(CoreViews, EmptySendView) {
  EXPECT_EQ(json::serialize(ToJson(SendView{})),
            R"({"state":"","name":"","count":0,"size":0,"files":[],"downloads":0,"expires":0,"approve":false,)"
            R"("password":false,"online":false,"offline":false,"paused":false,"completed":0,"attempts":0,)"
            R"("receivers":[]})");
}

TEST(CoreViews, FullSendView) {
  SendView v;
  v.state = "ended";
  v.end = "failed";
  v.link = "https://h/s/a#b";
  v.name = "a.txt";
  v.count = 1;
  v.size = 5;
  // The file's time is set to 9 seconds but has no key in the output: the page gets path, name and
  // size.
  v.files = {FileInfo{"/x/a.txt", "a.txt", 5, TimePoint(std::chrono::seconds(9))}};
  v.downloads = 3;
  v.expires = 3600;
  v.approve = v.password = v.online = v.offline = v.paused = true;
  v.completed = 2;
  v.attempts = 1;
  // Filled by position, so the order of the fields in ReceiverView matters here. A field inserted
  // in the middle would shift the values behind it.
  ReceiverView full{"s1", "no_direct", "123 456", 10, 20, 1000, 50, "open", "strict-random", "timeout", "report"};
  // Only id and state are set. "bytes" and "total" are still written as 0, while "code", "since",
  // "took", both nets, "detail" and "report" are left out.
  ReceiverView bare;
  bare.id = "s2";
  bare.state = "sending";
  v.receivers = {full, bare};
  v.error = "boom";
  EXPECT_EQ(json::serialize(ToJson(v)),
            R"({"state":"ended","end":"failed","link":"https://h/s/a#b","name":"a.txt","count":1,"size":5,)"
            R"("files":[{"path":"/x/a.txt","name":"a.txt","size":5}],"downloads":3,"expires":3600,"approve":true,)"
            R"("password":true,"online":true,"offline":true,"paused":true,"completed":2,"attempts":1,)"
            R"("receivers":[{"id":"s1","state":"no_direct","code":"123 456","bytes":10,"total":20,"since":1000,)"
            R"("took":50,"net":"open","peerNet":"strict-random","detail":"timeout","report":"report"},)"
            R"({"id":"s2","state":"sending","bytes":0,"total":0}],"error":"boom"})");
}

TEST(CoreViews, EmptyRecvView) {
  // Flags, numbers such as "bytes" and the file list are written even when false, zero or empty.
  // Keys such as "phase", "link", "wait", "nextCheck" and "savedPath" are absent until they have a
  // value.
  EXPECT_EQ(json::serialize(ToJson(RecvView{})),
            R"({"state":"","name":"","size":0,"count":0,"files":[],"approval":false,"wrong":false,"held":false,)"
            R"("bytes":0,"total":0,"canPause":false,"kept":false,"changed":false,"checking":false,"stopped":false})");
}

TEST(CoreViews, FullRecvView) {
  // Every key that the empty view omits gets a value here, so the expected text also fixes where
  // each of them stands among the others.
  RecvView v;
  v.state = "done";
  v.phase = "connected";
  v.link = "https://h/s/a#b";
  v.name = "n";
  v.size = 7;
  v.count = 2;
  v.files = {FileRow{"a", 3}, FileRow{"b", 4}};
  v.from = "me";
  v.approval = true;
  v.code = "111 222";
  v.wrong = v.held = true;
  v.bytes = 7;
  v.total = 7;
  v.canPause = true;
  v.wait = "away";
  v.kept = v.changed = v.checking = v.stopped = true;
  v.nextCheck = 99;
  v.error = "save";
  v.net = "open";
  v.peerNet = "blocked";
  v.report = "r";
  v.savedPath = "/d/n";
  v.savedName = "n";
  v.savedCount = 2;
  v.renamed = true;
  EXPECT_EQ(json::serialize(ToJson(v)),
            R"({"state":"done","phase":"connected","link":"https://h/s/a#b","name":"n","size":7,"count":2,)"
            R"("files":[{"name":"a","size":3},{"name":"b","size":4}],"from":"me","approval":true,"code":"111 222",)"
            R"("wrong":true,"held":true,"bytes":7,"total":7,"canPause":true,"wait":"away","kept":true,)"
            R"("changed":true,"checking":true,"stopped":true,"nextCheck":99,"error":"save","net":"open",)"
            R"("peerNet":"blocked","report":"r","savedPath":"/d/n","savedName":"n","savedCount":2,"renamed":true})");
}

TEST(CoreViews, ListsAndPicked) {
  EXPECT_EQ(json::serialize(ToJson(std::vector<KeptRow>{})), "[]");
  EXPECT_EQ(json::serialize(ToJson(std::vector<KeptShareRow>{})), "[]");
  EXPECT_EQ(json::serialize(ToJson(std::vector<KeptRow>{{"ab", "f", 65536, 200000}})),
            R"([{"id":"ab","name":"f","bytes":65536,"size":200000}])");
  // Rows of this list omit nothing: the first one keeps its empty name and its zeros, unlike the
  // optional keys of the two views.
  EXPECT_EQ(json::serialize(ToJson(std::vector<KeptShareRow>{{"ab", "", 2, 0, 0, 0, false}, {"cd", "x", 1, 5, 4, 7, true}})),
            R"([{"id":"ab","name":"","count":2,"downloads":0,"done":0,"ends":0,"pick":false},)"
            R"({"id":"cd","name":"x","count":1,"downloads":5,"done":4,"ends":7,"pick":true}])");
  EXPECT_EQ(json::serialize(ToJson(Picked{})), R"({"files":[],"folders":0,"missing":0,"empty":[]})");
  // Again by position: one file, 1 folder, 2 missing, and one name in `empty`.
  Picked p{{FileInfo{"/a", "a", 1, {}}}, 1, 2, {"e"}};
  EXPECT_EQ(json::serialize(ToJson(p)),
            R"({"files":[{"path":"/a","name":"a","size":1}],"folders":1,"missing":2,"empty":["e"]})");
}

// The page's request: a wrong type or a number that time arithmetic cannot hold is refused.
TEST(CoreViews, ShareRequestFromJson) {
  struct Case {
    const char* json;
    bool ok;
  };
  // 3600.0 passes because it is a whole number, while 1.5 does not. 9223372036854775807 is the
  // largest signed 64-bit value: it fits the type but is refused as a duration.
  // 18446744073709551615 fits only an unsigned 64-bit number, and 4294967296 is 2^32, one more
  // than 32 bits can hold. Null does not count as a key left out, and an unknown key is refused
  // instead of ignored.
  const Case cases[] = {
      {R"({"paths":["/a"],"downloads":2,"expires":3600,"approve":true,"password":"p","from":"f"})", true},
      {R"({"expires":3600.0})", true},
      {R"({"expires":"3600"})", false},
      {R"({"expires":1e300})", false},
      {R"({"expires":9223372036854775807})", false},
      {R"({"expires":18446744073709551615})", false},
      {R"({"downloads":1.5})", false},
      {R"({"downloads":4294967296})", false},
      {R"({"downloads":null})", false},
      {R"({"approve":1})", false},
      {R"({"paths":"/a"})", false},
      {R"({"paths":[1]})", false},
      {R"({"other":1})", false},
      {R"([])", false},
  };
  for (const auto& c : cases) {
    // Each text is valid JSON, so parsing succeeds and the refusal comes from the conversion.
    auto r = ShareRequestFromJson(json::parse(c.json));
    EXPECT_EQ(r.has_value(), c.ok) << c.json;
    if (!r) {
      EXPECT_EQ(r.error().Text(), "bad options") << c.json;
    }
  }
  // "approve" and "password" are left out here, and the request is still accepted: keys are
  // optional.
  auto r = ShareRequestFromJson(json::parse(R"({"paths":["/a","/b"],"downloads":2,"expires":60,"from":"x"})"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->paths.size(), 2u);
  EXPECT_EQ(r->downloads, 2);
  EXPECT_EQ(r->expires, 60);
  EXPECT_EQ(r->from, "x");
}

}  // namespace
}  // namespace qf::desktop
