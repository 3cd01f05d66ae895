// A local certificate authority and server certificate, so local runs and tests use real TLS.
#pragma once

#include <filesystem>

#include "base/error.h"

namespace qf::rendezvous::service {

struct DevTLSFiles {
  std::filesystem::path ca;    // the CA certificate clients trust (SSL_CERT_FILE)
  std::filesystem::path cert;  // the server certificate for 127.0.0.1, ::1 and localhost
  std::filesystem::path key;   // its private key (mode 0600)
};

// Makes the files in dir once (an existing set is reused). The CA's private key is never
// written: nothing else can be signed with it later.
Result<DevTLSFiles> EnsureDevTLS(const std::filesystem::path& dir);

}  // namespace qf::rendezvous::service
