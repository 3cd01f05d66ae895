#include "keep/kept.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>

#include <openssl/evp.h>

#include "base/files.h"

namespace qf::keep {

std::filesystem::path RecordPath(const std::filesystem::path& keptDir, std::string_view hexID) {
  if (keptDir.empty() || !validKeptID(hexID)) return {};
  return keptDir / (std::string(hexID) + ".json");
}

std::optional<LoadedKept> loadKept(const std::filesystem::path& keptDir, std::string_view hexID, TimePoint now) {
  std::filesystem::path file = RecordPath(keptDir, hexID);
  if (file.empty()) return std::nullopt;
  auto rec = Load(file);
  if (!rec) {
    if (Is(rec.error(), ErrNotRecord)) ::unlink(file.c_str());
    return std::nullopt;
  }
  if (!rec->Expired(now)) {
    int64_t kept = 0;
    struct stat st;
    if (::lstat(rec->Part.c_str(), &st) != 0) {
      if (errno != ENOENT) return std::nullopt;
    } else if (S_ISREG(st.st_mode) && rec->Part.ends_with(".part")) {
      kept = rec->Kept(st.st_size);
    }
    if (kept > 0) return LoadedKept{*rec, kept};
  }
  if (rec->Part.ends_with(".part")) ::unlink(rec->Part.c_str());
  ::unlink(file.c_str());
  return std::nullopt;
}

const Error ErrLinkCleared("keep: the kept link cannot be opened");

bool keyUnavailable(const Error& err) { return platform::IsKeyUnavailable(err); }

Status ClearKeptLink(const std::filesystem::path& keptDir, std::string_view hexID, Record& rec) {
  std::filesystem::path file = RecordPath(keptDir, hexID);
  if (file.empty()) return Fail("keep: not a kept id");
  rec.Link.clear();
  return rec.Save(file);
}

Result<std::string> OpenKeptLink(const std::filesystem::path& keptDir, std::string_view hexID, Record& rec,
                                 platform::Protector* protect) {
  if (protect == nullptr) return Fail("keep: no protector to open the kept link");
  if (rec.Link.empty()) return Fail(ErrLinkCleared);
  auto sealed = StdBase64Decode(rec.Link);
  if (sealed) {
    auto plain = protect->Open(*sealed);
    if (plain) return std::string(plain->begin(), plain->end());
    if (keyUnavailable(plain.error())) return std::unexpected(plain.error());
  }
  (void)ClearKeptLink(keptDir, hexID, rec);
  return Fail(ErrLinkCleared);
}

std::string StdBase64(ByteView data) {
  std::string out(4 * ((data.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data.data(), int(data.size()));
  out.resize(size_t(n));
  return out;
}

Result<Bytes> StdBase64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return Fail("malformed base64");
  Bytes out(3 * text.size() / 4);
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()), int(text.size()));
  if (n < 0) return Fail("malformed base64");
  size_t pad = 0;
  if (!text.empty() && text.back() == '=') ++pad;
  if (text.size() > 1 && text[text.size() - 2] == '=') ++pad;
  out.resize(size_t(n) - pad);
  return out;
}

std::optional<KeptRecord> keepRecord(const std::filesystem::path& keptDir, const std::optional<Record>& current,
                                     const KeepAnnouncement& offer, const std::filesystem::path& part,
                                     std::string_view linkText, platform::Protector* protect, TimePoint now) {
  if (keptDir.empty() || offer.fid.empty() || offer.hasList || offer.size < 0) return std::nullopt;
  std::filesystem::path file = RecordPath(keptDir, HexShareID(offer.share));
  if (file.empty()) return std::nullopt;

  Record rec;
  if (current && current->Same(offer.name, offer.size, offer.fid)) {
    rec = *current;
  } else {
    rec = New(offer.share, offer.name, offer.size, offer.fid, now);
    if (protect != nullptr && !linkText.empty()) {
      // Without a seal the record is still kept, only without its link.
      if (auto sealed = protect->Seal(AsBytes(linkText))) rec.Link = StdBase64(*sealed);
    }
  }
  rec.Part = part.string();
  rec.Bytes = offer.start * kChunk;
  if (!MakeStateDir(keptDir) || !rec.Save(file)) return std::nullopt;

  // The writer owns this copy and saves it one flush at a time; saves after the first are best
  // effort.
  auto copy = std::make_shared<Record>(rec);
  OnSync onSync = [copy, file](int64_t n) {
    copy->Bytes = n;
    (void)copy->Save(file);
  };
  return KeptRecord{rec, std::move(onSync)};
}

}  // namespace qf::keep
