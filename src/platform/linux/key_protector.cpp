/*
 * Seals and opens secrets with a key that is fetched from a KeyStore on first use and then cached
 * in KeyProtector. FileKeyStore first tries to read its file, and only when that is absent writes
 * a temporary file, syncs it and links it into place. NewProtector picks the store once; Seal and
 * Open then hold mu_ while key() fills the cache and while the cipher runs.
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

const std::array<uint8_t, 48> kProtectEntropy = {
    'Q', 'u', 'i', 'l', 'l', 'f', 'e', 'n', ' ', 'k', 'e', 'p', 't', ' ', 's', 'e',
    'c', 'r', 'e', 't', 's', ' ', 'o', 'f', ' ', 't', 'h', 'i', 's', ' ', 'u', 's',
    'e', 'r', ' ', '/', ' ', 'v', '1', ' ', '/', ' ', '4', '8', ' ', 'b', 'y', '.'};

namespace {

constexpr uint8_t kVersion = 1;
constexpr size_t kKeySize = 32;

Error sysError(const std::string& what, const std::filesystem::path& p, int err) {
  return Error("protect: " + what + " " + p.string() + ": " + std::strerror(err));
}

Result<Bytes> readKey(const std::filesystem::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::unexpected(sysError("open", file, errno));
  // One byte more than a key is asked for, so a file of 33 bytes or more is told apart from one of
  // exactly 32.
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

}  // namespace

Result<Bytes> FileKeyStore::Existing() const { return readKey(file_); }

Result<Bytes> FileKeyStore::Key() {
  auto have = readKey(file_);
  if (have) return have;
  // Only a file that is absent leads to a new key; one that exists but is damaged or unreadable
  // keeps giving an error, since a fresh key could not open what was sealed before.
  struct stat st;
  if (::lstat(file_.c_str(), &st) == 0) return readKey(file_);  // another process made it meanwhile
  if (errno != ENOENT) return have;

  if (auto made = MakeStateDir(file_.parent_path()); !made) return Fail(Error::Context("protect", made.error()));
  // The temporary file sits in the same folder because a hard link cannot cross file systems.
  std::string tmpl = (file_.parent_path() / ".key-XXXXXX").string();
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) return std::unexpected(sysError("create", tmpl, errno));
  Bytes key = crypto::RandomBytes(kKeySize);
  // Synced before the link, so the final name does not appear over contents that a crash could
  // still lose.
  bool ok = ::write(fd, key.data(), key.size()) == ssize_t(key.size()) && ::fsync(fd) == 0;
  int e = errno;
  ok = (::close(fd) == 0) && ok;
  if (!ok) {
    ::unlink(tmpl.c_str());
    return std::unexpected(sysError("write", tmpl, e));
  }
  // Linking never replaces: when another process was first, its key wins.
  int rc = ::link(tmpl.c_str(), file_.c_str());
  e = errno;
  ::unlink(tmpl.c_str());
  if (rc != 0 && e != EEXIST) return std::unexpected(sysError("link", file_, e));
  if (rc == 0) {
    // The new directory entry needs its own fsync to survive a crash; this is best effort, and a
    // failure does not fail the call.
    int dfd = ::open(file_.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
      ::fsync(dfd);
      ::close(dfd);
    }
    return key;
  }
  return readKey(file_);
}

// Callers hold mu_, which guards key_. A failed fetch is not cached, so the next call asks the
// store again, for instance after the keyring was unlocked.
Result<Bytes> KeyProtector::key() {
  if (key_) return *key_;
  auto k = store_->Key();
  // Whatever keeps the key from us says nothing about what was sealed with it.
  if (!k) return Fail(Error::Wrap(k.error().Text(), ErrKeyUnavailable));
  if (k->size() != kKeySize) return Fail(Error::Wrap("protect: the key has the wrong length", ErrKeyUnavailable));
  key_ = *k;
  return *k;
}

Result<Bytes> KeyProtector::Seal(ByteView plain) {
  if (plain.empty()) return Fail("protect: nothing to seal");
  std::lock_guard lock(mu_);
  auto k = key();
  if (!k) return std::unexpected(k.error());
  Bytes out;
  out.reserve(1 + crypto::AesGcm::kNonceSize + plain.size() + crypto::AesGcm::kTagSize);
  out.push_back(kVersion);
  // A fresh random nonce for each seal: repeating one under the same key breaks GCM.
  Bytes nonce = crypto::RandomBytes(crypto::AesGcm::kNonceSize);
  out.insert(out.end(), nonce.begin(), nonce.end());
  crypto::AesGcm(*k).Seal(nonce, kProtectEntropy, plain, out);
  return out;
}

Result<Bytes> KeyProtector::Open(ByteView sealed) {
  if (sealed.empty()) return Fail("protect: nothing to open");
  // The shortest accepted size is 1 + 12 + 16 = 29 bytes; checking first keeps the subspans in
  // bounds and avoids fetching the key for foreign data.
  if (sealed.size() < 1 + crypto::AesGcm::kNonceSize + crypto::AesGcm::kTagSize || sealed[0] != kVersion) {
    return Fail("protect: the data is not sealed by this program");
  }
  std::lock_guard lock(mu_);
  auto k = key();
  if (!k) return std::unexpected(k.error());
  ByteView nonce = sealed.subspan(1, crypto::AesGcm::kNonceSize);
  ByteView body = sealed.subspan(1 + crypto::AesGcm::kNonceSize);
  auto plain = crypto::AesGcm(*k).Open(nonce, kProtectEntropy, body);
  if (!plain) return Fail("protect: the data cannot be opened by this user");
  return plain;
}

std::filesystem::path KeyFilePath(const Folders& f) {
  std::filesystem::path d = DataFolder(f);
  return d.empty() ? d : d / "protect.key";
}

std::unique_ptr<Protector> NewProtector(const Folders& f) {
  std::filesystem::path file = KeyFilePath(f);
  if (SecretServiceKeyStore::Running()) {
    return std::make_unique<KeyProtector>(std::make_unique<SecretServiceKeyStore>(std::string(), file));
  }
  if (file.empty()) return nullptr;
  return std::make_unique<KeyProtector>(std::make_unique<FileKeyStore>(file));
}

}  // namespace qf::platform
