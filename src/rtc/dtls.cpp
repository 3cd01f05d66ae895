// DTLS 1.2 over OpenSSL: a fresh ECDSA P-256 certificate per connection, the peer's
// certificate checked against the fingerprint from its description, one record per datagram.
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstring>

#include "base/log.h"
#include "rtc/layers.h"

namespace qf::rtc::detail {

// Runs the DTLS session of a connection on top of the ICE transport, with a custom OpenSSL BIO in
// place of a socket. New builds certificate, context and session; start picks the role, and until
// then input drops what arrives. input parks a datagram in this struct, OpenSSL pulls it through
// bioRead, and what OpenSSL sends goes through bioWrite into ICE's outgoing batch. The remote
// fingerprint must be set before the handshake completes, or the handshake fails. The mutex guards
// the session and the flags that decide whether a call still does anything.
struct DtlsTransport::Impl {
  IceTransport* lower = nullptr;
  std::mutex mu;
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  Bytes remoteFp;
  // done is set before the fingerprint is compared, so after a mismatch done and failed are both
  // true; code that sends must test failed as well.
  bool started = false, done = false, failed = false, closed = false;
  // The datagram being read: handed to OpenSSL whole, once.
  const uint8_t* in = nullptr;
  size_t inLen = 0;
  size_t mtu = 1200;  // the largest datagram, as OpenSSL asks for it
};

namespace {

// Reports the full length whatever becomes of the datagram, so OpenSSL never sees a send error; a
// loss is left to retransmission.
int bioWrite(BIO* b, const char* data, int len) {
  auto* impl = static_cast<DtlsTransport::Impl*>(BIO_get_data(b));
  if (len > 0) impl->lower->send(reinterpret_cast<const uint8_t*>(data), size_t(len));
  return len;
}

int bioRead(BIO* b, char* out, int len) {
  auto* impl = static_cast<DtlsTransport::Impl*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  // The retry flag makes OpenSSL report WANT_READ for the -1 instead of a fatal error.
  if (!impl->in) {
    BIO_set_retry_read(b);
    return -1;
  }
  size_t n = std::min(size_t(len), impl->inLen);
  std::memcpy(out, impl->in, n);
  // The datagram counts as consumed even if `out` was too small for all of it, as with a UDP
  // socket. input's read loop relies on this null.
  impl->in = nullptr;
  impl->inLen = 0;
  return int(n);
}

long bioCtrl(BIO* b, int cmd, long, void*) {
  switch (cmd) {
    // Nothing is buffered here, but OpenSSL takes a flush result of 0 or less as a failed
    // handshake write.
    case BIO_CTRL_FLUSH: return 1;
    case BIO_CTRL_DGRAM_QUERY_MTU: return long(static_cast<DtlsTransport::Impl*>(BIO_get_data(b))->mtu);
    case BIO_CTRL_WPENDING:
    case BIO_CTRL_PENDING: return 0;
    default: return 0;
  }
}

int bioCreate(BIO* b) {
  // With a create callback, BIO_new leaves this flag to us; reads and writes on an uninitialised
  // BIO fail.
  BIO_set_init(b, 1);
  return 1;
}

BIO_METHOD* datagramMethod() {
  static BIO_METHOD* m = [] {
    BIO_METHOD* bm = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "quillfen datagram");
    BIO_meth_set_write(bm, bioWrite);
    BIO_meth_set_read(bm, bioRead);
    BIO_meth_set_ctrl(bm, bioCtrl);
    BIO_meth_set_create(bm, bioCreate);
    return bm;
  }();
  return m;
}

int acceptAny(int, X509_STORE_CTX*) { return 1; }  // checked against the fingerprint instead

// On success the caller owns both objects; on failure the outputs are left untouched.
bool makeCertificate(EVP_PKEY** keyOut, X509** certOut) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (!key) return false;
  X509* x = X509_new();
  uint32_t serial = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial);
  X509_set_version(x, 2);
  // The mask keeps the serial from being negative: 0xffffffff becomes 2147483647.
  ASN1_INTEGER_set(X509_get_serialNumber(x), long(serial & 0x7fffffff));
  // Backdated by a day so that a peer whose clock runs behind still finds it valid.
  X509_gmtime_adj(X509_getm_notBefore(x), -86400);
  X509_gmtime_adj(X509_getm_notAfter(x), 30L * 86400);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("quillfen"), -1, -1, 0);
  X509_set_issuer_name(x, name);
  if (X509_sign(x, key, EVP_sha256()) <= 0) {
    X509_free(x);
    EVP_PKEY_free(key);
    return false;
  }
  *keyOut = key;
  *certOut = x;
  return true;
}

// Gives the raw 32 bytes of SHA-256, so the remote fingerprint must be raw bytes too, not hex
// text.
Bytes digest(X509* x) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  X509_digest(x, EVP_sha256(), md, &n);
  return Bytes(md, md + n);
}

}  // namespace

DtlsTransport::DtlsTransport(IceTransport* lower, std::unique_ptr<Impl> i, Bytes fp)
    : lower_(lower), impl_(std::move(i)), fingerprint_(std::move(fp)) {}

Result<std::unique_ptr<DtlsTransport>> DtlsTransport::New(IceTransport* lower) {
  auto impl = std::make_unique<Impl>();
  impl->lower = lower;
  if (!makeCertificate(&impl->key, &impl->cert)) return Fail("dtls: cannot make certificate");
  impl->ctx = SSL_CTX_new(DTLS_method());
  if (!impl->ctx) return Fail("dtls: cannot create context");
  SSL_CTX_set_min_proto_version(impl->ctx, DTLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(impl->ctx, DTLS1_2_VERSION);
  SSL_CTX_use_certificate(impl->ctx, impl->cert);
  SSL_CTX_use_PrivateKey(impl->ctx, impl->key);
  SSL_CTX_set_cipher_list(impl->ctx,
                          "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-ECDSA-AES256-GCM-SHA384");
  // Makes the server side ask for a certificate too and refuse a peer without one; otherwise there
  // would be nothing to compare with the fingerprint.
  SSL_CTX_set_verify(impl->ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, acceptAny);
  // Records must be read with their whole datagram: bioRead hands it out once, so a read of just
  // the header would lose the rest.
  SSL_CTX_set_read_ahead(impl->ctx, 1);
  impl->ssl = SSL_new(impl->ctx);
  SSL_set_options(impl->ssl, SSL_OP_NO_QUERY_MTU | SSL_OP_NO_TICKET);
  SSL_set_mtu(impl->ssl, 1200);
  BIO* bio = BIO_new(datagramMethod());
  // The BIO keeps a raw pointer to Impl, which stays valid because moving the unique_ptr does not
  // move the object.
  BIO_set_data(bio, impl.get());
  SSL_set_bio(impl->ssl, bio, bio);
  Bytes fp = digest(impl->cert);
  return std::unique_ptr<DtlsTransport>(new DtlsTransport(lower, std::move(impl), std::move(fp)));
}

DtlsTransport::~DtlsTransport() {
  if (impl_->ssl) SSL_free(impl_->ssl);
  if (impl_->ctx) SSL_CTX_free(impl_->ctx);
  X509_free(impl_->cert);
  EVP_PKEY_free(impl_->key);
}

void DtlsTransport::setRemoteFingerprint(Bytes fp) {
  std::lock_guard lk(impl_->mu);
  impl_->remoteFp = std::move(fp);
}

// Paths that may write records outside any batch hold ICE's batch open around the lock, so
// that the datagrams leave once the lock is released. Input and writes run inside a batch
// already (the loop's pass, SCTP's send or read) but for usrsctp's timers, which fire on
// whichever connection's loop ticked them.
void DtlsTransport::start(bool client) {
  BatchHold hold(lower_);
  std::lock_guard lk(impl_->mu);
  if (impl_->started) return;
  impl_->started = true;
  if (client) {
    SSL_set_connect_state(impl_->ssl);
    // Sends the first flight; the result is ignored because the handshake cannot finish before the
    // peer answers through input.
    SSL_do_handshake(impl_->ssl);
  } else {
    SSL_set_accept_state(impl_->ssl);
  }
  // OpenSSL's error queue belongs to the thread, so leftovers could mislead a later SSL_get_error,
  // even for another connection.
  ERR_clear_error();
}

// Appends decrypted records to `plain`, with `ends` holding cumulative offsets: records of 100 and
// 50 bytes in an empty `plain` give 100 and 150. `data` need only live for the call, as every path
// past the first check clears the pointer.
DtlsTransport::Event DtlsTransport::input(const uint8_t* data, size_t len, Plain& plain) {
  std::lock_guard lk(impl_->mu);
  Impl& s = *impl_;
  if (!s.started || s.failed || s.closed) return Event::None;
  s.in = data;
  s.inLen = len;
  Event ev = Event::None;
  if (!s.done) {
    int r = SSL_do_handshake(s.ssl);
    if (r == 1) {
      s.done = true;
      X509* peer = SSL_get1_peer_certificate(s.ssl);
      bool ok = peer && !s.remoteFp.empty() && digest(peer) == s.remoteFp;
      X509_free(peer);
      if (!ok) {
        QF_LOG(Error, "dtls", "the peer's certificate does not match its fingerprint");
        s.failed = true;
        s.in = nullptr;
        ERR_clear_error();
        return Event::Failed;
      }
      // No return here: the datagram that ended the handshake may carry application records too,
      // which the loop below reads.
      ev = Event::Connected;
      QF_LOG(Info, "dtls", "handshake done: %s, %s", SSL_get_version(s.ssl), SSL_get_cipher_name(s.ssl));
    } else {
      int e = SSL_get_error(s.ssl, r);
      if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
        const char* why = ERR_reason_error_string(ERR_peek_error());
        QF_LOG(Error, "dtls", "handshake failed: %s", why ? why : "no reason given");
        s.failed = true;
        s.in = nullptr;
        ERR_clear_error();
        return Event::Failed;
      }
      s.in = nullptr;
      ERR_clear_error();
      return Event::None;
    }
  }
  // Application records; a datagram may carry more than one. Each is decrypted into `plain`.
  constexpr size_t kRoom = 16384 + 64;
  while (true) {
    // data.size() is room and `used` is the valid part; each pass needs space for a largest
    // record, 16384 bytes of plaintext.
    if (plain.data.size() < plain.used + kRoom) plain.data.resize(plain.used + kRoom);
    int n = SSL_read(s.ssl, plain.data.data() + plain.used, int(kRoom));
    if (n > 0) {
      plain.used += size_t(n);
      plain.ends.push_back(plain.used);
      // Usually one record per datagram: no second read just to learn there is nothing left.
      if (!s.in && !SSL_has_pending(s.ssl)) break;
      continue;
    }
    int e = SSL_get_error(s.ssl, n);
    // The peer's close_notify. Other errors just end the loop, so a record that does not decrypt
    // is dropped without an event.
    if (e == SSL_ERROR_ZERO_RETURN) {
      s.closed = true;
      ev = Event::Closed;
    }
    break;
  }
  s.in = nullptr;
  ERR_clear_error();
  return ev;
}

// For a 1200-byte datagram with room for 1163 bytes of data this gives 37. The range check keeps
// the subtraction from wrapping.
size_t DtlsTransport::recordOverhead() {
  std::lock_guard lk(impl_->mu);
  size_t room = impl_->done ? DTLS_get_data_mtu(impl_->ssl) : 0;
  // AES-GCM's 37 bytes (header, explicit nonce, tag) when OpenSSL cannot tell yet.
  return room > 0 && room < impl_->mtu ? impl_->mtu - room : 37;
}

void DtlsTransport::setMtu(size_t datagram) {
  std::lock_guard lk(impl_->mu);
  // Both copies must change together: recordOverhead subtracts OpenSSL's data size from this one.
  impl_->mtu = datagram;
  SSL_set_mtu(impl_->ssl, long(datagram));
}

// Drops the packet silently outside an established session or when OpenSSL refuses it; callers get
// no signal.
void DtlsTransport::write(const uint8_t* data, size_t len) {
  std::lock_guard lk(impl_->mu);
  if (!impl_->done || impl_->failed || impl_->closed) return;
  if (SSL_write(impl_->ssl, data, int(len)) <= 0) ERR_clear_error();
}

bool DtlsTransport::onTimer() {
  BatchHold hold(lower_);
  std::lock_guard lk(impl_->mu);
  if (impl_->done || impl_->failed || impl_->closed) return false;
  // Retransmits only if OpenSSL's own handshake timer has expired, so ticking more often does no
  // harm. Returning false ends the ticking.
  if (impl_->started) DTLSv1_handle_timeout(impl_->ssl);
  ERR_clear_error();
  return true;
}

void DtlsTransport::shutdown() {
  BatchHold hold(lower_);
  std::lock_guard lk(impl_->mu);
  // Sends close_notify without waiting for the peer's. closed is set even when no handshake
  // finished, so later input, writes and timer ticks do nothing.
  if (impl_->done && !impl_->failed && !impl_->closed) SSL_shutdown(impl_->ssl);
  impl_->closed = true;
  ERR_clear_error();
}

}  // namespace qf::rtc::detail
