/*
 * Checks how received files reach the disk, using real temporary folders. For a single file,
 * newSingle reserves an empty part, writer fills it from a given 65536-byte chunk, and finish
 * moves it to a free final name, while drop deletes it. For several files, newMulti makes a folder
 * and create hands out a writer per entry, whose Commit gives the file its final name and whose
 * Abort removes the part. The system calls behind these moves sit in a table that moveCalls
 * returns by reference, so a test that swaps them has to put the old ones back.
 */
#include "desktop/save.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fcntl.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/files.h"
#include "sanitize/sanitize.h"
#include "zipstream/extractor.h"
#include "zipstream/stream.h"

namespace qf::desktop {
namespace {

namespace fs = std::filesystem;

// Owns a fresh folder for one test; the destructor removes it with its contents, also when a
// failed ASSERT leaves the test early.
struct TempDir {
  fs::path path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "qf-save-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path); }
  fs::path write(const std::string& name, const std::string& data) const {
    // The stream is a temporary, so it is closed before the path is returned. Parent folders are
    // not created: a name like "src/inner" needs src first.
    std::ofstream(path / name, std::ios::binary) << data;
    return path / name;
  }
};

std::string readAll(const fs::path& p) {
  auto b = ReadFile(p);
  // A failed read becomes a text that no test expects as content, so the comparison fails with a
  // readable message instead of a crash.
  return b ? ToString(*b) : std::string("<unreadable>");
}

std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  // directory_iterator gives no particular order. Sorting is by byte, so capitals come first:
  // "Report.pdf" before "empty".
  std::sort(out.begin(), out.end());
  return out;
}

unsigned modeOf(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

struct ReserveCase {
  std::string name;
  std::vector<std::string> present;  // files already in the folder
  std::string offered;
  std::string part;                  // expected part file name
};

class NewSingleTest : public testing::TestWithParam<ReserveCase> {};

// newSingle creates the part file itself, so the name is held on disk before data arrives. A name
// counts as taken when either the final file or its part exists.
TEST_P(NewSingleTest, ReservesAFreePart) {
  TempDir d;
  fs::path dir = d.path / "Downloads";
  fs::create_directory(dir);
  for (const auto& p : GetParam().present) d.write("Downloads/" + p, "old");
  auto s = newSingle(dir, GetParam().offered);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(s->part, dir / GetParam().part);
  // The number goes into the part's name, not into name: with a.txt present the part is "a
  // (1).txt.part" and name stays "a.txt".
  EXPECT_EQ(s->name, sanitize::SafeFileName(GetParam().offered));
  EXPECT_EQ(fs::file_size(s->part), 0u);
  // Group and other bits depend on the umask, so just the owner's read and write bits are checked.
  EXPECT_EQ(modeOf(s->part) & 0600, 0600u);
  for (const auto& p : GetParam().present) EXPECT_EQ(readAll(dir / p), "old");
}

// Escape keeps the last component of the offered path, Device puts an underscore before a reserved
// device name, and Empty falls back to "download".
INSTANTIATE_TEST_SUITE_P(Cases, NewSingleTest,
                         testing::Values(ReserveCase{"Fresh", {}, "a.txt", "a.txt.part"},
                                         ReserveCase{"Taken", {"a.txt"}, "a.txt", "a (1).txt.part"},
                                         ReserveCase{"PartTaken", {"a.txt.part"}, "a.txt", "a (1).txt.part"},
                                         ReserveCase{"Escape", {}, "../../etc/passwd", "passwd.part"},
                                         ReserveCase{"Device", {}, "con.txt", "_con.txt.part"},
                                         ReserveCase{"Empty", {}, "", "download.part"}),
                         [](const auto& info) { return info.param.name; });

TEST(NewSingle, MakesFoldersAndFailsAsSaveError) {
  TempDir d;
  auto s = newSingle(d.path / "a/b/c", "x.bin");
  ASSERT_TRUE(s);
  EXPECT_TRUE(fs::exists(d.path / "a/b/c/x.bin.part"));
  EXPECT_EQ(modeOf(d.path / "a/b"), 0755u);

  // A regular file standing where a parent folder is needed makes folder creation fail, and that
  // error has to carry the save mark.
  d.write("file", "x");
  auto bad = newSingle(d.path / "file" / "sub", "x.bin");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(IsSave(bad.error()));
  EXPECT_TRUE(bad.error().Text().starts_with("save: "));
}

TEST(Single, WritesThenPlacesUnderFinalName) {
  TempDir d;
  auto s = newSingle(d.path, "report.pdf");
  ASSERT_TRUE(s);
  std::vector<int64_t> synced;
  // Writes of 6 and 5 bytes are counted by have at once but not reported as flushed until Close,
  // which makes a single report of 11.
  auto w = s->writer(0, [&](int64_t n) { synced.push_back(n); });
  ASSERT_TRUE(w) << w.error().Text();
  ASSERT_TRUE((*w)->Write(AsBytes("hello ")));
  ASSERT_TRUE((*w)->Write(AsBytes("world")));
  EXPECT_EQ(s->have(), 11);
  ASSERT_TRUE((*w)->Close());
  EXPECT_EQ(synced, (std::vector<int64_t>{11}));
  // The final name does not exist until finish.
  EXPECT_FALSE(fs::exists(d.path / "report.pdf"));
  s->finish();
  EXPECT_EQ(s->final, d.path / "report.pdf");
  EXPECT_EQ(readAll(s->final), "hello world");
  EXPECT_EQ(listing(d.path), (std::vector<std::string>{"report.pdf"}));
}

TEST(Single, FinalNameTakenWhileDownloadingGetsNextFreeName) {
  TempDir d;
  auto s = newSingle(d.path, "a.txt");
  ASSERT_TRUE(s);
  // The name is free when the part is reserved and taken before finish, so a free final name has
  // to be looked for again at the end.
  d.write("a.txt", "someone else's");
  auto w = s->writer(0, nullptr);
  ASSERT_TRUE(w);
  ASSERT_TRUE((*w)->Write(AsBytes("mine")));
  ASSERT_TRUE((*w)->Close());
  s->finish();
  EXPECT_EQ(s->final, d.path / "a (1).txt");
  EXPECT_NE(s->final.filename().string(), sanitize::SafeFileName("a.txt"));  // the view's "renamed"
  EXPECT_EQ(readAll(d.path / "a.txt"), "someone else's");
  EXPECT_EQ(readAll(s->final), "mine");
}

// old is 3 * 65536 + 100 = 196708 bytes. Opening the writer at chunk 2 cuts the part to 131072
// before the first write, so the third chunk and the 100-byte tail go, and the finished file has
// 131072 + 3 bytes.
TEST(Single, ContinuesAKeptPartAtItsChunk) {
  TempDir d;
  std::string old(3 * 65536 + 100, 'o');
  fs::path part = d.write("movie.mkv.part", old);
  SingleSaver s = singleOf(part, "movie.mkv");
  EXPECT_EQ(s.have(), int64_t(old.size()));
  EXPECT_EQ(s.dir, d.path);
  auto w = s.writer(2, nullptr);
  ASSERT_TRUE(w);
  EXPECT_EQ(s.have(), 2 * 65536);
  ASSERT_TRUE((*w)->Write(AsBytes("new")));
  ASSERT_TRUE((*w)->Close());
  s.finish();
  std::string got = readAll(d.path / "movie.mkv");
  EXPECT_EQ(got, std::string(2 * 65536, 'o') + "new");
}

TEST(Single, WriterErrorsAreSaveErrors) {
  TempDir d;
  // Opening a writer does not create a missing part: it fails, and have reports 0.
  SingleSaver gone = singleOf(d.path / "gone.bin.part", "gone.bin");
  auto w = gone.writer(0, nullptr);
  ASSERT_FALSE(w);
  EXPECT_TRUE(IsSave(w.error()));
  EXPECT_EQ(gone.have(), 0);

  auto s = newSingle(d.path, "x");
  ASSERT_TRUE(s);
  auto ok = s->writer(0, nullptr);
  ASSERT_TRUE(ok);
  ASSERT_TRUE((*ok)->Close());
  auto late = (*ok)->Write(AsBytes("late"));
  ASSERT_FALSE(late);
  EXPECT_TRUE(As<SaveFailure>(late.error()) != nullptr);
  EXPECT_EQ(late.error().Text(), "save: write: the part is closed");  // marked once, not twice
}

// Makes test data that shows a misplaced block. i * 13 alone repeats after 256 bytes, so a shift
// by 65536 would go unseen; i / 997 grows by 65 or 66 over that distance and changes the byte.
Bytes pattern(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(i * 13 + i / 997);
  return b;
}

// The part writer's own errors keep their text: a full disk.
TEST(Single, WriteErrorOfAFullDiskKeepsItsText) {
  {
    // On Linux /dev/full can be opened but fails writes with ENOSPC, just as a full disk does.
    int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    if (fd < 0) GTEST_SKIP() << "no /dev/full";
    SaveWriter w(std::make_unique<keep::Writer>(keep::PartFile(fd), 0, nullptr));
    Bytes chunk = pattern(65536);
    std::optional<Error> err;
    // The writer may hold data back, so the error can come from a later Write or, failing that,
    // from Close. Up to 64 chunks, 4 MiB, are offered and the loop stops at the first error.
    for (int i = 0; i < 64 && !err; ++i) {
      if (auto st = w.Write(chunk); !st) err = st.error();
    }
    if (!err) {
      auto st = w.Close();
      ASSERT_FALSE(st);
      err = st.error();
    }
    EXPECT_EQ(err->Text(), "save: write: No space left on device");
    EXPECT_TRUE(IsSave(*err));
    EXPECT_TRUE(As<SaveFailure>(*err) != nullptr);
  }
}

// Continuing at a chunk: what is written lands after the kept chunks, also when it spans
// several blocks of the writer.
TEST(Single, ContinuesAtItsChunkAcrossBlocks) {
  TempDir d;
  std::string old(5 * 65536, 'o');
  fs::path part = d.write("big.bin.part", old);
  SingleSaver s = singleOf(part, "big.bin");
  auto w = s.writer(3, nullptr);
  ASSERT_TRUE(w);
  Bytes more = pattern(3 * (1 << 20) + 17);
  for (size_t at = 0; at < more.size(); at += 65536) {
    ASSERT_TRUE((*w)->Write(ByteView(more).subspan(at, std::min<size_t>(65536, more.size() - at))));
  }
  ASSERT_TRUE((*w)->Close());
  auto got = ReadFile(part);
  ASSERT_TRUE(got);
  // Chunks 3 and 4 of the old part are replaced, so three chunks of 'o' come before the new data.
  // finish is not called, which is why the part itself is read.
  Bytes want(3 * 65536, 'o');
  want.insert(want.end(), more.begin(), more.end());
  EXPECT_TRUE(*got == want);
}

TEST(Single, FailedPlaceLeavesFinalAtThePart) {
  TempDir d;
  auto s = newSingle(d.path, "f.txt");
  ASSERT_TRUE(s);
  fs::remove(s->part);  // nothing can be moved: every try fails
  s->finish();
  // The failure shows in final, which then equals part.
  EXPECT_EQ(s->final, s->part);
  EXPECT_FALSE(fs::exists(d.path / "f.txt"));
}

TEST(Single, DropDeletesThePart) {
  TempDir d;
  auto s = newSingle(d.path, "f.txt");
  ASSERT_TRUE(s);
  s->drop();
  EXPECT_TRUE(listing(d.path).empty());
}

struct MoveCase {
  std::string name;
  bool srcIsDir;   // a folder cannot be hard-linked: exercises the rename path
  bool dstExists;
};

class MoveNoReplaceTest : public testing::TestWithParam<MoveCase> {};

// Whichever way the move takes, a taken target must give an IsExist error and leave both source
// and target as they were.
TEST_P(MoveNoReplaceTest, NeverReplaces) {
  TempDir d;
  fs::path src = d.path / "src";
  if (GetParam().srcIsDir) {
    fs::create_directory(src);
    d.write("src/inner", "payload");
  } else {
    d.write("src", "payload");
  }
  fs::path dst = d.path / "dst";
  if (GetParam().dstExists) d.write("dst", "precious");
  auto r = moveNoReplace(src, dst);
  if (GetParam().dstExists) {
    ASSERT_FALSE(r);
    EXPECT_TRUE(IsExist(r.error()));
    EXPECT_EQ(readAll(dst), "precious");
    EXPECT_TRUE(fs::exists(src));
  } else {
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_FALSE(fs::exists(src));
    EXPECT_EQ(readAll(GetParam().srcIsDir ? dst / "inner" : dst), "payload");
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, MoveNoReplaceTest,
                         testing::Values(MoveCase{"Link", false, false}, MoveCase{"LinkTaken", false, true},
                                         MoveCase{"Rename", true, false}, MoveCase{"RenameTaken", true, true}),
                         [](const auto& info) { return info.param.name; });

TEST(MoveNoReplace, DanglingLinkAtTargetIsNotReplaced) {
  TempDir d;
  d.write("src", "payload");
  // An existence check that follows links would report this name as free, because the link points
  // to nothing. The name is still occupied, so the move must fail.
  fs::create_symlink(d.path / "nowhere", d.path / "dst");
  auto r = moveNoReplace(d.path / "src", d.path / "dst");
  ASSERT_FALSE(r);
  EXPECT_TRUE(fs::is_symlink(d.path / "dst"));
}

// A volume without hard links and without a refusing rename, where another program creates the
// target between our look and our move: what it created must survive.
TEST(MoveNoReplace, TargetCreatedDuringTheMoveSurvivesWithoutRefusingRename) {
  static fs::path target;
  // A copy of the whole table, because the calls replaced below are shared with the other tests in
  // this process.
  MoveCalls saved = moveCalls();
  moveCalls().link = [](const char*, const char*) {
    errno = EPERM;
    return -1;
  };
  moveCalls().renameNoReplace = [](const char*, const char*) {
    // Creating the file inside the replaced call puts it at the exact moment of the race. EINVAL
    // is then what renameat2 returns where the file system cannot refuse to replace, as EPERM is
    // for link without hard links.
    std::FILE* f = std::fopen(target.c_str(), "w");
    if (f) {
      std::fputs("theirs", f);
      std::fclose(f);
    }
    errno = EINVAL;
    return -1;
  };
  for (bool srcIsDir : {false, true}) {
    TempDir d;
    target = d.path / "dst";
    if (srcIsDir) {
      fs::create_directory(d.path / "src");
    } else {
      d.write("src", "payload");
    }
    auto r = moveNoReplace(d.path / "src", target);
    ASSERT_FALSE(r);
    // Neither replaced call reports EEXIST, so moveNoReplace has to find out by itself that the
    // target exists now.
    EXPECT_TRUE(IsExist(r.error())) << r.error().Text();
    EXPECT_EQ(readAll(target), "theirs");
    EXPECT_TRUE(fs::exists(d.path / "src"));
  }
  // With the volume merely lacking both, the move still happens.
  moveCalls().renameNoReplace = [](const char*, const char*) {
    errno = EINVAL;
    return -1;
  };
  for (bool srcIsDir : {false, true}) {
    TempDir d;
    if (srcIsDir) {
      fs::create_directory(d.path / "src");
      d.write("src/inner", "payload");
    } else {
      d.write("src", "payload");
    }
    auto r = moveNoReplace(d.path / "src", d.path / "dst");
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(readAll(srcIsDir ? d.path / "dst" / "inner" : d.path / "dst"), "payload");
    EXPECT_FALSE(fs::exists(d.path / "src"));
  }
  moveCalls() = saved;
}

TEST(Place, MissingPartIsASaveErrorAfterRetries) {
  TempDir d;
  auto r = place(d.path / "none.txt.part", d.path, "none.txt");
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsSave(r.error()));
}

struct FolderCase {
  int count;
  std::string from;
  std::string want;
};

class FolderNameTest : public testing::TestWithParam<FolderCase> {};

TEST_P(FolderNameTest, Names) { EXPECT_EQ(folderName(GetParam().count, GetParam().from), GetParam().want); }

// Separators become spaces, and a name of nothing but separators or blanks, Unicode ones included,
// drops the "from" part. The invisible direction override is removed and the colon becomes an
// underscore, giving "ab_c". Of 50 letters 40 stay, followed by an ellipsis.
INSTANTIATE_TEST_SUITE_P(
    Cases, FolderNameTest,
    testing::Values(FolderCase{3, "Anna", "3 files from Anna"}, FolderCase{2, "x/y", "2 files from x y"},
                    FolderCase{2, "", "2 files"}, FolderCase{2, " / \\ ", "2 files"},
                    FolderCase{4, "a\u202Eb:c", "4 files from ab_c"},
                    FolderCase{2, std::string(50, 'z'), "2 files from " + std::string(40, 'z') + "\u2026"},
                    FolderCase{2, "..", "2 files from"}, FolderCase{2, "\u3000\u00a0", "2 files"}));

TEST(NewMulti, NumbersTheFolder) {
  TempDir d;
  fs::path dl = d.path / "Downloads";
  std::vector<wire::FileEntry> list = {{"a", 1}, {"b", 2}};
  auto first = newMulti(dl, list, "");
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)->dir, dl / "2 files");
  // The first folder exists by now, so the same call has to take the next number.
  auto second = newMulti(dl, list, "");
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)->dir, dl / "2 files (1)");
  EXPECT_EQ(modeOf((*second)->dir), 0755u);
  auto labelled = newMulti(dl, list, "x/y");
  ASSERT_TRUE(labelled);
  EXPECT_EQ((*labelled)->dir, dl / "2 files from x y");
}

TEST(Multi, CreateWriteCommitSkipAbortDrop) {
  TempDir d;
  // The first two names differ in case alone and are treated as the same name, so the second
  // becomes "report (1).PDF" even on a file system that could hold both. The third must lose its
  // "../" and stay inside the folder.
  std::vector<wire::FileEntry> list = {{"Report.pdf", 3}, {"report.PDF", 2}, {"../evil.sh", 1}};
  auto m = newMulti(d.path, list, "Anna");
  ASSERT_TRUE(m);
  MultiSaver& mm = **m;
  // A part that the saver did not create: it must survive the run and is expected in the final
  // listing.
  d.write("3 files from Anna/stale.txt.part", "");

  auto f0 = mm.create(0, list[0]);
  ASSERT_TRUE(f0);
  ASSERT_TRUE((*f0)->Write(AsBytes("abc")));
  EXPECT_FALSE(fs::exists(mm.dir / "Report.pdf"));  // only the part until committed
  ASSERT_TRUE((*f0)->Commit());

  auto f1 = mm.create(1, list[1]);
  ASSERT_TRUE(f1);
  ASSERT_TRUE((*f1)->Write(AsBytes("xy")));
  (*f1)->Abort();
  // Abort removes the part, but the name chosen for entry 1 is remembered for the next create.
  EXPECT_FALSE(fs::exists(mm.dir / "report (1).PDF.part"));

  // The next attempt skips the saved file and keeps the chosen name of the other one.
  auto again0 = mm.create(0, list[0]);
  ASSERT_TRUE(again0);
  // For an entry already saved, create returns a writer that takes the data and discards it, so a
  // repeated stream can pass through: "ignored" must not replace "abc".
  EXPECT_NE(dynamic_cast<SkipFile*>(again0->get()), nullptr);
  ASSERT_TRUE((*again0)->Write(AsBytes("ignored")));
  ASSERT_TRUE((*again0)->Commit());
  auto again1 = mm.create(1, list[1]);
  ASSERT_TRUE(again1);
  ASSERT_TRUE((*again1)->Write(AsBytes("xy")));
  ASSERT_TRUE((*again1)->Commit());
  auto f2 = mm.create(2, list[2]);
  ASSERT_TRUE(f2);
  ASSERT_TRUE((*f2)->Commit());

  // Four commits, three saved files: the skipped one is not counted again, nor entered in order a
  // second time.
  EXPECT_EQ(mm.savedCount(), 3u);
  EXPECT_EQ(mm.order, (std::vector<fs::path>{mm.dir / "Report.pdf", mm.dir / "report (1).PDF", mm.dir / "evil.sh"}));
  EXPECT_EQ(readAll(mm.dir / "Report.pdf"), "abc");
  EXPECT_EQ(readAll(mm.dir / "report (1).PDF"), "xy");
  EXPECT_EQ(listing(mm.dir),
            (std::vector<std::string>{"Report.pdf", "evil.sh", "report (1).PDF", "stale.txt.part"}));
  EXPECT_FALSE(fs::exists(d.path / "evil.sh"));
  mm.drop();  // files were saved: the folder stays
  EXPECT_TRUE(fs::exists(mm.dir / "Report.pdf"));
}

TEST(Multi, NextAttemptReplacesItsOldPartAndDropRemovesEmptyFolder) {
  TempDir d;
  std::vector<wire::FileEntry> list = {{"a.txt", 1}, {"b.txt", 1}};
  auto m = newMulti(d.path, list, "");
  ASSERT_TRUE(m);
  auto f = (*m)->create(0, list[0]);
  ASSERT_TRUE(f);
  ASSERT_TRUE((*f)->Write(AsBytes("half")));
  f->reset();  // the attempt ended without commit or abort
  EXPECT_EQ(fs::file_size((*m)->dir / "a.txt.part"), 4u);
  // The first writer's 4 bytes are still in the part. The new attempt reuses the same part name
  // and starts it empty.
  auto again = (*m)->create(0, list[0]);
  ASSERT_TRUE(again);
  EXPECT_EQ(fs::file_size((*m)->dir / "a.txt.part"), 0u);
  // Lets go of the writer first, so that its file is closed before drop deletes the leftover part
  // and the then empty folder.
  again->reset();
  (*m)->drop();
  EXPECT_FALSE(fs::exists((*m)->dir));
}

TEST(Multi, DropKeepsAFolderWithForeignFiles) {
  TempDir d;
  std::vector<wire::FileEntry> list = {{"a.txt", 1}, {"b.txt", 1}};
  auto m = newMulti(d.path, list, "");
  ASSERT_TRUE(m);
  d.write("2 files/notes.txt", "user's");
  (*m)->drop();
  EXPECT_EQ(readAll((*m)->dir / "notes.txt"), "user's");
}

TEST(Multi, CommitWhenFinalNameWasTakenMeanwhile) {
  TempDir d;
  std::vector<wire::FileEntry> list = {{"a.txt", 1}, {"b.txt", 1}};
  auto m = newMulti(d.path, list, "");
  ASSERT_TRUE(m);
  auto f = (*m)->create(0, list[0]);
  ASSERT_TRUE(f);
  // The name is taken after create and before Commit, which then picks the next free one and
  // records it in saved under the entry's index.
  d.write("2 files/a.txt", "other program");
  ASSERT_TRUE((*f)->Write(AsBytes("mine")));
  ASSERT_TRUE((*f)->Commit());
  EXPECT_EQ((*m)->saved.at(0), (*m)->dir / "a (1).txt");
  EXPECT_EQ(readAll((*m)->dir / "a.txt"), "other program");
}

// The flushes and moves of committing one file of several, as "sync <path>" and "link <to>":
// the file's data must be on the disk before it carries its final name, and the name in its
// folder after.
std::vector<std::string>& fileOps() {
  // A local static, so the lambdas without captures and the test share one log. It outlives a test
  // and has to be cleared before use.
  static std::vector<std::string> ops;
  return ops;
}

TEST(Multi, CommitFlushesTheFileBeforeItsNameAndTheFolderAfter) {
  MoveCalls saved = moveCalls();
  fileOps().clear();
  moveCalls().sync = [](int fd) {
    // /proc/self/fd maps the open descriptor back to a path, so the log can name what was flushed,
    // be it file or folder.
    std::error_code ec;
    fileOps().push_back("sync " + fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec).filename().string());
    // Both replacements log first and then do the real work, so the commit goes through as usual.
    return ::fsync(fd);
  };
  moveCalls().link = [](const char* from, const char* to) {
    fileOps().push_back("link " + fs::path(to).filename().string());
    return ::link(from, to);
  };
  TempDir d;
  std::vector<wire::FileEntry> list = {{"a.txt", 4}, {"b.txt", 1}};
  auto m = newMulti(d.path, list, "");
  ASSERT_TRUE(m);
  auto f = (*m)->create(0, list[0]);
  ASSERT_TRUE(f);
  ASSERT_TRUE((*f)->Write(AsBytes("mine")));
  ASSERT_TRUE((*f)->Commit());
  moveCalls() = saved;
  EXPECT_EQ(fileOps(), (std::vector<std::string>{"sync a.txt.part", "link a.txt", "sync 2 files"}));
  EXPECT_EQ(readAll((*m)->dir / "a.txt"), "mine");
}

TEST(Multi, UnpacksAStreamedArchive) {
  TempDir d;
  fs::path src = d.path / "src";
  fs::create_directory(src);
  std::vector<wire::FileEntry> list = {{"Report.pdf", 5000}, {"report.PDF", 70000}, {"empty", 0}};
  std::vector<zipstream::Source> sources;
  for (size_t i = 0; i < list.size(); ++i) {
    // Each file is filled with its own letter, so data that ends up in the wrong file is noticed.
    std::string data(size_t(list[i].size), char('a' + i));
    std::ofstream(src / std::to_string(i), std::ios::binary) << data;
    sources.push_back(zipstream::FileSource(list[i], src / std::to_string(i)));
  }
  auto stream = zipstream::Stream::New(sources);
  auto m = newMulti(d.path / "Downloads", list, "Anna");
  ASSERT_TRUE(m);
  {
    zipstream::Extractor x(list, (*m)->factory());
    // Reads of up to 7000 bytes do not line up with the files: one piece can hold the end of the
    // 5000-byte file and the start of the next entry, which the extractor has to split.
    std::vector<uint8_t> buf(7000);
    for (;;) {
      auto n = stream.Read(buf);
      ASSERT_TRUE(n) << n.error().Text();
      if (*n == 0) break;
      ASSERT_TRUE(x.Write(ByteView(buf.data(), *n)));
    }
    ASSERT_TRUE(x.Close());
  }
  fs::path dir = d.path / "Downloads/3 files from Anna";
  // The zero-byte entry gets a file too and counts as saved.
  EXPECT_EQ(listing(dir), (std::vector<std::string>{"Report.pdf", "empty", "report (1).PDF"}));
  EXPECT_EQ(readAll(dir / "report (1).PDF"), std::string(70000, 'b'));
  EXPECT_EQ((*m)->savedCount(), 3u);
}

}  // namespace
}  // namespace qf::desktop
