/*
 * Pins how file names, file lists and the meta message become the exact text that is sent. Names
 * are cleaned and made unique, lists are validated, and messages are written as JSON and filled
 * with spaces to a fixed size, long lists being split over several. filesJSON gives a message's
 * length before padding, so tests work out the expected sizes from it. Decode reads results back
 * to show what survived. Most limits are counted in bytes, not characters, and repeat, entries and
 * metaMsg build inputs that sit right at them.
 */
#include "wire/files.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "wire/meta.h"
#include "wire/msg.h"

namespace qf::wire {
namespace {

// n counts copies, not bytes: 150 copies of a two-byte character make 300 bytes. Zero copies give
// an empty string.
std::string repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

TEST(CanonicalName, Cases) {
  struct Case {
    std::string in;
    std::string want;
  };
  // What follows the last slash or backslash is kept, invisible characters and broken UTF-8 are
  // dropped, and spaces are trimmed. If nothing, a dot or two dots remain, the name becomes file.
  // Some literals are split because a hex escape would otherwise swallow a following letter such
  // as c.
  const Case cases[] = {
      {"report.pdf", "report.pdf"},
      {"C:\\Users\\anna\\Documents\\report.pdf", "report.pdf"},
      {"/home/anna/x.txt", "x.txt"},
      {"dir/", "file"},
      {"   ", "file"},
      {"", "file"},
      {".", "file"},
      {"a/..", "file"},
      {"  spaced name  ", "spaced name"},
      {"evil\xE2\x80\xAEgpj.exe", "evilgpj.exe"},  // right-to-left override dropped
      {"a\tb\x7f" "c\xC2\x85" "d\xEF\xBB\xBF" "e\xE2\x81\xA6" "f\xD8\x9C" "g\xE2\x80\x8E", "abcdefg"},
      {"bad\xFF\xFEutf8.txt", "badutf8.txt"},
      {"keep\xEF\xBF\xBD.txt", "keep\xEF\xBF\xBD.txt"},
      {"x\\y/z\\ \xE2\x80\x8F ", "file"},  // only invisible and spaces left
      {"\xE2\x80\x8F name", "name"},        // trimmed after the mark is dropped
  };
  for (const Case& c : cases) EXPECT_EQ(canonicalName(c.in), c.want) << c.in;
}

TEST(CanonicalName, Shortening) {
  // Double extension: only the part from the last dot is kept.
  std::string dbl = repeat("a", 300 - 7) + ".tar.gz";
  ASSERT_EQ(dbl.size(), 300u);
  std::string got = canonicalName(dbl);
  EXPECT_EQ(got.size(), 240u);
  // 237 letters and the 3 bytes of .gz make the limit of 240.
  EXPECT_EQ(got, repeat("a", 237) + ".gz");

  // An extension longer than 16 bytes is not kept.
  std::string longExt = repeat("b", 279) + "." + repeat("e", 20);
  ASSERT_EQ(longExt.size(), 300u);
  // With no extension to keep, the name is simply cut at 240 bytes, and the dot at 279 is gone
  // with the rest.
  EXPECT_EQ(canonicalName(longExt), repeat("b", 240));

  // Two-byte characters are never split.
  std::string twoByte = repeat("\xC3\xA9", 150);
  got = canonicalName(twoByte);
  EXPECT_EQ(got.size(), 240u);
  EXPECT_EQ(got, repeat("\xC3\xA9", 120));
  std::string odd = "x" + repeat("\xC3\xA9", 150);
  got = canonicalName(odd);
  // One byte and 119 two-byte characters make 239; a 240th byte would be half a character.
  EXPECT_EQ(got.size(), 239u);
  EXPECT_TRUE(ValidEntryName(got));

  // A leading dot does not start an extension; trailing stem spaces go before the extension.
  std::string dotted = "." + repeat("c", 299);
  // Taken as an extension, the part after this dot would be too long to keep, and the dot must
  // survive as the start of the name.
  EXPECT_EQ(canonicalName(dotted), "." + repeat("c", 239));
  // The extension leaves 236 bytes for the stem: 230 letters and 6 spaces. Those spaces are
  // trimmed too, so the result is 234 bytes.
  std::string spaceCut = repeat("d", 230) + repeat(" ", 20) + "x" + repeat("y", 45) + ".txt";
  got = canonicalName(spaceCut);
  EXPECT_EQ(got, repeat("d", 230) + ".txt");
  EXPECT_TRUE(ValidEntryName(got));
}

TEST(CanonicalNames, UniqueWithoutASCIICase) {
  // The third name cannot use (1): Report (1).pdf equals the second result when ASCII case is
  // ignored, so it moves on to (2).
  EXPECT_EQ(CanonicalNames({"Report.pdf", "report.PDF", "Report.pdf"}),
            (std::vector<std::string>{"Report.pdf", "report (1).PDF", "Report (2).pdf"}));
  // A number handed out can clash with a name that comes later. A takes (1), so the given a (1)
  // gets a number of its own, and the last a goes to (2).
  EXPECT_EQ(CanonicalNames({"a", "A", "a (1)", "x\\a"}),
            (std::vector<std::string>{"a", "A (1)", "a (1) (1)", "a (2)"}));
  // The only dot leads the name, so there is no extension and the number goes at the end.
  EXPECT_EQ(CanonicalNames({".bashrc", ".BASHRC"}), (std::vector<std::string>{".bashrc", ".BASHRC (1)"}));
  // Non-ASCII letters are not folded.
  EXPECT_EQ(CanonicalNames({"\xC3\x89t\xC3\xA9", "\xC3\xA9t\xC3\xA9"}),
            (std::vector<std::string>{"\xC3\x89t\xC3\xA9", "\xC3\xA9t\xC3\xA9"}));
  // Names that come out empty share the fallback and are numbered like any other repeat.
  EXPECT_EQ(CanonicalNames({"", " ", "/"}), (std::vector<std::string>{"file", "file (1)", "file (2)"}));
}

TEST(ValidEntryName, Cases) {
  struct Case {
    std::string name;
    bool want;
  };
  // Valid names may have 255 bytes, 15 more than the length canonicalName cuts to, which leaves
  // space for a number such as (1). Three dots are an ordinary name, unlike one or two.
  const Case cases[] = {
      {"a", true},
      {"a b.txt", true},
      {"\xEF\xBF\xBD", true},
      {repeat("x", 255), true},
      {repeat("x", 256), false},
      {"", false},
      {".", false},
      {"..", false},
      {"...", true},
      {" a", false},
      {"a ", false},
      {"a/b", false},
      {"a\\b", false},
      {"a\nb", false},
      {"a\x7f", false},
      {"a\xC2\x9F", false},
      {"a\xE2\x80\xAE", false},
      {"a\xEF\xBB\xBF", false},
      {"a\xFF", false},
      {"a\xED\xA0\x80", false},  // encoded surrogate
      {"a\xC0\xAF", false},      // overlong
      {"a\"b", true},
  };
  for (const Case& c : cases) EXPECT_EQ(ValidEntryName(c.name), c.want) << c.name;
}

// The number in front keeps the names distinct. nameLen is a minimum, and the comparison stops the
// unsigned subtraction from wrapping when the prefix is already longer: 1000- has 5 bytes and gets
// no filler.
std::vector<FileEntry> entries(size_t n, size_t nameLen = 5) {
  std::vector<FileEntry> out;
  for (size_t i = 0; i < n; ++i) {
    std::string name = std::to_string(i) + "-";
    name += repeat("n", nameLen > name.size() ? nameLen - name.size() : 0);
    out.push_back({name, int64_t(i)});
  }
  return out;
}

TEST(ValidateFileList, Cases) {
  struct Case {
    const char* what;
    std::vector<FileEntry> list;
    const char* want;  // nullptr: valid
  };
  // The count is checked first, from 2 to 1000. Then each entry is checked in turn for name, size
  // and repetition: the second a with size -1 is reported for its size although its name repeats
  // as well.
  const Case cases[] = {
      {"empty", {}, "a file list has 0 entries"},
      {"one", {{"a", 1}}, "a file list has 1 entries"},
      {"1001", entries(1001), "a file list has 1001 entries"},
      {"1000", entries(1000), nullptr},
      {"two", {{"a", 0}, {"b", kMaxFileSize}}, nullptr},
      {"bad name", {{"a", 0}, {"b/c", 1}}, "file 1 has an invalid name"},
      {"size -1", {{"a", -1}, {"b", 1}}, "file 0 has an invalid size"},
      {"size 2^53", {{"a", 0}, {"b", kMaxFileSize + 1}}, "file 1 has an invalid size"},
      {"repeat by case", {{"Report.pdf", 0}, {"report.PDF", 1}}, "file 1 repeats a name"},
      {"non-ascii case kept apart", {{"\xC3\x89", 0}, {"\xC3\xA9", 1}}, nullptr},
      {"first failure wins", {{"a", 0}, {"a", -1}, {"", 1}}, "file 1 has an invalid size"},
      {"name checked before size", {{"a", 0}, {"", -1}}, "file 1 has an invalid name"},
  };
  for (const Case& c : cases) {
    auto st = ValidateFileList(c.list);
    if (c.want == nullptr) {
      // The streamed text is evaluated only if the expectation fails, so a valid status is not
      // asked for its error.
      EXPECT_TRUE(st.has_value()) << c.what << ": " << st.error().Text();
    } else {
      ASSERT_FALSE(st.has_value()) << c.what;
      EXPECT_EQ(st.error().Text(), c.want) << c.what;
    }
  }
}

TEST(FilesJSON, ExactBytes) {
  // A list that is not continued leaves more out altogether instead of writing false.
  EXPECT_EQ(filesJSON({}, false, 0), R"({"t":"files","list":[],"pad":""})");
  EXPECT_EQ(filesJSON({{"a\"b", 12}, {"\xC3\xA9", 0}}, true, 3),
            "{\"t\":\"files\",\"list\":[{\"name\":\"a\\\"b\",\"size\":12},{\"name\":\"\xC3\xA9\",\"size\":0}],"
            "\"more\":true,\"pad\":\"   \"}");
  EXPECT_EQ(std::string(R"({"t":"files","list":[)").size(), 21u);
  // The 12 bytes are "more":true and its comma. A split has to count them, as a message that is
  // followed by another carries them.
  EXPECT_EQ(filesJSON({}, true, 0).size() - filesJSON({}, false, 0).size(), 12u);
  // Reads back through the message decoder unchanged.
  std::vector<FileEntry> list = {{"q\"uote", 5}, {"x y", 9007199254740991}};
  // The second size is the largest accepted one, 2^53 - 1, and must come back without rounding.
  auto m = Decode(filesJSON(list, true, 10));
  ASSERT_TRUE(m.has_value()) << m.error().Text();
  EXPECT_EQ(m->T, "files");
  EXPECT_EQ(m->List, list);
  EXPECT_TRUE(m->More);
  EXPECT_EQ(m->Pad, std::string(10, ' '));
}

TEST(PadFiles, SmallListIsOneMessageOf1024) {
  auto msgs = PadFiles({{"a.txt", 1}, {"b.txt", 2}});
  ASSERT_TRUE(msgs.has_value());
  ASSERT_EQ(msgs->size(), 1u);
  EXPECT_EQ((*msgs)[0].size(), 1024u);
  EXPECT_EQ((*msgs)[0].find("more"), std::string::npos);
  auto m = Decode((*msgs)[0]);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->List.size(), 2u);
  EXPECT_FALSE(m->More);
}

TEST(PadFiles, MidSizeListTakes4096) {
  // Without padding the message takes 3301 bytes, too many for 1024 but within 4096.
  auto list = entries(40, 60);
  auto msgs = PadFiles(list);
  ASSERT_TRUE(msgs.has_value());
  ASSERT_EQ(msgs->size(), 1u);
  EXPECT_EQ((*msgs)[0].size(), 4096u);
}

TEST(PadFiles, LongListSplitsInto8192AndJoinsBack) {
  // Each entry takes about 220 bytes, so one message holds only a few dozen of the thousand.
  auto list = entries(1000, 200);
  auto msgs = PadFiles(list);
  ASSERT_TRUE(msgs.has_value()) << msgs.error().Text();
  ASSERT_GT(msgs->size(), 2u);
  std::vector<FileEntry> joined;
  for (size_t i = 0; i < msgs->size(); ++i) {
    const std::string& raw = (*msgs)[i];
    bool last = i + 1 == msgs->size();
    auto m = Decode(raw);
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->More, !last);
    if (!last) {
      EXPECT_EQ(raw.size(), 8192u);
      // Greedy: the next entry would not have fitted.
      std::vector<FileEntry> plusOne = m->List;
      // joined still counts only the earlier messages here, so this index is the first entry of
      // the next message. It exists because the present message is not the last.
      plusOne.push_back(list[joined.size() + m->List.size()]);
      EXPECT_GT(filesJSON(plusOne, true, 0).size(), 8192u);
    } else {
      size_t measured = filesJSON(m->List, false, 0).size();
      // Only the last message may be smaller: it gets the first of the three sizes that holds it.
      size_t want = measured <= 1024 ? 1024 : measured <= 4096 ? 4096 : 8192;
      EXPECT_EQ(raw.size(), want);
    }
    // This must come after the check above, which needs the count without this message's own
    // entries.
    joined.insert(joined.end(), m->List.begin(), m->List.end());
  }
  EXPECT_EQ(joined, list);
}

TEST(PadFiles, ListExactlyFillingAMessage) {
  // Entries grown until the message without pad is exactly 1024 bytes get a zero-length pad.
  std::vector<FileEntry> list = {{"a", 1}, {"b", 2}, {"c", 3}, {"d", 4}, {"e", 5}};
  size_t missing = 1024 - filesJSON(list, false, 0).size();
  for (FileEntry& e : list) {
    // No name grows by more than 200 bytes, so each stays below the 255-byte limit. The text
    // starts at 141 bytes, and the missing 883 are shared out as 200 four times and then 83.
    size_t add = std::min<size_t>(missing, 200);
    e.name += repeat("x", add);
    missing -= add;
  }
  ASSERT_EQ(missing, 0u);
  ASSERT_EQ(filesJSON(list, false, 0).size(), 1024u);
  auto msgs = PadFiles(list);
  ASSERT_TRUE(msgs.has_value()) << msgs.error().Text();
  ASSERT_EQ(msgs->size(), 1u);
  EXPECT_EQ((*msgs)[0], filesJSON(list, false, 0));
  // One byte over 1024 moves the whole message up to the next size.
  list.back().name += "x";
  msgs = PadFiles(list);
  ASSERT_TRUE(msgs.has_value());
  EXPECT_EQ((*msgs)[0].size(), 4096u);
}

TEST(PadFiles, PassesValidationErrors) {
  // Validation errors come back with their text unchanged, before any message is made.
  EXPECT_EQ(PadFiles({{"a", 1}}).error().Text(), "a file list has 1 entries");
  EXPECT_EQ(PadFiles({{"a", 1}, {"A", 1}}).error().Text(), "file 1 repeats a name");
}

TEST(NormalizeMime, Cases) {
  struct Case {
    std::string in;
    std::string want;
  };
  const std::string oct = "application/octet-stream";
  // A type with parameters is replaced as a whole, not stripped of them. Each half may have 63
  // characters and must not begin with a hyphen or a dot. The last row shows that a trailing
  // newline is refused too.
  const Case cases[] = {
      {"image/svg+xml", "image/svg+xml"},
      {"text/plain", "text/plain"},
      {"application/vnd.ms-excel", "application/vnd.ms-excel"},
      {"text/plain; charset=utf-8", oct},
      {"", oct},
      {"text", oct},
      {"text/", oct},
      {"/plain", oct},
      {"a/b/c", oct},
      {"-a/b", oct},
      {"a/.b", oct},
      {"text/pla in", oct},
      {repeat("a", 63) + "/" + repeat("b", 63), repeat("a", 63) + "/" + repeat("b", 63)},
      {repeat("a", 64) + "/b", oct},
      {"a/" + repeat("b", 64), oct},
      {"a!#$^_.+-/b!#$^_.+-", "a!#$^_.+-/b!#$^_.+-"},
      {"text/plain\n", oct},
  };
  for (const Case& c : cases) EXPECT_EQ(NormalizeMime(c.in), c.want) << c.in;
}

// The other fields stay the same, so only name and from decide how much must be shortened. The two
// 22-letter values have the length of 16 bytes in base64url without padding.
Msg metaMsg(std::string name, std::string from) {
  Msg m;
  m.T = "meta";
  m.Name = std::move(name);
  m.Size = 123456789;
  m.Mime = "text/plain";
  m.Chunk = 65536;
  m.From = std::move(from);
  m.Approval = true;
  m.MatchNonce = "AAAAAAAAAAAAAAAAAAAAAA";
  m.FID = "BBBBBBBBBBBBBBBBBBBBBB";
  return m;
}

TEST(PadMeta, AlwaysExactly1024) {
  // These reach the limits in different ways: by raw length, by multi-byte characters, and by
  // escapes that take two or six bytes for one.
  const Msg cases[] = {
      metaMsg("a", ""),
      metaMsg("report.pdf", "Anna"),
      metaMsg(repeat("n", 255), repeat("f", 64)),
      metaMsg(repeat("\xC3\xA9", 200), repeat("\xE2\x82\xAC", 30)),
      metaMsg(repeat("\"", 255), repeat("\\", 64)),
      metaMsg(repeat("\x01", 255), repeat("\x01", 64)),
  };
  for (const Msg& m : cases) {
    auto out = PadMeta(m);
    ASSERT_TRUE(out.has_value()) << m.Name << ": " << out.error().Text();
    EXPECT_EQ(out->size(), 1024u);
    auto back = Decode(*out);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->T, "meta");
    EXPECT_FALSE(back->Name.empty());
    EXPECT_EQ(back->Size, m.Size);
    // Shortening cuts only from the end, so what comes back must be a prefix of what went in.
    EXPECT_TRUE(m.Name.starts_with(back->Name));
    EXPECT_TRUE(m.From.starts_with(back->From));
  }
}

TEST(PadMeta, ShortensNameFirstThenFrom) {
  // Escaped control characters take six bytes each, so a long name must be shortened.
  Msg m = metaMsg(repeat("\x01", 255), repeat("f", 64));
  auto out = PadMeta(m);
  ASSERT_TRUE(out.has_value());
  auto back = Decode(*out);
  EXPECT_LT(back->Name.size(), 255u);
  // from keeps its full 64 bytes as long as shortening the name is enough.
  EXPECT_EQ(back->From, repeat("f", 64));

  // A large field beside them leaves room for only one name character, then from shrinks.
  Msg big = metaMsg("xyz", repeat("f", 64));
  // 1015 is 1024 less the 9 bytes of an empty pad field. Reason is made so long that even with a
  // one-letter name only a few of the 64 bytes of from can fit.
  big.Reason = repeat("r", 1015 - 9 - metaMsg("x", "").Encode().size() - 15);
  auto o2 = PadMeta(big);
  ASSERT_TRUE(o2.has_value()) << o2.error().Text();
  EXPECT_EQ(o2->size(), 1024u);
  auto b2 = Decode(*o2);
  EXPECT_EQ(b2->Name, "x");
  EXPECT_LT(b2->From.size(), 64u);
}

TEST(PadMeta, CutsAtCodePoints) {
  Msg m = metaMsg("a" + repeat("\xC3\xA9", 200), "b" + repeat("\xC3\xA9", 40));
  auto out = PadMeta(m);
  ASSERT_TRUE(out.has_value());
  auto back = Decode(*out);  // decoding would fail on a split sequence
  ASSERT_TRUE(back.has_value());
  EXPECT_LE(back->Name.size(), 255u);
  // One byte and whole two-byte characters make an odd length; an even one would mean a split
  // character.
  EXPECT_EQ(back->Name.size() % 2, 1u);
  // The limit of 64 would cut the 32nd two-byte character in half, so b and 31 of them remain.
  EXPECT_EQ(back->From.size(), 63u);
}

TEST(PadMeta, NormalisesMimeAndReplacesPad) {
  Msg m = metaMsg("a", "");
  m.Mime = "text/plain; charset=utf-8";
  // A pad set by the caller must not reach the message; the check below accepts spaces only.
  m.Pad = "xxxx";
  auto back = Decode(*PadMeta(m));
  EXPECT_EQ(back->Mime, "application/octet-stream");
  EXPECT_EQ(back->Pad.find_first_not_of(' '), std::string::npos);
}

TEST(PadMeta, Failures) {
  Msg tooBig = metaMsg("a", "");
  // SDP is not shortened, so even a one-letter name leaves the message too large.
  tooBig.SDP = repeat("s", 1000);
  EXPECT_EQ(PadMeta(tooBig).error().Text(), "meta does not fit in the fixed size");
  // An empty name is refused with the same text, although the message itself would be small.
  Msg noName = metaMsg("", "x");
  EXPECT_EQ(PadMeta(noName).error().Text(), "meta does not fit in the fixed size");
  // Exactly full without pad: room 0 still needs shortening.
  Msg full = metaMsg("ab", "");
  // The 12 bytes are what an empty reason field adds, so the text comes to exactly 1015 and the
  // next line confirms it.
  full.Reason = repeat("r", 1015 - full.Encode().size() - 12);
  ASSERT_EQ(int64_t(1015) - int64_t(full.Encode().size()), 0);
  auto out = PadMeta(full);
  ASSERT_TRUE(out.has_value()) << out.error().Text();
  // One letter of ab is given up, so the limit of 1015 has to be undercut, not just met.
  EXPECT_EQ(Decode(*out)->Name, "a");
}

}  // namespace
}  // namespace qf::wire
