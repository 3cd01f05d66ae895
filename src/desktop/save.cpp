/*
 * Puts received data on disk under part names and gives it a final name without replacing what is
 * already there. For one file, newSingle reserves a part file or singleOf takes up an existing
 * one, writer fills it, and finish moves it into place. Several files go into a new folder from
 * newMulti, whose factory hands out a file per entry; each is flushed, placed and recorded by
 * Commit. Both ways meet in place, which picks a free name and relies on moveNoReplace. The
 * multi-file saver keeps its names and saved entries between attempts, guarded by a mutex.
 */
#include "desktop/save.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

#include "base/clock.h"
#include "keep/record.h"
#include "sanitize/sanitize.h"

namespace qf::desktop {

namespace fs = std::filesystem;

namespace {

constexpr int kPlaceTries = 30;
constexpr auto kRetryPause = std::chrono::milliseconds(100);

Error sysError(const std::string& what, const fs::path& p, int code) {
  return Error::WithPayload(what + " " + p.string() + ": " + std::strerror(code), SysError{code});
}

// Uses lstat, so a dangling symbolic link counts as present and its name is not taken for free.
bool present(const fs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

// Makes dir and its missing parents with mode 0755.
Status makeDirs(const fs::path& dir) {
  fs::path cur;
  for (const fs::path& part : dir) {
    cur /= part;
    if (::mkdir(cur.c_str(), 0755) == 0) continue;
    int e = errno;
    struct stat st;
    // stat follows links, so a link to a folder is accepted. Anything else in the way is reported
    // as ENOTDIR, which says more than "exists".
    if (e == EEXIST && ::stat(cur.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return std::unexpected(sysError("mkdir", cur, e == EEXIST ? ENOTDIR : e));
  }
  return {};
}

}  // namespace

// Marks an error as a failure to save, so that IsSave can tell it from a connection error after it
// has passed through the session.
Error newErrSave(const Error& cause) {
  // A cause already marked as a save error keeps its one "save: " prefix.
  if (IsSave(cause)) return Error::WithPayload(cause.Text(), SaveFailure{cause}, cause);
  return Error::WithPayload("save: " + cause.Text(), SaveFailure{cause}, cause);
}

bool IsSave(const Error& err) { return As<SaveFailure>(err) != nullptr || keep::IsSaveError(err); }

bool IsExist(const Error& err) {
  const SysError* s = As<SysError>(err);
  return s != nullptr && s->code == EEXIST;
}

SaveWriter::SaveWriter(std::unique_ptr<keep::Writer> w) : w(std::move(w)) {}

Status SaveWriter::Write(ByteView data) {
  // Closed: the part writer says so.
  auto r = w->Write(data);
  if (!r) return Fail(newErrSave(r.error()));
  return {};
}

Status SaveWriter::Close() {
  auto r = w->Close();
  if (!r) return Fail(newErrSave(r.error()));
  return r;
}

// Bytes in the part file, or 0 when it is missing or not a regular file; a link is not followed.
int64_t SingleSaver::have() const {
  struct stat st;
  if (::lstat(part.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  return st.st_size;
}

// start counts chunks, and the writer takes a byte position: start 3 becomes 3 * keep::kChunk.
Result<std::unique_ptr<SaveWriter>> SingleSaver::writer(int64_t start, keep::OnSync onSync) const {
  auto f = keep::OpenPart(part, start);
  if (!f) return Fail(newErrSave(f.error()));
  auto w = std::make_unique<keep::Writer>(std::move(*f), start * keep::kChunk, std::move(onSync));
  // Written on the session's thread (bench/NOTES.md says why).
  return std::make_unique<SaveWriter>(std::move(w));
}

// If placing fails, the data stays in the part file and final points there, so the path shown to
// the user is still where the data lies.
void SingleSaver::finish() {
  auto placed = place(part, dir, name);
  if (placed) syncFolder(dir);
  final = placed ? *placed : part;
}

void SingleSaver::drop() const { ::unlink(part.c_str()); }

Result<SingleSaver> newSingle(const fs::path& dir, std::string_view offered) {
  if (auto made = makeDirs(dir); !made) return Fail(newErrSave(made.error()));
  std::string name = sanitize::SafeFileName(offered);
  std::set<std::string> taken;
  std::string chosen = sanitize::FreeName(dir, name, taken);
  fs::path part = dir / (chosen + ".part");
  // Creating the empty part exclusively reserves it: if another process took the name since
  // FreeName looked, this fails instead of sharing the file.
  int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return Fail(newErrSave(sysError("create", part, errno)));
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(part.c_str());
    return Fail(newErrSave(sysError("close", part, e)));
  }
  return SingleSaver{dir, name, part, {}};
}

// Touches nothing on disk. The folder is the part's own parent, so the finished file lands beside
// it even if the downloads folder has changed since.
SingleSaver singleOf(const fs::path& part, std::string_view offeredName) {
  return SingleSaver{part.parent_path(), sanitize::SafeFileName(offeredName), part, {}};
}

namespace {
int linkCall(const char* from, const char* to) { return ::link(from, to); }
int renameNoReplaceCall(const char* from, const char* to) {
  return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
}
int syncCall(int fd) { return ::fsync(fd); }
}  // namespace

// Returns a changeable reference, so one of the system calls can be swapped, for example to act
// out a file system without hard links.
MoveCalls& moveCalls() {
  static MoveCalls calls{linkCall, renameNoReplaceCall, syncCall};
  return calls;
}

// Flushes the folder itself, because fsync on a file does not promise that its directory entry is
// on disk.
void syncFolder(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  // The name is there either way; a failed flush only leaves it to the kernel's own time.
  (void)moveCalls().sync(fd);
  ::close(fd);
}

// Tries three ways in turn: hard link then unlink, a rename that refuses an existing target, and a
// rename over a placeholder. EEXIST means dst is taken, and place answers it with another name.
Status moveNoReplace(const fs::path& src, const fs::path& dst) {
  const MoveCalls& calls = moveCalls();
  if (calls.link(src.c_str(), dst.c_str()) == 0) {
    // Both names now refer to the same file. Removing the old one is retried for up to about 3 s
    // (30 times 100 ms), and failing at it is not an error.
    for (int i = 0; i < kPlaceTries; ++i) {
      if (::unlink(src.c_str()) == 0 || !present(src)) break;
      std::this_thread::sleep_for(kRetryPause);
    }
    // The file is in place under dst either way.
    return {};
  }
  int e = errno;
  if (e == EEXIST) return std::unexpected(sysError("link", dst, e));
  // No hard links here (or not allowed): a rename that refuses an existing target.
  if (present(dst)) return std::unexpected(sysError("rename", dst, EEXIST));
  if (calls.renameNoReplace(src.c_str(), dst.c_str()) == 0) return {};
  e = errno;
  // Only these codes mean that the call is not supported; others are real failures and end the
  // move.
  if (e != EINVAL && e != ENOSYS && e != ENOTSUP) return std::unexpected(sysError("rename", dst, e));
  // The file system cannot refuse a rename by itself: claim dst by exclusive creation first, so
  // the rename only ever replaces our own empty placeholder.
  struct stat st;
  // The placeholder must be of the same kind as src: rename puts a folder only over an empty
  // folder, and a file only over a non-folder.
  bool dir = ::lstat(src.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  if (dir) {
    if (::mkdir(dst.c_str(), 0700) != 0) return std::unexpected(sysError("rename", dst, errno));
  } else {
    int fd = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(sysError("rename", dst, errno));
    ::close(fd);
  }
  if (::rename(src.c_str(), dst.c_str()) == 0) return {};
  // Saved before the placeholder is removed, since that call may overwrite errno.
  e = errno;
  if (dir) {
    ::rmdir(dst.c_str());
  } else {
    ::unlink(dst.c_str());
  }
  return std::unexpected(sysError("rename", dst, e));
}

// The first choice is the part's name without its ending, so "x.pdf.part" becomes "x.pdf"; if that
// is taken, FreeName picks another. On failure the part file is left where it was.
Result<fs::path> place(const fs::path& part, const fs::path& dir, std::string_view name) {
  std::string p = part.string();
  fs::path target = p.ends_with(".part") ? fs::path(p.substr(0, p.size() - 5)) : part;
  std::optional<Error> last;
  for (int i = 0; i < kPlaceTries; ++i) {
    if (present(target)) {
      std::set<std::string> taken;
      target = dir / sanitize::FreeName(dir, name, taken);
    }
    auto moved = moveNoReplace(part, target);
    if (moved) return target;
    last = moved.error();
    // A name taken in the meantime is answered at once with a new one; other errors may pass, so
    // they get a pause first.
    if (!IsExist(*last)) std::this_thread::sleep_for(kRetryPause);
  }
  return Fail(newErrSave(*last));
}

// With 3 and "lab/2" this gives "3 files from lab 2" if sanitising changes nothing else; an empty
// label gives just "3 files". Separators become spaces so that the label cannot form a path.
std::string folderName(int count, std::string_view from) {
  std::string out = Format("%d files", count);
  std::string label = sanitize::Display(from, 40);
  for (char& c : label) {
    if (c == '/' || c == '\\') c = ' ';
  }
  label = std::string(sanitize::TrimSpace(label));
  if (!label.empty()) out += " from " + label;
  return sanitize::SafeFileName(out);
}

Result<std::unique_ptr<MultiSaver>> newMulti(const fs::path& dir, std::vector<wire::FileEntry> entries,
                                        std::string_view from) {
  if (auto made = makeDirs(dir); !made) return Fail(newErrSave(made.error()));
  std::string base = folderName(int(entries.size()), from);
  // mkdir is itself the test for a free name, so no one can take it between check and use. It
  // tries the base, then "base (1)" up to "base (1000)", and gives up only after that or on an
  // error other than EEXIST.
  for (int n = 0; n <= 1000; ++n) {
    std::string cand = n == 0 ? base : Format("%s (%d)", base.c_str(), n);
    fs::path folder = dir / cand;
    if (::mkdir(folder.c_str(), 0755) == 0) {
      auto m = std::make_unique<MultiSaver>();
      m->dir = folder;
      m->list = std::move(entries);
      return m;
    }
    if (errno != EEXIST) return Fail(newErrSave(sysError("mkdir", folder, errno)));
  }
  return Fail(newErrSave(Error("no free folder name for " + base)));
}

Result<std::unique_ptr<zipstream::File>> MultiSaver::create(int index, const wire::FileEntry& entry) {
  std::string name;
  {
    std::lock_guard lock(mu_);
    // Already saved by an earlier attempt: the archive's copy goes to a SkipFile instead of being
    // written again.
    if (auto it = saved.find(index); it != saved.end()) return std::make_unique<SkipFile>(it->second);
    // A file keeps its name across attempts.
    auto it = names.find(index);
    if (it == names.end()) {
      std::string safe = sanitize::SafeFileName(entry.name);
      it = names.emplace(index, sanitize::FreeName(dir, safe, taken)).first;
    }
    name = it->second;
  }
  fs::path final = dir / name;
  fs::path partial = dir / (name + ".part");
  // A part left by a broken attempt is removed first, as the exclusive create below would fail on
  // it; each file starts again from its first byte.
  if (::unlink(partial.c_str()) != 0 && errno != ENOENT) return Fail(newErrSave(sysError("remove", partial, errno)));
  int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return Fail(newErrSave(sysError("create", partial, errno)));
  return std::make_unique<MultiFile>(this, index, keep::PartFile(fd), partial, final);
}

zipstream::FileFactory MultiSaver::factory() {
  return [this](int index, const wire::FileEntry& entry) { return create(index, entry); };
}

size_t MultiSaver::savedCount() const {
  std::lock_guard lock(mu_);
  return saved.size();
}

// Called from Commit while the loop may be asking for savedCount, hence the lock.
void MultiSaver::committed(int index, const fs::path& where) {
  std::lock_guard lock(mu_);
  saved[index] = where;
  order.push_back(where);
}

// One saved file is enough to keep the whole folder. Otherwise only part files under names given
// out here are deleted, and rmdir succeeds only if nothing else is left.
void MultiSaver::drop() {
  std::lock_guard lock(mu_);
  if (!saved.empty()) return;
  for (const auto& [i, name] : names) ::unlink((dir / (name + ".part")).c_str());
  // Anything else in the folder is not ours to delete: then it stays.
  ::rmdir(dir.c_str());
}

MultiFile::MultiFile(MultiSaver* m, int i, keep::PartFile f, fs::path partial, fs::path final)
    : m(m), i(i), f(std::move(f)), partial(std::move(partial)), final(std::move(final)) {}

// write may take fewer bytes than asked, so it goes on from off until all are written; a call
// interrupted by a signal is repeated.
Result<size_t> MultiFile::Write(ByteView data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(int(f.Native()), data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(newErrSave(sysError("write", partial, errno)));
    }
    off += size_t(n);
  }
  return off;
}

Status MultiFile::Commit() {
  // The data reaches the disk before the file carries its final name: after a crash a file
  // under that name is whole, not empty or short.
  if (moveCalls().sync(int(f.Native())) != 0) {
    int e = errno;
    (void)f.Close();
    ::unlink(partial.c_str());
    return Fail(newErrSave(sysError("flush", partial, e)));
  }
  if (auto closed = f.Close(); !closed) {
    ::unlink(partial.c_str());
    return Fail(newErrSave(Error::Context(partial.string(), closed.error())));
  }
  auto placed = place(partial, m->dir, final.filename().string());
  if (placed) syncFolder(m->dir);
  // Recorded even if placing failed: the data is whole and flushed under its part name, so a later
  // attempt skips this entry and the saver's drop leaves it alone.
  m->committed(i, placed ? *placed : partial);
  return {};
}

void MultiFile::Abort() {
  (void)f.Close();
  ::unlink(partial.c_str());
}

}  // namespace qf::desktop
