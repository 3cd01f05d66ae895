/*
 * Seals small records with AES-GCM under a key from the first of several stores, and opens them by
 * trying each store's key in turn. NewProtector picks the stores after trying to move an old key
 * file to its present place. Key files are created by linking a finished temporary file, so
 * processes that race end up with one key. KeyProtector caches the keys it obtains, under its
 * mutex.
 */
#include "platform/linux/key_protector.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/files.h"
#include "crypto/crypto.h"
#include "platform/linux/secret_service.h"

namespace qf::platform {

namespace {

// First byte of all sealed data; Open refuses any other value, so changing it cuts off what was
// sealed before.
constexpr uint8_t kVersion = 1;
constexpr size_t kKeySize = 32;

Error sysError(const std::string& what, const std::filesystem::path& p, int err) {
  return Error("protect: " + what + " " + p.string() + ": " + std::strerror(err));
}

Result<Bytes> readKey(const std::filesystem::path& file) {
  // O_NOFOLLOW makes a symbolic link in the key file's place an error.
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::unexpected(sysError("open", file, errno));
  // One byte of room beyond the key shows up a file that is too long: 33 bytes or more give got =
  // 33 and are refused, not cut to 32.
  Bytes key(kKeySize + 1);
  size_t got = 0;
  while (got < key.size()) {
    ssize_t n = ::read(fd, key.data() + got, key.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because close may overwrite errno.
      int e = errno;
      ::close(fd);
      return std::unexpected(sysError("read", file, e));
    }
    if (n == 0) break;
    got += size_t(n);
  }
  ::close(fd);
  if (got != kKeySize) return Fail("protect: the key file " + file.string() + " is damaged");
  key.resize(kKeySize);
  return key;
}

// Writes key to file unless a key is there already; gives the key the file then holds.
Result<Bytes> placeKey(const std::filesystem::path& file, const Bytes& key) {
  if (auto made = MakeStateDir(file.parent_path()); !made) return Fail(Error::Context("protect", made.error()));
  // In the same folder as the target, since a hard link cannot cross file systems.
  std::string tmpl = (file.parent_path() / ".key-XXXXXX").string();
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) return std::unexpected(sysError("create", tmpl, errno));
  // Synced before it is linked, so the final name does not appear with its contents still
  // unwritten. A short write counts as a failure.
  bool ok = ::write(fd, key.data(), key.size()) == ssize_t(key.size()) && ::fsync(fd) == 0;
  int e = errno;
  // close stands first so that it runs even when the write failed.
  ok = (::close(fd) == 0) && ok;
  if (!ok) {
    ::unlink(tmpl.c_str());
    return std::unexpected(sysError("write", tmpl, e));
  }
  // Linking never replaces: when another process was first, its key wins.
  int rc = ::link(tmpl.c_str(), file.c_str());
  e = errno;
  ::unlink(tmpl.c_str());
  if (rc != 0 && e != EEXIST) return std::unexpected(sysError("link", file, e));
  if (rc == 0) {
    // Syncing the folder makes the new name itself durable. This is best effort: the key is in
    // place already and is returned either way.
    int dfd = ::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
      ::fsync(dfd);
      ::close(dfd);
    }
    return key;
  }
  // The link met an existing file, so the caller gets that file's key and its own is discarded.
  return readKey(file);
}

}  // namespace

Result<Bytes> FileKeyStore::Existing() { return readKey(file_); }

Result<Bytes> FileKeyStore::Key() {
  auto have = readKey(file_);
  if (have) return have;
  struct stat st;
  if (::lstat(file_.c_str(), &st) == 0) return readKey(file_);  // another process made it meanwhile
  // errno is from lstat here. Only a missing file leads to a new key; a damaged or unreadable one
  // returns its error, because replacing it would lose whatever it sealed.
  if (errno != ENOENT) return have;
  return placeKey(file_, crypto::RandomBytes(kKeySize));
}

// The sealer becomes index 0, which key and Seal rely on; keys_ runs parallel to stores_.
KeyProtector::KeyProtector(std::unique_ptr<KeyStore> sealer, std::vector<std::unique_ptr<KeyStore>> others,
                           std::string note)
    : note_(std::move(note)) {
  stores_.push_back(std::move(sealer));
  for (auto& o : others) stores_.push_back(std::move(o));
  keys_.resize(stores_.size());
}

// The caller holds mu_. Only store 0 may make a key; the others are asked for an existing one. A
// success is cached, a failure is not, so a store that comes back later is asked again.
Result<Bytes> KeyProtector::key(size_t i) {
  if (keys_[i]) return *keys_[i];
  auto k = i == 0 ? stores_[i]->Key() : stores_[i]->Existing();
  // Whatever keeps the key from us says nothing about what was sealed with it.
  if (!k) return Fail(Error::Wrap(k.error().Text(), ErrKeyUnavailable));
  if (k->size() != kKeySize) return Fail(Error::Wrap("protect: the key has the wrong length", ErrKeyUnavailable));
  keys_[i] = *k;
  return *k;
}

Result<Bytes> KeyProtector::Seal(ByteView plain) {
  if (plain.empty()) return Fail("protect: nothing to seal");
  std::lock_guard lock(mu_);
  auto k = key(0);
  if (!k) return std::unexpected(k.error());
  Bytes out;
  // Version, nonce, ciphertext and tag: 100 plain bytes become 1 + 12 + 100 + 16 = 129.
  out.reserve(1 + crypto::AesGcm::kNonceSize + plain.size() + crypto::AesGcm::kTagSize);
  out.push_back(kVersion);
  // A fresh nonce for each record, since GCM breaks down when one repeats under the same key.
  Bytes nonce = crypto::RandomBytes(crypto::AesGcm::kNonceSize);
  out.insert(out.end(), nonce.begin(), nonce.end());
  crypto::AesGcm(*k).Seal(nonce, kProtectEntropy, plain, out);
  return out;
}

Result<Bytes> KeyProtector::Open(ByteView sealed) {
  if (sealed.empty()) return Fail("protect: nothing to open");
  // The shortest input accepted is 1 + 12 + 16 = 29 bytes, which also keeps the subspan calls
  // below in range.
  if (sealed.size() < 1 + crypto::AesGcm::kNonceSize + crypto::AesGcm::kTagSize || sealed[0] != kVersion) {
    return Fail("protect: the data is not sealed by this program");
  }
  ByteView nonce = sealed.subspan(1, crypto::AesGcm::kNonceSize);
  ByteView body = sealed.subspan(1 + crypto::AesGcm::kNonceSize);
  std::lock_guard lock(mu_);
  std::optional<Error> sealerDown;
  for (size_t i = 0; i < stores_.size(); ++i) {
    auto k = key(i);
    if (!k) {
      if (i == 0) sealerDown = k.error();
      continue;  // a store that never held a key is normal; only the sealing one's trouble is told
    }
    // A wrong key fails the tag check, so a failure here just leads on to the next store.
    if (auto plain = crypto::AesGcm(*k).Open(nonce, kProtectEntropy, body)) return plain;
  }
  // The sealing store's trouble is told before the general text, since its key may be the one that
  // fits.
  if (sealerDown) return std::unexpected(*sealerDown);
  std::string text = "protect: the data cannot be opened with the keys at hand";
  if (!note_.empty()) text += " (" + note_ + ")";
  return Fail(Error::Wrap(text, ErrKeyUnavailable));
}

std::filesystem::path KeyFilePath(const Folders& f) {
  std::filesystem::path c = f.Config();
  if (!c.empty()) return c / "Quillfen" / "protect.key";
  // Without a settings folder: a folder of its own beside the data folder, not inside it.
  std::filesystem::path a = f.AppData();
  // With AppData "/a" the key goes to "/a/Quillfen Key", while the records are in "/a/Quillfen".
  // An empty result means there is no place for a key file.
  return a.empty() ? a : a / "Quillfen Key" / "protect.key";
}

std::filesystem::path OldKeyFilePath(const Folders& f) {
  std::filesystem::path d = DataFolder(f);
  return d.empty() ? d : d / "protect.key";
}

Status MoveKeyFile(const std::filesystem::path& from, const std::filesystem::path& to) {
  // Equal paths must stop here: the key would match itself below and the unlink would delete the
  // only copy.
  if (from.empty() || to.empty() || from == to) return {};
  auto old = readKey(from);
  if (!old) return {};
  auto placed = placeKey(to, *old);
  if (!placed) return std::unexpected(placed.error());
  // Another key already at the new place: both stay, and both keep opening what they sealed.
  if (*placed != *old) return {};
  // Reached only when the new place holds the same key, so no key is lost.
  if (::unlink(from.c_str()) != 0) return std::unexpected(sysError("remove", from, errno));
  return {};
}

std::unique_ptr<Protector> NewProtector(const Folders& f) {
  std::filesystem::path file = KeyFilePath(f);
  std::filesystem::path old = OldKeyFilePath(f);
  // A failed move leaves the old file, which is still opened with below.
  (void)MoveKeyFile(old, file);
  std::vector<std::unique_ptr<KeyStore>> others;
  auto oldStore = [&] {
    if (!old.empty()) others.push_back(std::make_unique<FileKeyStore>(old));
  };
  if (SecretServiceKeyStore::Available()) {
    // The file's key still opens older data while the Secret Service seals.
    if (!file.empty()) others.push_back(std::make_unique<FileKeyStore>(file));
    oldStore();
    // The store gets the file path as well, so that a new keyring item can take over the key in
    // it.
    return std::make_unique<KeyProtector>(std::make_unique<SecretServiceKeyStore>(std::string(), file),
                                          std::move(others));
  }
  // Neither a keyring nor a place for a file: the caller gets null and has to do without a
  // protector.
  if (file.empty()) return nullptr;
  oldStore();
  return std::make_unique<KeyProtector>(std::make_unique<FileKeyStore>(file), std::move(others),
                                        "no Secret Service is running, whose key may have sealed it");
}

}  // namespace qf::platform
