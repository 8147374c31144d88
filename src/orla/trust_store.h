#pragma once
// The trusted roots that verify a server's certificate: OpenSSL's default places, searched so
// that a run reads one certificate file instead of the whole bundle.

#include <string>

using X509_STORE = struct x509_store_st;
using SSL_CTX = struct ssl_ctx_st;

namespace orla::http {

// Where trusted roots are kept: a bundle file read whole, and a directory of certificates named
// by subject hash, as made by `openssl rehash`.
struct TrustPaths {
    std::string bundle;
    std::string directory;
};

// Makes `store` trust what OpenSSL's default paths trust for these paths: an issuer is sought in
// the directory first, and the bundle is read (once) only when the directory has none, as on a
// system without hashed entries. False when the store cannot be set up.
bool TrustRootsLazily(X509_STORE* store, const TrustPaths& paths);

// The context's trusted roots: SSL_CERT_FILE, when set, is read whole with SSL_CERT_DIR beside it,
// exactly as OpenSSL's default paths do; otherwise the directory (SSL_CERT_DIR or the system's)
// is searched first and the system's bundle read only when it lacks the issuer.
bool TrustDefaultRoots(SSL_CTX* context);

}  // namespace orla::http
