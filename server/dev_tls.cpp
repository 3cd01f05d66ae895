/*
 * Creates a short-lived certificate authority and a localhost server certificate signed by it, and
 * returns the paths of the PEM files. EnsureDevTLS generates two P-256 keys, has makeCert build
 * the CA and then the server certificate from them, and stores the results through writePEM. The
 * CA certificate must exist first, because the second one takes its issuer name, key identifier
 * and signature from it. The CA key stays in memory only, so a replacement certificate needs a
 * whole new set.
 */
#include "dev_tls.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>

#include "base/files.h"

namespace qf::rendezvous::service {

namespace {

// One overload per OpenSSL type lets the same deleter serve Key, Cert and the BIO in writePEM.
struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Free>;
using Cert = std::unique_ptr<X509, Free>;

// Values use OpenSSL's configuration syntax. Some, such as "hash", are computed from the
// certificates in ctx, so the public key must be set before this call.
bool addExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  // X509_add_ext stores a copy, so ext is still owned here whether or not adding worked.
  X509_EXTENSION_free(ext);
  return ok;
}

// A null issuer and issuerKey make the certificate self-signed. Returns null when an extension or
// the signature fails.
Cert makeCert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuerKey, long serial, bool ca) {
  Cert c(X509_new());
  // The field counts from zero: 2 means X.509 v3, which extensions require.
  X509_set_version(c.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c.get()), serial);
  // Starting an hour in the past tolerates clients whose clocks run slightly behind.
  X509_gmtime_adj(X509_getm_notBefore(c.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c.get()), 60L * 60 * 24 * 825);
  X509_set_pubkey(c.get(), key);
  X509_NAME* name = X509_get_subject_name(c.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Quillfen development"), -1,
                             -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509* iss = issuer != nullptr ? issuer : c.get();
  X509_set_issuer_name(c.get(), X509_get_subject_name(iss));
  bool ok = addExt(c.get(), iss, NID_subject_key_identifier, "hash");
  if (ca) {
    // With pathlen:0 this CA can sign end certificates but no further CAs.
    ok = ok && addExt(c.get(), iss, NID_basic_constraints, "critical,CA:TRUE,pathlen:0") &&
         addExt(c.get(), iss, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    // keyid:always needs the issuer's subject key identifier, which the CA received in its own
    // makeCert call.
    ok = ok && addExt(c.get(), iss, NID_authority_key_identifier, "keyid:always") &&
         addExt(c.get(), iss, NID_basic_constraints, "critical,CA:FALSE") &&
         addExt(c.get(), iss, NID_key_usage, "critical,digitalSignature") &&
         addExt(c.get(), iss, NID_ext_key_usage, "serverAuth") &&
         addExt(c.get(), iss, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:::1");
  }
  // Signing comes last because the signature covers every field set above.
  if (!ok || X509_sign(c.get(), issuerKey != nullptr ? issuerKey : key, EVP_sha256()) == 0) return nullptr;
  return c;
}

Status writePEM(const std::filesystem::path& p, X509* cert, EVP_PKEY* key) {
  std::unique_ptr<BIO, Free> bio(BIO_new(BIO_s_mem()));
  int ok = cert != nullptr ? PEM_write_bio_X509(bio.get(), cert)
                           : PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  if (ok != 1) return Failf("dev-tls: cannot encode %s", PathText(p).c_str());
  char* data = nullptr;
  // data points into the BIO's own buffer, so bio must stay alive until the write returns.
  long n = BIO_get_mem_data(bio.get(), &data);
  return WriteFileAtomic(p, ByteView(reinterpret_cast<const uint8_t*>(data), size_t(n)));
}

}  // namespace

// Reuse goes by existence alone: if one file is missing, all three are made again.
Result<DevTLSFiles> EnsureDevTLS(const std::filesystem::path& dir) {
  DevTLSFiles f{dir / "ca.pem", dir / "cert.pem", dir / "key.pem"};
  std::error_code ec;
  if (std::filesystem::exists(f.ca, ec) && std::filesystem::exists(f.cert, ec) && std::filesystem::exists(f.key, ec)) {
    return f;
  }
  if (auto st = MakeStateDir(dir); !st) return std::unexpected(Error::Context("dev-tls", st.error()));
  Key caKey(EVP_EC_gen("P-256"));
  Key key(EVP_EC_gen("P-256"));
  if (!caKey || !key) return Fail("dev-tls: key generation failed");
  long serial = long(time(nullptr));
  Cert ca = makeCert(caKey.get(), "Quillfen development CA", nullptr, nullptr, serial, true);
  if (!ca) return Fail("dev-tls: cannot make the CA certificate");
  Cert leaf = makeCert(key.get(), "localhost", ca.get(), caKey.get(), serial + 1, false);
  if (!leaf) return Fail("dev-tls: cannot make the server certificate");
  // The key first and the CA last: a set is complete only when ca.pem exists.
  if (auto st = writePEM(f.key, nullptr, key.get()); !st) return std::unexpected(st.error());
  if (auto st = writePEM(f.cert, leaf.get(), nullptr); !st) return std::unexpected(st.error());
  if (auto st = writePEM(f.ca, ca.get(), nullptr); !st) return std::unexpected(st.error());
  return f;
}

}  // namespace qf::rendezvous::service
