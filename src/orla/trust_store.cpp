#include "orla/trust_store.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cstdlib>

namespace orla::http {

namespace {

// The bundle's path rides on the look-up object; it becomes null once the bundle has been read.
struct Bundle {
    std::string path;
};

void dropBundle(X509_LOOKUP* lookup) {
    delete static_cast<Bundle*>(X509_LOOKUP_get_method_data(lookup));
    X509_LOOKUP_set_method_data(lookup, nullptr);
}

// Called when no earlier look-up (the directory) had an object with this subject: reads the
// whole bundle into the store, once, then answers from what it added.
int readBundleOnce(X509_LOOKUP* lookup, X509_LOOKUP_TYPE type, const X509_NAME* name,
                   X509_OBJECT* found) {
    auto* bundle = static_cast<Bundle*>(X509_LOOKUP_get_method_data(lookup));
    if (bundle == nullptr) return 0;  // read already: all it held is in the store's cache
    // As OpenSSL's own bundle look-up: a bundle that cannot be read adds nothing, silently.
    X509_load_cert_crl_file(lookup, bundle->path.c_str(), X509_FILETYPE_PEM);
    ERR_clear_error();
    dropBundle(lookup);
    X509_STORE* store = X509_LOOKUP_get_store(lookup);
    if (X509_STORE_lock(store) != 1) return 0;
    X509_OBJECT* cached = X509_OBJECT_retrieve_by_subject(X509_STORE_get0_objects(store), type, name);
    int answered = 0;
    // The answer borrows the store's reference, as OpenSSL's own look-ups do: the caller takes
    // its own reference from it.
    if (cached != nullptr && X509_OBJECT_get_type(cached) == X509_LU_X509) {
        X509* certificate = X509_OBJECT_get0_X509(cached);
        answered = X509_OBJECT_set1_X509(found, certificate);
        if (answered == 1) X509_free(certificate);
    } else if (cached != nullptr && X509_OBJECT_get_type(cached) == X509_LU_CRL) {
        X509_CRL* list = X509_OBJECT_get0_X509_CRL(cached);
        answered = X509_OBJECT_set1_X509_CRL(found, list);
        if (answered == 1) X509_CRL_free(list);
    }
    X509_STORE_unlock(store);
    return answered;
}

void freeBundle(X509_LOOKUP* lookup) { dropBundle(lookup); }

X509_LOOKUP_METHOD* bundleOnDemand() {
    // Made once per process and never freed: the process ends after one request.
    static X509_LOOKUP_METHOD* method = [] {
        X509_LOOKUP_METHOD* made = X509_LOOKUP_meth_new("bundle read on demand");
        if (made != nullptr) {
            X509_LOOKUP_meth_set_get_by_subject(made, readBundleOnce);
            X509_LOOKUP_meth_set_free(made, freeBundle);
        }
        return made;
    }();
    return method;
}

}  // namespace

bool TrustRootsLazily(X509_STORE* store, const TrustPaths& paths) {
    X509_LOOKUP* byHash = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir());
    if (byHash == nullptr) return false;
    // As OpenSSL's default paths: a directory that cannot be used (an empty name) adds nothing.
    X509_LOOKUP_add_dir(byHash, paths.directory.c_str(), X509_FILETYPE_PEM);
    ERR_clear_error();
    X509_LOOKUP_METHOD* method = bundleOnDemand();
    X509_LOOKUP* bundle = method != nullptr ? X509_STORE_add_lookup(store, method) : nullptr;
    if (bundle == nullptr) return false;
    X509_LOOKUP_set_method_data(bundle, new Bundle{paths.bundle});
    return true;
}

bool TrustDefaultRoots(SSL_CTX* context) {
    if (std::getenv(X509_get_default_cert_file_env()) != nullptr) {
        return SSL_CTX_set_default_verify_paths(context) == 1;
    }
    const char* directory = std::getenv(X509_get_default_cert_dir_env());
    return TrustRootsLazily(SSL_CTX_get_cert_store(context),
                            {X509_get_default_cert_file(),
                             directory != nullptr ? directory : X509_get_default_cert_dir()});
}

}  // namespace orla::http
