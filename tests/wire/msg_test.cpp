/*
 * Pins down the JSON form of wire messages: type names, key order, which fields are left out, and
 * what decoding refuses. Encoding is compared with exact text, and decoding is checked through
 * round trips and hand-written input. A message keeps its type as text in T, and Type() maps that
 * text to the enum, so a type that is not known still survives as text. fullMsg supplies the
 * filled record shared by the key order test and the round trip.
 */
#include "wire/msg.h"

#include <gtest/gtest.h>

namespace qf::wire {
namespace {

TEST(MsgType, NamesOnTheWire) {
  // These strings are what peers exchange, so renaming one breaks communication with a peer that
  // uses the old name. Note the hyphen in "ice-done".
  const std::pair<MsgType, const char*> cases[] = {
      {MsgType::Register, "register"}, {MsgType::Ready, "ready"},   {MsgType::Join, "join"},
      {MsgType::Joined, "joined"},     {MsgType::Sig, "sig"},       {MsgType::Leave, "leave"},
      {MsgType::Error, "error"},       {MsgType::Ping, "ping"},     {MsgType::Pong, "pong"},
      {MsgType::Hello, "hello"},       {MsgType::Auth, "auth"},     {MsgType::Meta, "meta"},
      {MsgType::Files, "files"},       {MsgType::Wait, "wait"},     {MsgType::Go, "go"},
      {MsgType::Punch, "punch"},       {MsgType::Offer, "offer"},   {MsgType::Answer, "answer"},
      {MsgType::Ice, "ice"},           {MsgType::IceDone, "ice-done"}, {MsgType::Enc, "enc"},
      {MsgType::Progress, "progress"}, {MsgType::Done, "done"},     {MsgType::Abort, "abort"},
  };
  for (const auto& [type, name] : cases) {
    EXPECT_EQ(TypeName(type), name);
    EXPECT_EQ(TypeOf(name), type) << name;
    Msg m = Msg::Of(type);
    EXPECT_EQ(m.T, name);
    EXPECT_EQ(m.Type(), type);
    auto back = Decode(m.Encode());
    ASSERT_TRUE(back) << name;
    EXPECT_EQ(back->Type(), type) << name;
  }
}

TEST(MsgType, AnyOtherTextIsUnknown) {
  // Matching is exact: case, surrounding spaces and a different separator all lead to Unknown,
  // with no trimming or folding.
  for (const char* name : {"", "x", "Leave", "ICE", "ice_done", "icedone", " ice", "ice ", "error\n"})
    EXPECT_EQ(TypeOf(name), MsgType::Unknown) << name;
  EXPECT_EQ(TypeName(MsgType::Unknown), "");
  Msg m;
  // The text stays in T even though the enum has no value for it, so a newer peer's type can be
  // told apart from an empty one.
  m.T = "later-type";
  EXPECT_EQ(m.Type(), MsgType::Unknown);
}

TEST(MsgEncode, OnlyTypeGivesSingleKey) {
  Msg m;
  m.T = "ready";
  EXPECT_EQ(m.Encode(), R"({"t":"ready"})");
}

TEST(MsgEncode, PresentFalseAndZeroAreWritten) {
  struct Case {
    const char* what;
    Msg msg;
    const char* want;
  };
  // Builds a message of type "x" and lets the given function change it. The generic parameter is
  // needed because every lambda has a type of its own.
  auto with = [](auto set) {
    Msg m;
    m.T = "x";
    set(m);
    return m;
  };
  // Fields such as PW, Start and Size can be absent, so a set false or 0 is written. V, Chunk and
  // More are omitted at zero or false, and a receiver cannot tell that from a missing key. In
  // strings, control characters are escaped, valid UTF-8 stays raw, and an invalid byte becomes
  // U+FFFD (EF BF BD).
  const Case cases[] = {
      {"pw false", with([](Msg& m) { m.PW = false; }), R"({"t":"x","pw":false})"},
      {"pw absent", with([](Msg&) {}), R"({"t":"x"})"},
      {"start 0", with([](Msg& m) { m.Start = 0; }), R"({"t":"x","start":0})"},
      {"size 0", with([](Msg& m) { m.Size = 0; }), R"({"t":"x","size":0})"},
      {"size -1", with([](Msg& m) { m.Size = -1; }), R"({"t":"x","size":-1})"},
      {"mline 0", with([](Msg& m) { m.MLine = 0; }), R"({"t":"x","mline":0})"},
      {"approval false", with([](Msg& m) { m.Approval = false; }), R"({"t":"x","approval":false})"},
      {"bytes 0", with([](Msg& m) { m.Bytes = 0; }), R"({"t":"x","bytes":0})"},
      {"zero ints omitted", with([](Msg& m) { m.V = 0; m.Chunk = 0; m.More = false; }), R"({"t":"x"})"},
      {"more true", with([](Msg& m) { m.More = true; }), R"({"t":"x","more":true})"},
      {"escapes", with([](Msg& m) { m.Name = "a\"b\\c\n\x01"; }), R"({"t":"x","name":"a\"b\\c\n\u0001"})"},
      {"utf8 raw", with([](Msg& m) { m.Name = "\xC3\xA9"; }), "{\"t\":\"x\",\"name\":\"\xC3\xA9\"}"},
      {"invalid utf8 replaced", with([](Msg& m) { m.Name = "a\xFF"; }), "{\"t\":\"x\",\"name\":\"a\xEF\xBF\xBD\"}"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.msg.Encode(), c.want) << c.what;
}

// A new field needs a non-default value here; otherwise it is omitted from the output and neither
// the order test nor the round trip covers it.
Msg fullMsg() {
  Msg m;
  m.T = "meta";
  m.SID = "s1";
  // D carries another message as a string, so its quotes are escaped in the output and it is not
  // nested as an object.
  m.D = R"({"t":"hello"})";
  // The second server has no username or credential, and both keys must then be missing from its
  // object.
  m.ICE = {{{"stun:a:3478", "stun:b:3478"}, "u", "c"}, {{"stun:c"}, "", ""}};
  m.Code = "busy";
  m.V = 1;
  m.PW = true;
  m.N = "nonce";
  m.P = "proof";
  m.C = "env";
  m.Name = "file.txt";
  m.Size = 42;
  m.Mime = "text/plain";
  m.Chunk = 65536;
  m.From = "Anna";
  m.Approval = true;
  m.MatchNonce = "sas";
  m.Files = 3;
  m.FID = "fid";
  m.SDP = "v=0\r\n";
  // The largest 32-bit value; the decode errors below show that one more is refused. MLine does
  // the same for 16 bits with 65535.
  m.Start = 4294967295u;
  m.Cand = "candidate:1";
  m.Mid = "0";
  m.MLine = 65535;
  m.Net = "open";
  m.NetV = 2;
  m.PV = 1;
  m.Role = "prime";
  m.Addr = {"1.2.3.4:5", "[::1]:6"};
  // Unlike the zero integers of the message itself, a file size of 0 is written, since an entry
  // without a size is refused when read.
  m.List = {{"a", 1}, {"b", 0}};
  m.More = true;
  m.Reg = "reg";
  m.Pad = "   ";
  // This is 2^53 + 1, which a double cannot hold. Passing it through floating point would yield
  // 9007199254740992 and fail the tests.
  m.Bytes = 9007199254740993;
  m.Reason = "protocol";
  return m;
}

TEST(MsgEncode, AllFieldsInOrder) {
  // Compares the whole text, so key order counts. MatchNonce appears under the key "sas".
  EXPECT_EQ(fullMsg().Encode(),
            R"({"t":"meta","sid":"s1","d":"{\"t\":\"hello\"}","ice":[{"urls":["stun:a:3478","stun:b:3478"],)"
            R"("username":"u","credential":"c"},{"urls":["stun:c"]}],"code":"busy","v":1,"pw":true,"n":"nonce",)"
            R"("p":"proof","c":"env","name":"file.txt","size":42,"mime":"text/plain","chunk":65536,"from":"Anna",)"
            R"("approval":true,"sas":"sas","files":3,"fid":"fid","sdp":"v=0\r\n","start":4294967295,)"
            R"("cand":"candidate:1","mid":"0","mline":65535,"net":"open","netv":2,"pv":1,"role":"prime",)"
            R"("addr":["1.2.3.4:5","[::1]:6"],"list":[{"name":"a","size":1},{"name":"b","size":0}],"more":true,)"
            R"("reg":"reg","pad":"   ","bytes":9007199254740993,"reason":"protocol"})");
}

TEST(MsgRoundTrip, EncodeThenDecodeGivesSameRecord) {
  Msg m = fullMsg();
  auto d = Decode(m.Encode());
  ASSERT_TRUE(d.has_value()) << d.error().Text();
  EXPECT_EQ(*d, m);

  // Set false and 0 values must come back as set, not as absent.
  Msg zeros;
  zeros.T = "x";
  zeros.PW = false;
  zeros.Start = 0;
  zeros.Size = 0;
  auto z = Decode(zeros.Encode());
  ASSERT_TRUE(z.has_value());
  EXPECT_EQ(*z, zeros);
}

TEST(MsgDecode, Errors) {
  struct Case {
    const char* in;
    const char* want;  // exact text, or nullptr for "some JSON error"
  };
  // A null type or file field counts as missing and gets the fixed text, while a wrong JSON type,
  // a fraction such as 1.0, or a number out of range is a JSON error. 18446744073709551615 is 2^64
  // - 1, too large for a signed 64-bit size. Invalid UTF-8 is refused here, although encoding
  // replaces it.
  const Case cases[] = {
      {R"({"t":""})", "message has no type"},
      {R"({"sid":"a"})", "message has no type"},
      {R"({})", "message has no type"},
      {R"({"t":null})", "message has no type"},
      {R"({"t":"files","list":[{"name":"a"}]})", "file entry needs a name and a size"},
      {R"({"t":"files","list":[{"size":1}]})", "file entry needs a name and a size"},
      {R"({"t":"files","list":[{"name":null,"size":1}]})", "file entry needs a name and a size"},
      {R"({"t":"files","list":[null]})", "file entry needs a name and a size"},
      {R"({"t":"files","list":[{"name":"a","size":1.5}]})", nullptr},
      {R"({"t":"files","list":[{"name":3,"size":1}]})", nullptr},
      {"", nullptr},
      {"[1]", nullptr},
      {R"({"t":"x"} x)", nullptr},
      {R"({"t":"x",})", nullptr},
      {R"({"t":1})", nullptr},
      {R"({"t":"x","start":-1})", nullptr},
      {R"({"t":"x","start":4294967296})", nullptr},
      {R"({"t":"x","mline":65536})", nullptr},
      {R"({"t":"x","pw":1})", nullptr},
      {R"({"t":"x","v":1.0})", nullptr},
      {R"({"t":"x","size":18446744073709551615})", nullptr},
      {"{\"t\":\"\xFF\"}", nullptr},
  };
  for (const Case& c : cases) {
    auto r = Decode(c.in);
    ASSERT_FALSE(r.has_value()) << c.in;
    if (c.want) {
      EXPECT_EQ(r.error().Text(), c.want) << c.in;
    } else {
      // The wording of JSON errors is left open, but they must not be reported as a missing type,
      // which would hide the real cause.
      EXPECT_NE(r.error().Text(), "message has no type") << c.in;
      EXPECT_FALSE(r.error().Text().empty()) << c.in;
    }
  }
}

TEST(MsgDecode, UnknownKeysIgnoredAndNullsLeaveFieldsEmpty) {
  // Skipping unknown keys, even with nested values, lets a newer peer add fields. A null size
  // stays absent, whereas "pw":false is a value that was sent.
  auto r = Decode(R"({"x":[1,{"y":2}],"t":"hello","v":1,"pw":false,"sid":null,"size":null,"zzz":"q"})");
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->T, "hello");
  EXPECT_EQ(r->V, 1);
  ASSERT_TRUE(r->PW.has_value());
  EXPECT_FALSE(*r->PW);
  EXPECT_TRUE(r->SID.empty());
  EXPECT_FALSE(r->Size.has_value());
  EXPECT_FALSE(r->Start.has_value());
}

TEST(MsgDecode, AcceptsWhiteSpaceAndEscapes) {
  auto r = Decode(" {\n \"t\" : \"sig\", \"d\": \"\\u00e9\\\"\" } ");
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->D, "\xC3\xA9\"");
}

TEST(FileEntryJSON, StrictReading) {
  auto ok = DecodeFileEntry(R"({"size":0,"name":"a b"})");
  ASSERT_TRUE(ok.has_value());
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  // The input shows that key order is free and that size 0 is valid.
  EXPECT_EQ(*ok, (FileEntry{"a b", 0}));
  EXPECT_EQ(DecodeFileEntry(R"({"name":"a"})").error().Text(), "file entry needs a name and a size");
  EXPECT_EQ(DecodeFileEntry(R"({"name":"a","size":null})").error().Text(), "file entry needs a name and a size");
  // A size given as a string is present but of the wrong type, so the error must differ from the
  // one for a missing field.
  EXPECT_NE(DecodeFileEntry(R"({"name":"a","size":"1"})").error().Text(), "file entry needs a name and a size");
  EXPECT_EQ(EncodeFileEntry({"q\"", 5}), R"({"name":"q\"","size":5})");
}

}  // namespace
}  // namespace qf::wire
