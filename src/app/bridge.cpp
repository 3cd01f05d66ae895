/*
 * Holds the table of methods the page may call and checks each call against it. A message is first
 * read by ParseCall, which looks only at its outer shape; CheckArgs then compares the count and
 * type of the arguments with the table, and the reply functions wrap the outcome as JSON. The
 * table is constant and nothing here keeps state, so these functions can run on several threads at
 * once.
 */
#include "app/bridge.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>

namespace qf::app {

namespace json = boost::json;

namespace {

// A Method holds a span, not a copy, so these lists must be constants that live as long as the
// program.
constexpr std::array<Arg, 0> kNone{};
constexpr std::array kText{Arg::Text};
constexpr std::array kList{Arg::TextList};
constexpr std::array kTextBool{Arg::Text, Arg::Bool};
constexpr std::array kTextList{Arg::Text, Arg::TextList};
constexpr std::array kRequest{Arg::ShareRequest};

// Each name needs a branch in App::Call or App::forward as well, or calling it ends in Fatal. The
// argument list here is what lets those branches read arguments unchecked.
constexpr std::array kMethods{
    Method{"Hello", kNone},           Method{"PickFiles", kNone},
    Method{"Inspect", kList},         Method{"CreateShare", kRequest},
    Method{"Approve", kTextBool},     Method{"PauseShare", kNone},
    Method{"ContinueShare", kNone},   Method{"StopShare", kNone},
    Method{"ClearShare", kNone},      Method{"ContinueKeptShare", kText},
    Method{"RepickKeptShare", kTextList}, Method{"StopKeptShare", kText},
    Method{"CheckLink", kText},       Method{"OpenLink", kTextBool},
    Method{"Download", kNone},        Method{"SubmitPassword", kText},
    Method{"PauseDownload", kNone},   Method{"ContinueDownload", kNone},
    Method{"CheckNow", kNone},        Method{"TryAgain", kNone},
    Method{"CancelReceive", kNone},   Method{"StartOver", kNone},
    Method{"LeaveReceive", kNone},    Method{"ContinueKept", kText},
    Method{"CancelKept", kText},      Method{"ShowInFolder", kNone},
    Method{"SaveLog", kNone},
    Method{"CheckNetwork", kNone},    Method{"CopyText", kText},
    Method{"PasteText", kNone},       Method{"OpenURL", kText},
    Method{"About", kNone},           Method{"Quit", kNone},
};

// A NUL character is refused because C functions would take it for the end of the text and see
// only the part before it.
bool isText(const json::value& v) {
  return v.is_string() && v.get_string().find('\0') == json::string::npos;
}

bool isTextList(const json::value& v) {
  if (!v.is_array()) return false;
  for (const auto& e : v.get_array()) {
    if (!isText(e)) return false;
  }
  return true;
}

// A whole number within [lo, hi]; JSON from the page carries numbers as doubles at heart, so an
// integral double counts too.
bool isInt(const json::value& v, int64_t lo, int64_t hi) {
  if (v.is_int64()) return v.get_int64() >= lo && v.get_int64() <= hi;
  // Boost's parser uses the unsigned form only for numbers above the signed range. The test of hi
  // comes first because a negative limit would turn into a huge one in the cast.
  if (v.is_uint64()) return hi >= 0 && v.get_uint64() <= static_cast<uint64_t>(hi);
  if (v.is_double()) {
    double d = v.get_double();
    // The range is tested before the cast, since casting a double that does not fit is undefined.
    // The negated form catches NaN, for which both comparisons are false. So 3.0 passes as 3,
    // while 3.5 and 1e19 are refused.
    if (!(d > -9.2e18 && d < 9.2e18) || d != std::trunc(d)) return false;  // also NaN
    auto n = static_cast<int64_t>(d);
    return n >= lo && n <= hi;
  }
  return false;
}

// The texts are the second half of a sentence that CheckArgs begins, as in: CreateShare: argument
// 1 has a wrong type for "paths". An empty object passes, as every key is optional.
Status checkRequest(const json::value& v) {
  if (!v.is_object()) return Fail("must be an object");
  for (const auto& [key, val] : v.get_object()) {
    bool ok;
    if (key == "paths") ok = isTextList(val);
    else if (key == "downloads") ok = isInt(val, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max());
    else if (key == "expires") ok = isInt(val, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max());
    else if (key == "approve") ok = val.is_bool();
    else if (key == "password" || key == "from") ok = isText(val);
    else return Fail("has the unknown key \"" + std::string(key) + "\"");
    if (!ok) return Fail("has a wrong type for \"" + std::string(key) + "\"");
  }
  return {};
}

const char* argWord(Arg a) {
  switch (a) {
    case Arg::Text: return "a text";
    case Arg::Bool: return "true or false";
    case Arg::TextList: return "a list of texts";
    case Arg::ShareRequest: return "a share request";
  }
  return "?";
}

}  // namespace

std::span<const Method> Methods() { return kMethods; }

// Matches the exact spelling, case included. The pointer leads into the constant table and stays
// valid; null means no such method.
const Method* FindMethod(std::string_view name) {
  for (const auto& m : kMethods) {
    if (m.name == name) return &m;
  }
  return nullptr;
}

Status CheckArgs(std::string_view name, const json::array& args) {
  const Method* m = FindMethod(name);
  // The unknown name comes from the page and may be of any length, so at most 64 bytes of it are
  // repeated.
  if (m == nullptr) return Fail("unknown method \"" + std::string(name.substr(0, 64)) + "\"");
  std::string who(name);
  // The equal count is what keeps both indexes in the loop below within bounds.
  if (args.size() != m->args.size()) {
    return Failf("%s takes %zu argument(s), not %zu", who.c_str(), m->args.size(), args.size());
  }
  for (size_t i = 0; i < args.size(); i++) {
    Arg want = m->args[i];
    const json::value& v = args[i];
    bool ok = false;
    switch (want) {
      case Arg::Text: ok = isText(v); break;
      case Arg::Bool: ok = v.is_bool(); break;
      case Arg::TextList: ok = isTextList(v); break;
      case Arg::ShareRequest: {
        auto st = checkRequest(v);
        // Returned directly, because checkRequest knows which key was wrong and the general text
        // at the end of the loop would lose that. Arguments are counted from 1 in the texts.
        if (!st) return Failf("%s: argument %zu %s", who.c_str(), i + 1, st.error().what());
        ok = true;
        break;
      }
    }
    if (!ok) return Failf("%s: argument %zu must be %s", who.c_str(), i + 1, argWord(want));
  }
  return {};
}

Result<Call> ParseCall(std::string_view message) {
  boost::system::error_code ec;
  // With an error code given, malformed JSON is reported in ec instead of thrown.
  json::value v = json::parse(message, ec);
  if (ec || !v.is_object()) return Fail("malformed call");
  const auto& o = v.get_object();
  const json::value* name = o.if_contains("name");
  const json::value* args = o.if_contains("args");
  // The size test refuses extra keys beside "name" and "args". Whether the method exists is left
  // to CheckArgs.
  if (name == nullptr || !name->is_string() || args == nullptr || !args->is_array() || o.size() != 2) {
    return Fail("malformed call");
  }
  return Call{std::string(name->get_string()), args->get_array()};
}

std::string ReplyOK(const json::value& result) {
  // A null result still gives {"ok":null}, so the key is present even for methods that return
  // nothing.
  return json::serialize(json::object{{"ok", result}});
}

std::string ReplyError(std::string_view text) {
  return json::serialize(json::object{{"error", text}});
}

}  // namespace qf::app
