// Saving received files: a single file through a part file moved to a free final name when
// complete; several files unpacked into a new folder of their own, each through its own part.
// Nothing existing is ever overwritten and nothing half-written carries a final name.
//
// One file, fresh:      auto s = newSingle(downloads, offer.name);
//                       auto kept = keep::keepRecord(keptDir, rec, offer, s->part, link, protect, now);
//                       auto w = s->writer(offer.start, kept ? kept->onSync : nullptr);
//                       ... (*w)->Write(data) ...; (*w)->Close(); s->finish();  // s->final: where it landed
// One file, continued:  auto k = keep::loadKept(keptDir, hexID, now);
//                       SingleSaver s = singleOf(k->rec.Part, k->rec.Name);   // start = k->kept / 65536
// Several files:        auto m = newMulti(downloads, list, from);
//                       zipstream::Extractor x(list, (*m)->factory());   // m outlives x
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "keep/writer.h"
#include "peer/content.h"
#include "wire/files.h"
#include "zipstream/extractor.h"

namespace qf::desktop {

// Marks every failure of local disk work while saving: text "save: " + the cause, unwrapping
// to it, so the receiver can report code "save".
struct SaveFailure {
  Error err;
};
Error newErrSave(const Error& cause);
// True for SaveFailure and for the part writer's keep::SaveError.
bool IsSave(const Error& err);

// The system's error number behind a failed file operation.
struct SysError {
  int code;
};
bool IsExist(const Error& err);

// Writes behind its caller on a thread of its own, in large writes: data gathers in blocks
// that end on multiples of the block size in the file (counted from `offset`, where the first
// byte goes), and the thread hands each whole block to the sink at once. At most `blocks`
// blocks exist: Write waits while they are all with the thread. A sink's error comes back,
// unchanged, from a later Write or from Flush; nothing more reaches the sink after it.
class WriteBehind {
 public:
  using Sink = std::function<Status(ByteView)>;
  struct Options {
    size_t block = size_t(128) << 10;
    size_t blocks = 3;
  };
  WriteBehind(Sink sink, int64_t offset, Options o);
  // Hands what it holds to the sink, then stops the thread.
  ~WriteBehind();
  WriteBehind(const WriteBehind&) = delete;
  WriteBehind& operator=(const WriteBehind&) = delete;

  Status Write(ByteView data);
  // Room for the next n bytes inside the current block, then Commit(n); empty when they would
  // cross the block's end or after an error (then Write, which tells the error).
  std::span<uint8_t> Reserve(size_t n);
  Status Commit(size_t n);
  // Waits until everything written so far went to the sink; the sink's first error, if any.
  Status Flush();

 private:
  struct Block {
    Bytes buf;  // o_.block bytes, allocated once
    size_t n = 0;
  };
  // The writing side's block to fill: false after an error.
  bool takeBlock();
  size_t blockEnd() const { return o_.block - size_t(offset_ % int64_t(o_.block)); }
  void run();
  // Called by the writing side: passes the block being filled to the thread.
  void handOver(std::unique_lock<std::mutex>& lk);
  Status failure();

  Sink sink_;
  const Options o_;
  int64_t offset_;  // file offset of the first byte of cur_
  Block cur_;       // the block being filled (no buffer until taken)
  size_t reserved_ = 0;  // room the last Reserve gave
  std::mutex mu_;
  std::condition_variable threadCv_, writerCv_;
  std::deque<Block> full_;
  std::vector<Block> spare_;
  size_t made_ = 0;
  bool busy_ = false;  // the thread is in the sink
  bool stop_ = false;
  std::atomic<bool> failed_{false};
  std::optional<Error> err_;
  std::thread thread_;
};

// Passes writes and close to the part writer; any error comes back as a SaveFailure. It is the
// output a receiving session's Accept hands back for a single file. With write-behind options the
// writes go to the part on a thread of their own (WriteBehind): the part then trails the writes
// until Flush or Close, and a failed write shows on a later Write or on Close, with its text.
class SaveWriter : public peer::Output {
 public:
  // Without options it writes on the caller's thread.
  explicit SaveWriter(std::unique_ptr<keep::Writer> w, std::optional<WriteBehind::Options> behind = std::nullopt);
  ~SaveWriter() override;
  Status Write(ByteView data) override;
  Status Close() override;
  std::span<uint8_t> Reserve(size_t n) override;
  Status Commit(size_t n) override;
  // Everything written so far is in the part (not necessarily on the disk).
  Status Flush();

  std::unique_ptr<keep::Writer> w;

 private:
  std::unique_ptr<WriteBehind> behind_;
};

// Saver of one file.
struct SingleSaver {
  std::filesystem::path dir;
  std::string name;              // the offered name made safe
  std::filesystem::path part;
  std::filesystem::path final;   // set by finish

  // Current size of the part file; 0 when it cannot be read.
  int64_t have() const;
  // Opens the part for writing from chunk start (cut there), flushing as keep::Writer does.
  Result<std::unique_ptr<SaveWriter>> writer(int64_t start, keep::OnSync onSync) const;
  // Moves the complete part to a free final name; final is the part itself if that fails.
  void finish();
  // Deletes the part file (the download was dropped).
  void drop() const;
};

// Reserves name.part (and so the final name) in dir, made with its parents when missing.
Result<SingleSaver> newSingle(const std::filesystem::path& dir, std::string_view name);
// The saver of a kept part (continuing a download that was kept).
SingleSaver singleOf(const std::filesystem::path& part, std::string_view offeredName);

// Moves part to its name without ".part", or to the next free name in dir when that is taken.
Result<std::filesystem::path> place(const std::filesystem::path& part, const std::filesystem::path& dir,
                                    std::string_view name);
// Moves src to dst and never replaces anything at dst (hard link, else a rename that refuses).
Status moveNoReplace(const std::filesystem::path& src, const std::filesystem::path& dst);

// The system calls moveNoReplace and the flushes before and after it make; tests replace them to
// play a volume without hard links or without a refusing rename, or to see the order of flushes
// and moves. Each returns 0 or -1 with errno set.
struct MoveCalls {
  int (*link)(const char* from, const char* to);
  int (*renameNoReplace)(const char* from, const char* to);
  int (*sync)(int fd);
};
MoveCalls& moveCalls();
// Flushes dir's entries (a name just placed in it) to the disk, as far as it can.
void syncFolder(const std::filesystem::path& dir);

// "3 files from Anna": the folder name of a several-files download.
std::string folderName(int count, std::string_view from);

// Saver of several files into a folder of their own. Keep it where it is while an extractor
// uses its factory: the files it hands out point back at it.
class MultiSaver {
 public:
  std::filesystem::path dir;
  std::vector<wire::FileEntry> list;
  std::map<int, std::filesystem::path> saved;  // index -> where it landed
  std::map<int, std::string> names;            // index -> name chosen for it
  std::set<std::string> taken;                 // lower-case names used in dir
  std::vector<std::filesystem::path> order;    // saved paths in completion order

  // The extractor's per-file callback. A file saved by an earlier attempt is skipped.
  Result<std::unique_ptr<zipstream::File>> create(int index, const wire::FileEntry& entry);
  zipstream::FileFactory factory();
  size_t savedCount() const;
  // Deletes the folder (and parts left in it) only when no file was saved in it.
  void drop();

 private:
  friend class MultiFile;
  void committed(int index, const std::filesystem::path& where);
  mutable std::mutex mu_;
};

Result<std::unique_ptr<MultiSaver>> newMulti(const std::filesystem::path& dir, std::vector<wire::FileEntry> entries,
                                        std::string_view from);

// One file of several being written.
class MultiFile : public zipstream::File {
 public:
  MultiFile(MultiSaver* m, int i, keep::PartFile f, std::filesystem::path partial, std::filesystem::path final);
  Result<size_t> Write(ByteView data) override;
  Status Commit() override;
  void Abort() override;

  MultiSaver* m;
  int i;
  keep::PartFile f;
  std::filesystem::path partial;
  std::filesystem::path final;
};

// A file an earlier attempt already saved: its data is read and discarded.
class SkipFile : public zipstream::File {
 public:
  explicit SkipFile(std::filesystem::path path) : path(std::move(path)) {}
  Result<size_t> Write(ByteView data) override { return data.size(); }
  Status Commit() override { return {}; }
  void Abort() override {}

  std::filesystem::path path;
};

}  // namespace qf::desktop
