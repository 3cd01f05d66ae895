/*
 * Converts control messages and file entries to JSON and back. Encoding appends to one string
 * through ObjectWriter, which places commas and braces, with nested writers for the objects inside
 * lists. Decoding parses the whole text first, then hands each key to readField, which picks a
 * typed reader; the first mismatch ends the decoding with an error. The two directions are
 * separate lists of keys that must agree, because a key known only to the encoder is silently
 * dropped on reading. A table links message types to their wire names.
 */
#include "wire/msg.h"

#include <boost/json.hpp>
#include <charconv>
#include <limits>

#include "wire/utf8.h"

namespace qf::wire {

namespace {

namespace json = boost::json;

// Appends a JSON string. Only what JSON requires is escaped; invalid UTF-8 becomes U+FFFD.
void putString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<uint8_t>(s[i]);
    if (c >= 0x80) {
      utf8::Rune r = utf8::DecodeRune(s, i);
      // A bad byte is replaced rather than copied, and the loop moves on by the length DecodeRune
      // reports for it.
      if (r.cp < 0) {
        out += "\xEF\xBF\xBD";
      } else {
        out.append(s.substr(i, r.len));
      }
      i += r.len;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
}

template <typename N>
void putNumber(std::string& out, N v) {
  // The longest value, the smallest int64_t, takes 20 characters, so to_chars cannot run out of
  // room and its error code is not looked at.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// Writes keys in order, with the separating commas.
class ObjectWriter {
 public:
  explicit ObjectWriter(std::string& out) : out_(out) { out_ += '{'; }
  // The closing brace is written only when the writer goes out of scope, so the text is not
  // complete JSON before that.
  ~ObjectWriter() { out_ += '}'; }
  // A copy would add a second closing brace from its own destructor.
  ObjectWriter(const ObjectWriter&) = delete;
  ObjectWriter& operator=(const ObjectWriter&) = delete;

  // Writes the comma, key and colon and returns the output, to which the caller must append
  // exactly one value. The key is not escaped, so it has to be plain text without quotes or
  // backslashes.
  std::string& Key(std::string_view k) {
    if (!first_) out_ += ',';
    first_ = false;
    out_ += '"';
    out_ += k;
    out_ += "\":";
    return out_;
  }
  // An empty text is skipped unless always is set; Decode then leaves the field empty, so the
  // round trip gives the same record.
  void Str(std::string_view k, std::string_view v, bool always = false) {
    if (v.empty() && !always) return;
    putString(Key(k), v);
  }
  template <typename N>
  void Num(std::string_view k, N v) {
    // Zero is also the default in Msg, so a left-out number reads back as 0.
    if (v == 0) return;
    putNumber(Key(k), v);
  }
  template <typename N>
  void Opt(std::string_view k, const std::optional<N>& v) {
    // Presence decides here, not the value: a held 0 or false is written, and only an empty
    // optional is skipped.
    if (!v) return;
    if constexpr (std::is_same_v<N, bool>) {
      Key(k) += *v ? "true" : "false";
    } else {
      putNumber(Key(k), *v);
    }
  }
  void Bool(std::string_view k, bool v) {
    // False is left out, as it is the default on reading.
    if (v) Key(k) += "true";
  }
  void Strings(std::string_view k, const std::vector<std::string>& v, bool always = false) {
    if (v.empty() && !always) return;
    std::string& o = Key(k);
    if (v.empty()) {
      o += "null";  // an absent list of a record that always writes it
      return;
    }
    o += '[';
    for (size_t i = 0; i < v.size(); ++i) {
      if (i) o += ',';
      putString(o, v[i]);
    }
    o += ']';
  }

 private:
  // Held by reference and used again in the destructor, so the string must outlive the writer.
  // Nested writers share it and must be finished before the outer one continues.
  std::string& out_;
  bool first_ = true;
};

void putICEServer(std::string& out, const ICEServer& s) {
  ObjectWriter w(out);
  w.Strings("urls", s.URLs, true);
  w.Str("username", s.Username);
  w.Str("credential", s.Credential);
}

void putFileEntry(std::string& out, const FileEntry& e) {
  ObjectWriter w(out);
  // Name and size are written even when "" or 0, because readFileEntry refuses an entry that lacks
  // either key.
  w.Str("name", e.name, true);
  putNumber(w.Key("size"), e.size);
}

// ---- decoding ----

std::unexpected<Error> typeError(std::string_view key, const char* want) {
  // A string_view need not end in a zero byte, so the key is printed with an explicit length.
  return Failf("json: cannot read %.*s: want %s", int(key.size()), key.data(), want);
}

Status readString(std::string_view key, const json::value& v, std::string& out) {
  // Null counts as success and leaves out untouched, so a field keeps its default. The other field
  // readers follow the same rule.
  if (v.is_null()) return {};
  if (!v.is_string()) return typeError(key, "a string");
  out.assign(v.get_string().data(), v.get_string().size());
  return {};
}

Status readBool(std::string_view key, const json::value& v, bool& out) {
  if (v.is_null()) return {};
  if (!v.is_bool()) return typeError(key, "true or false");
  out = v.get_bool();
  return {};
}

template <typename N>
Result<N> readIntValue(std::string_view key, const json::value& v) {
  // Boost.JSON stores an integer as int64_t when it fits, as uint64_t when it is larger, and
  // otherwise as a double. Numbers written as 1.0 or 1e3 are doubles and fall through to the
  // error.
  if (v.is_int64()) {
    int64_t x = v.get_int64();
    if constexpr (std::is_signed_v<N>) {
      if (x >= int64_t(std::numeric_limits<N>::min()) && x <= int64_t(std::numeric_limits<N>::max())) return N(x);
    } else {
      // The sign is tested before the conversion to unsigned, which would turn -1 into a huge
      // value. For uint16_t, 65535 passes and 65536 does not.
      if (x >= 0 && uint64_t(x) <= uint64_t(std::numeric_limits<N>::max())) return N(x);
    }
  } else if (v.is_uint64()) {
    uint64_t x = v.get_uint64();
    if (x <= uint64_t(std::numeric_limits<N>::max())) return N(x);
  }
  return typeError(key, "an integer in range");
}

template <typename N>
Status readInt(std::string_view key, const json::value& v, N& out) {
  if (v.is_null()) return {};
  auto r = readIntValue<N>(key, v);
  if (!r) return std::unexpected(r.error());
  // Assigned only after the range check, so a failed read leaves the field as it was.
  out = *r;
  return {};
}

template <typename N>
Status readOpt(std::string_view key, const json::value& v, std::optional<N>& out) {
  // Null leaves the optional empty, which stays distinct from a present 0 or false.
  if (v.is_null()) return {};
  if constexpr (std::is_same_v<N, bool>) {
    if (!v.is_bool()) return typeError(key, "true or false");
    out = v.get_bool();
    return {};
  } else {
    auto r = readIntValue<N>(key, v);
    if (!r) return std::unexpected(r.error());
    out = *r;
    return {};
  }
}

Status readStrings(std::string_view key, const json::value& v, std::vector<std::string>& out) {
  if (v.is_null()) return {};
  if (!v.is_array()) return typeError(key, "a list of strings");
  out.clear();
  for (const json::value& e : v.get_array()) {
    // A null element is accepted by readString and so becomes an empty string in the list.
    std::string s;
    if (auto st = readString(key, e, s); !st) return st;
    out.push_back(std::move(s));
  }
  return {};
}

Result<ICEServer> readICEServer(const json::value& v) {
  ICEServer s;
  // A null element gives a server with no URLs instead of an error.
  if (v.is_null()) return s;
  if (!v.is_object()) return typeError("ice", "an object");
  for (const auto& kv : v.get_object()) {
    std::string_view k = kv.key();
    // Starts as success, so a key that matches none of the branches is passed over.
    Status st;
    if (k == "urls") st = readStrings(k, kv.value(), s.URLs);
    else if (k == "username") st = readString(k, kv.value(), s.Username);
    else if (k == "credential") st = readString(k, kv.value(), s.Credential);
    if (!st) return std::unexpected(st.error());
  }
  return s;
}

Result<FileEntry> readFileEntry(const json::value& v) {
  static const char* kNeeds = "file entry needs a name and a size";
  if (!v.is_object()) {
    if (v.is_null()) return Fail(kNeeds);
    return typeError("list", "an object");
  }
  const json::object& o = v.get_object();
  const json::value* name = o.if_contains("name");
  const json::value* size = o.if_contains("size");
  // Null has to be caught here, because readString would take it as success and leave an empty
  // name.
  if (name == nullptr || size == nullptr || name->is_null() || size->is_null()) return Fail(kNeeds);
  FileEntry e;
  if (auto st = readString("name", *name, e.name); !st) return std::unexpected(st.error());
  // Only the type and the int64_t range are checked here; the limits on sizes and names belong to
  // ValidateFileList.
  auto sz = readIntValue<int64_t>("size", *size);
  if (!sz) return std::unexpected(sz.error());
  e.size = *sz;
  return e;
}

Result<json::value> parseJSON(std::string_view text) {
  boost::system::error_code ec;
  // The overload with an error code reports bad syntax without throwing. Text left over after the
  // first value is an error too.
  json::value v = json::parse(json::string_view(text.data(), text.size()), ec);
  if (ec) return Fail("json: " + ec.message());
  return v;
}

// Routes one key to the reader for its field's type. A new Msg field needs a line here and one at
// its place in Encode; without the line here its key would count as unknown and its value would be
// lost without an error.
Status readField(Msg& m, std::string_view k, const json::value& v) {
  if (k == "t") return readString(k, v, m.T);
  if (k == "sid") return readString(k, v, m.SID);
  if (k == "d") return readString(k, v, m.D);
  if (k == "ice") {
    if (v.is_null()) return {};
    if (!v.is_array()) return typeError(k, "a list");
    // The list is replaced, not extended. An element that fails to read fails the whole message.
    m.ICE.clear();
    for (const json::value& e : v.get_array()) {
      auto s = readICEServer(e);
      if (!s) return std::unexpected(s.error());
      m.ICE.push_back(std::move(*s));
    }
    return {};
  }
  if (k == "code") return readString(k, v, m.Code);
  if (k == "v") return readInt(k, v, m.V);
  if (k == "pw") return readOpt(k, v, m.PW);
  if (k == "n") return readString(k, v, m.N);
  if (k == "p") return readString(k, v, m.P);
  if (k == "c") return readString(k, v, m.C);
  if (k == "name") return readString(k, v, m.Name);
  if (k == "size") return readOpt(k, v, m.Size);
  if (k == "mime") return readString(k, v, m.Mime);
  if (k == "chunk") return readInt(k, v, m.Chunk);
  if (k == "from") return readString(k, v, m.From);
  if (k == "approval") return readOpt(k, v, m.Approval);
  if (k == "sas") return readString(k, v, m.MatchNonce);
  if (k == "files") return readInt(k, v, m.Files);
  if (k == "fid") return readString(k, v, m.FID);
  if (k == "sdp") return readString(k, v, m.SDP);
  if (k == "start") return readOpt(k, v, m.Start);
  if (k == "cand") return readString(k, v, m.Cand);
  if (k == "mid") return readString(k, v, m.Mid);
  if (k == "mline") return readOpt(k, v, m.MLine);
  if (k == "net") return readString(k, v, m.Net);
  if (k == "netv") return readInt(k, v, m.NetV);
  if (k == "pv") return readInt(k, v, m.PV);
  if (k == "role") return readString(k, v, m.Role);
  if (k == "addr") return readStrings(k, v, m.Addr);
  if (k == "list") {
    if (v.is_null()) return {};
    if (!v.is_array()) return typeError(k, "a list");
    m.List.clear();
    for (const json::value& e : v.get_array()) {
      auto fe = readFileEntry(e);
      if (!fe) return std::unexpected(fe.error());
      m.List.push_back(std::move(*fe));
    }
    return {};
  }
  if (k == "more") return readBool(k, v, m.More);
  if (k == "reg") return readString(k, v, m.Reg);
  if (k == "pad") return readString(k, v, m.Pad);
  if (k == "bytes") return readOpt(k, v, m.Bytes);
  if (k == "reason") return readString(k, v, m.Reason);
  return {};  // unknown keys are ignored
}

}  // namespace

namespace {

struct TypeEntry {
  MsgType type;
  std::string_view name;
};

// Unknown has no row, which is what makes TypeName return "" for it and TypeOf return it for any
// name not listed. A new message type needs a row here, or it cannot be written or recognised by
// name.
constexpr TypeEntry kTypes[] = {
    {MsgType::Register, "register"}, {MsgType::Ready, "ready"},     {MsgType::Join, "join"},
    {MsgType::Joined, "joined"},     {MsgType::Sig, "sig"},         {MsgType::Leave, "leave"},
    {MsgType::Error, "error"},       {MsgType::Ping, "ping"},       {MsgType::Pong, "pong"},
    {MsgType::Hello, "hello"},       {MsgType::Auth, "auth"},       {MsgType::Meta, "meta"},
    {MsgType::Files, "files"},       {MsgType::Wait, "wait"},       {MsgType::Go, "go"},
    {MsgType::Punch, "punch"},       {MsgType::Offer, "offer"},     {MsgType::Answer, "answer"},
    {MsgType::Ice, "ice"},           {MsgType::IceDone, "ice-done"}, {MsgType::Enc, "enc"},
    {MsgType::Progress, "progress"}, {MsgType::Done, "done"},       {MsgType::Abort, "abort"},
};

}  // namespace

std::string_view TypeName(MsgType t) {
  for (const auto& e : kTypes)
    if (e.type == t) return e.name;
  // A message set to Unknown therefore gets an empty "t", and Decode refuses such a message.
  return {};
}

MsgType TypeOf(std::string_view name) {
  for (const auto& e : kTypes)
    if (e.name == name) return e.type;
  return MsgType::Unknown;
}

std::string Msg::Encode() const {
  std::string out;
  // An estimate that spares regrowth for the fields likely to be long: ten list entries add 480
  // bytes. The string still grows if the text turns out longer.
  out.reserve(128 + D.size() + C.size() + SDP.size() + Pad.size() + List.size() * 48);
  {
    // Lives in an inner block so that its destructor adds the closing brace before out is
    // returned.
    ObjectWriter w(out);
    w.Str("t", T, true);
    w.Str("sid", SID);
    w.Str("d", D);
    // An empty list is left out altogether, and Decode then leaves the field empty.
    if (!ICE.empty()) {
      std::string& o = w.Key("ice");
      o += '[';
      for (size_t i = 0; i < ICE.size(); ++i) {
        if (i) o += ',';
        putICEServer(o, ICE[i]);
      }
      o += ']';
    }
    w.Str("code", Code);
    w.Num("v", V);
    w.Opt("pw", PW);
    w.Str("n", N);
    w.Str("p", P);
    w.Str("c", C);
    w.Str("name", Name);
    w.Opt("size", Size);
    w.Str("mime", Mime);
    w.Num("chunk", Chunk);
    w.Str("from", From);
    w.Opt("approval", Approval);
    w.Str("sas", MatchNonce);
    w.Num("files", Files);
    w.Str("fid", FID);
    w.Str("sdp", SDP);
    w.Opt("start", Start);
    w.Str("cand", Cand);
    w.Str("mid", Mid);
    w.Opt("mline", MLine);
    w.Str("net", Net);
    w.Num("netv", NetV);
    w.Num("pv", PV);
    w.Str("role", Role);
    w.Strings("addr", Addr);
    if (!List.empty()) {
      std::string& o = w.Key("list");
      o += '[';
      for (size_t i = 0; i < List.size(); ++i) {
        if (i) o += ',';
        putFileEntry(o, List[i]);
      }
      o += ']';
    }
    w.Bool("more", More);
    w.Str("reg", Reg);
    w.Str("pad", Pad);
    w.Opt("bytes", Bytes);
    w.Str("reason", Reason);
  }
  return out;
}

Result<Msg> Decode(std::string_view text) {
  auto v = parseJSON(text);
  if (!v) return std::unexpected(v.error());
  // An array, a bare value or null at the top level is valid JSON but not a message.
  if (!v->is_object()) return Fail("json: cannot read a message: want an object");
  Msg m;
  for (const auto& kv : v->get_object()) {
    if (auto st = readField(m, kv.key(), kv.value()); !st) return std::unexpected(st.error());
  }
  // Checked after all keys because "t" may stand anywhere in the object. A missing, null or empty
  // type fails here, while an unfamiliar name is kept in T and reads as Unknown through Type().
  if (m.T.empty()) return Fail("message has no type");
  return m;
}

Result<FileEntry> DecodeFileEntry(std::string_view text) {
  auto v = parseJSON(text);
  if (!v) return std::unexpected(v.error());
  // Uses the same reader as the entries of a message's list, so both accept the same objects.
  return readFileEntry(*v);
}

std::string EncodeFileEntry(const FileEntry& e) {
  std::string out;
  // The writer inside putFileEntry is gone when the call returns, so out already has its closing
  // brace.
  putFileEntry(out, e);
  return out;
}

}  // namespace qf::wire
