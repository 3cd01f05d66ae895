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

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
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

// Passes writes and close to the part writer, on the caller's thread; any error comes back as
// a SaveFailure. It is the output a receiving session's Accept hands back for a single file.
class SaveWriter : public peer::Output {
 public:
  explicit SaveWriter(std::unique_ptr<keep::Writer> w);
  Status Write(ByteView data) override;
  Status Close() override;

  std::unique_ptr<keep::Writer> w;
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
