/*
 * Holds the file-name functions to exact expected strings: reducing a name to one path component,
 * shortening text for display, numbering a name that is in use, and recognising reserved device
 * names. Tables of cases feed one-line parameterised tests, while inputs too long for a table are
 * built inside their own tests. Tests that need real files work in a TempDir that goes away with
 * the scope. The FreeName tests pass one `taken` set from call to call, so the order of those
 * calls is part of what they check.
 */
#include "sanitize/sanitize.h"

#include <gtest/gtest.h>

#include "base/files.h"

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

namespace qf::sanitize {
namespace {

namespace fs = std::filesystem;

struct TempDir {
  fs::path path;
  TempDir() {
    std::random_device rd;
    // create_directory returns false when the directory is already there, so a clash with another
    // run draws a new number; other failures throw.
    do path = fs::temp_directory_path() / ("qf-sanitize-" + std::to_string(rd()));
    while (!fs::create_directory(path));
  }
  ~TempDir() { fs::remove_all(path); }
  // The temporary stream closes at the end of the statement, so the file is on disk when touch
  // returns.
  void touch(const std::string& name) const { std::ofstream(path / name) << "x"; }
};

struct SafeCase {
  std::string in;
  std::string want;
};

class SafeFileNameTest : public testing::TestWithParam<SafeCase> {};

TEST_P(SafeFileNameTest, MakesOneSafeName) { EXPECT_EQ(SafeFileName(GetParam().in), GetParam().want); }

// Only the part after the last slash or backslash counts, so "dir/" leaves nothing and becomes
// "download". The reserved-name check looks at the stem without regard to case or trailing spaces:
// "nul .txt" gets an underscore, "console.txt" does not. Forbidden characters are replaced one for
// one, but control and invisible characters and broken UTF-8 vanish. The literal "a\x01\x7f"
// "b..." is split because a hex escape would otherwise swallow the b.
INSTANTIATE_TEST_SUITE_P(
    Cases, SafeFileNameTest,
    testing::Values(SafeCase{"a/b\\c.txt", "c.txt"}, SafeCase{"con.txt", "_con.txt"},
                    SafeCase{"nul .txt", "_nul .txt"}, SafeCase{"what?.txt", "what_.txt"},
                    SafeCase{" report. ", "report"}, SafeCase{"...", "download"}, SafeCase{"", "download"},
                    SafeCase{"COM1", "_COM1"}, SafeCase{"lpt9.log", "_lpt9.log"}, SafeCase{"com0.txt", "com0.txt"},
                    SafeCase{"CONOUT$.x", "_CONOUT$.x"}, SafeCase{"console.txt", "console.txt"},
                    SafeCase{"<a>:\"b\"|c*", "_a___b__c_"}, SafeCase{"../../etc/passwd", "passwd"},
                    SafeCase{"..\\..\\win.ini", "win.ini"}, SafeCase{"dir/", "download"}, SafeCase{"..", "download"},
                    SafeCase{"a\x01\x7f" "b\xc2\x85.txt", "ab.txt"},
                    SafeCase{"evil\u202Etxt.exe", "eviltxt.exe"}, SafeCase{"bad\xff\xfe.txt", "bad.txt"},
                    SafeCase{"\u3000name\u00a0", "name"}, SafeCase{".hidden", "hidden"},
                    SafeCase{"in\u00advoice.pdf", "invoice.pdf"}, SafeCase{"pay\u200Bslip\u200C\u200D.pdf", "payslip.pdf"},
                    SafeCase{"\uFEFFa\u2060b.txt", "ab.txt"}));

TEST(SafeFileName, LongNameKeepsShortExtension) {
  // 296 + 4 is 300 bytes; with 240 allowed and 4 kept for ".pdf", 236 letters remain.
  std::string name = std::string(296, 'a') + ".pdf";
  std::string got = SafeFileName(name);
  EXPECT_EQ(got.size(), 240u);
  EXPECT_EQ(got, std::string(236, 'a') + ".pdf");
}

TEST(SafeFileName, LongNameDropsLongExtension) {
  std::string ext = "." + std::string(19, 'e');  // 20 bytes with the dot
  std::string name = std::string(280, 'a') + ext;
  // An extension of 20 bytes is not kept: the 300 bytes are simply cut at 240, which falls within
  // the letters.
  EXPECT_EQ(SafeFileName(name), std::string(240, 'a'));
}

TEST(SafeFileName, CutNeverSplitsACharacter) {
  // 'é' is two bytes; 1 + 2k puts a character across byte 240.
  std::string name = "x";
  // This makes 301 bytes, with characters starting at odd offsets. One occupies offsets 239 and
  // 240, so a cut at 240 would keep half of it; the result has to stop at 239.
  for (int i = 0; i < 150; ++i) name += "\u00e9";
  std::string got = SafeFileName(name);
  EXPECT_EQ(got.size(), 239u);
  EXPECT_EQ(got.back(), '\xa9');
  EXPECT_EQ(Display(got, 1000), got);  // still valid UTF-8: nothing dropped
}

TEST(SafeFileName, CutTrimsTrailingDotsAndSpaces) {
  std::string name = std::string(236, 'a') + " . .." + std::string(10, 'b') + ".pdf";
  EXPECT_EQ(SafeFileName(name), std::string(236, 'a') + ".pdf");
}

struct DisplayCase {
  std::string in;
  size_t max;
  std::string want;
};

class DisplayTest : public testing::TestWithParam<DisplayCase> {};

TEST_P(DisplayTest, Shows) { EXPECT_EQ(Display(GetParam().in, GetParam().max), GetParam().want); }

// The limit counts characters left after filtering, and the ellipsis comes on top of it. "ab" plus
// an invisible mark fits in 2 and gets no ellipsis. After a broken byte, reading resumes at the
// very next one, so \xe2\x28\xa1x still shows "(x".
INSTANTIATE_TEST_SUITE_P(
    Cases, DisplayTest,
    testing::Values(DisplayCase{"abc\u202Edef", 255, "abcdef"}, DisplayCase{"abc", 3, "abc"},
                    DisplayCase{"abcd", 3, "abc\u2026"}, DisplayCase{"ab\u200Fc", 2, "ab\u2026"},
                    DisplayCase{"ab\u2066", 2, "ab"}, DisplayCase{"a\tb\nc", 255, "abc"},
                    DisplayCase{"\xe2\x28\xa1x", 255, "(x"}, DisplayCase{"\u00e9\u00e9\u00e9", 2, "\u00e9\u00e9\u2026"},
                    DisplayCase{"\xef\xbf\xbdok", 255, "ok"}, DisplayCase{"", 5, ""},
                    DisplayCase{"in\u00advoice\u200B\u200C\u200D\u2060\uFEFF.pdf", 255, "invoice.pdf"},
                    DisplayCase{"a\u200Bb\u200Bc\u200Bd", 3, "abc\u2026"}));

TEST(Display, CutsLongNameAt255Characters) {
  std::string name;
  for (int i = 0; i < 300; ++i) name += "\u00fc";
  std::string got = Display(name, 255);
  std::string want;
  for (int i = 0; i < 255; ++i) want += "\u00fc";
  EXPECT_EQ(got, want + "\u2026");
}

// What the system makes of a safe name: a file created under it is listed under that very name.
// Windows would otherwise open a device (CON), drop trailing dots and spaces, or refuse <>:"|?*.
TEST(SafeFileName, TheSystemKeepsEverySafeNameAsItIs) {
  TempDir d;
  const std::string hostile[] = {"con.txt", "NUL", "com1", "Lpt9.log", "CONOUT$.x", "nul .txt", " report. ",
                                 "a. . .", "<a>:\"b\"|c*?.txt", "x\\y/z.txt", "café-日本-Ωmega.bin",
                                 "name\u3000", "AUX.tar.gz", "prn."};
  for (const std::string& name : hostile) {
    std::string safe = SafeFileName(name);
    fs::path p = d.path / PathFromUTF8(safe);
    {
      // The inner scope closes the file before it is listed and removed; Windows does not normally
      // remove a file that is open.
      std::ofstream f(p, std::ios::binary);
      ASSERT_TRUE(f << "x") << name << " -> " << safe;
    }
    std::vector<std::string> listed;
    for (const auto& e : fs::directory_iterator(d.path)) listed.push_back(PathText(e.path().filename()));
    ASSERT_EQ(listed.size(), 1u) << name << " -> " << safe;
    EXPECT_EQ(listed[0], safe) << name;
    // Empties the directory again, since the next round expects exactly one entry.
    fs::remove(p);
  }
}

TEST(FreeName, NumbersPastExistingFilesAndParts) {
  TempDir d;
  d.touch("a.txt");
  d.touch("b.txt.part");
  d.touch("c (1).txt.part");
  d.touch("c.txt");
  std::set<std::string> taken;
  EXPECT_EQ(FreeName(d.path, "a.txt", taken), "a (1).txt");
  // b.txt itself does not exist; its ".part" file alone makes the name count as used.
  EXPECT_EQ(FreeName(d.path, "b.txt", taken), "b (1).txt");
  EXPECT_EQ(FreeName(d.path, "c.txt", taken), "c (2).txt");
  EXPECT_EQ(FreeName(d.path, "new.txt", taken), "new.txt");
  // FreeName records what it returns, so a later call with the same set cannot hand it out again.
  EXPECT_TRUE(taken.contains("a (1).txt"));
  EXPECT_TRUE(taken.contains("new.txt"));
}

TEST(FreeName, DanglingLinkCountsAsTaken) {
  TempDir d;
  std::error_code ec;
  // A check that follows links would find nothing here, because the target is absent, yet the name
  // is in use.
  fs::create_symlink(d.path / "nowhere", d.path / "l.txt", ec);
  // Windows gives symbolic links only to administrators and developer mode (and Wine none).
  if (ec) GTEST_SKIP() << "no symbolic links here: " << ec.message();
  std::set<std::string> taken;
  EXPECT_EQ(FreeName(d.path, "l.txt", taken), "l (1).txt");
}

struct FreeCase {
  std::vector<std::string> names;
  std::vector<std::string> want;
};

class FreeNameTest : public testing::TestWithParam<FreeCase> {};

TEST_P(FreeNameTest, NumbersWithinOneSet) {
  std::set<std::string> taken;
  std::vector<std::string> got;
  for (const auto& n : GetParam().names) got.push_back(FreeName({}, n, taken));
  EXPECT_EQ(got, GetParam().want);
}

// The number goes before the last extension only, and a leading dot does not start one. Names
// differing only in case clash, also beyond ASCII, but the new name keeps its own spelling.
INSTANTIATE_TEST_SUITE_P(
    Cases, FreeNameTest,
    testing::Values(FreeCase{{".env", ".env"}, {".env", ".env (1)"}},
                    FreeCase{{"archive.tar.gz", "archive.tar.gz"}, {"archive.tar.gz", "archive.tar (1).gz"}},
                    FreeCase{{"Report.pdf", "report.PDF"}, {"Report.pdf", "report (1).PDF"}},
                    FreeCase{{"x", "x", "x"}, {"x", "x (1)", "x (2)"}},
                    FreeCase{{"\u00c4.txt", "\u00e4.TXT"}, {"\u00c4.txt", "\u00e4 (1).TXT"}}));

TEST(IsReservedName, KnowsAll24) {
  int n = 0;
  for (std::string s : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"}) n += IsReservedName(s);
  for (char c = '0'; c <= '9'; ++c) {
    n += IsReservedName(std::string("COM") + c);
    n += IsReservedName(std::string("LPT") + c);
  }
  // Six fixed names plus COM1 to COM9 and LPT1 to LPT9 make 24; the loop also tries COM0 and LPT0,
  // which must not count.
  EXPECT_EQ(n, 24);
  EXPECT_FALSE(IsReservedName("con"));  // callers compare in upper case
}

}  // namespace
}  // namespace qf::sanitize
