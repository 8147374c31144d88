#pragma once
// A certificate authority of its own and a server certificate it signed, so that HTTPS can be tried
// locally with full verification: a client trusts the CA file and checks names as in production.

#include <filesystem>
#include <string>

#include "expected/expected.h"

namespace local {

// The PEM files of a self-signed set-up.
struct TlsFiles {
    std::filesystem::path caCert;      // what a client trusts
    std::filesystem::path serverCert;  // for 127.0.0.1, ::1 and localhost, signed by the CA
    std::filesystem::path serverKey;   // owner-only
};

// The files in `directory`, made (with the directory, owner-only) when they are not all there or
// the server certificate has expired; error text when they cannot be made.
ravix::Expected<TlsFiles> selfSignedTls(const std::filesystem::path& directory);

}  // namespace local
