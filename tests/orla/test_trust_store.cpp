// Trusted roots found in a hashed directory first and in the bundle only when needed: the same
// certificates verify as with OpenSSL's default paths, and the bundle stays unread when the
// directory has the issuer.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "orla/trust_store.h"
#include "support/temp_dir.h"

namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Certificate = std::unique_ptr<X509, decltype(&X509_free)>;
using Store = std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)>;

// Builds throwaway certificates in memory, writes the roots out as a PEM bundle and as a hashed
// directory, and compares a store set up by TrustRootsLazily with one that OpenSSL fills from the
// same two places. makeIdentity creates a key and a signed certificate, pem and hashedName turn
// that into file content and file name, and verifies runs one chain check. Whether the bundle was
// read shows only indirectly: a marker root found in no directory turns up among the lazy store's
// cached objects, so verification has to run before the cache is inspected.
struct Identity {
    Key key{nullptr, &EVP_PKEY_free};
    Certificate certificate{nullptr, &X509_free};
};

void addExtension(X509* certificate, X509* issuer, int nid, const char* value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    // A fatal assertion needs a void function and leaves only this helper, so the caller carries
    // on with a certificate that lacks the extension.
    ASSERT_NE(extension, nullptr);
    // The certificate takes its own copy, which is why the extension is still freed here; -1
    // appends it after those already present.
    X509_add_ext(certificate, extension, -1);
    X509_EXTENSION_free(extension);
}

// A certificate named `name`, signed by `issuer` (by itself when null); a CA when asked.
Identity makeIdentity(const char* name, const Identity* issuer, bool ca) {
    Identity made;
    made.key.reset(EVP_EC_gen("P-256"));
    made.certificate.reset(X509_new());
    X509* cert = made.certificate.get();
    // The version field counts from zero: 2 means X.509 v3, the version that may carry extensions.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), ca ? 1 : 2);
    // Validity starts a minute in the past, so the certificate is already valid when it is
    // verified right away.
    X509_gmtime_adj(X509_getm_notBefore(cert), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
    X509_set_pubkey(cert, made.key.get());
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(name), -1, -1, 0);
    // For a self-signed certificate the signer is the certificate itself, so its subject must be
    // set before the issuer name is copied from it.
    X509* signer = issuer != nullptr ? issuer->certificate.get() : cert;
    X509_set_issuer_name(cert, X509_get_subject_name(signer));
    if (ca) {
        addExtension(cert, signer, NID_basic_constraints, "critical,CA:TRUE");
        addExtension(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    }
    EVP_PKEY* signingKey = issuer != nullptr ? issuer->key.get() : made.key.get();
    // Signing comes last because the signature covers the names, dates, key and extensions set
    // above. The call returns the signature size, or 0 on failure.
    EXPECT_GT(X509_sign(cert, signingKey, EVP_sha256()), 0);
    return made;
}

std::string pem(const Identity& identity) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, identity.certificate.get());
    char* text = nullptr;
    long size = BIO_get_mem_data(bio, &text);
    // The text pointer refers to memory owned by the BIO, so the bytes are copied before the BIO
    // is freed.
    std::string out(text, static_cast<std::size_t>(size));
    BIO_free(bio);
    return out;
}

// The name `openssl rehash` gives the certificate in a trust directory.
std::string hashedName(const Identity& identity) {
    char name[16];
    // Eight hex digits of the subject hash, then a counter that tells apart certificates sharing a
    // hash; 0 is the first, and the lookup starts there.
    std::snprintf(name, sizeof name, "%08lx.0",
                  X509_NAME_hash_ex(X509_get_subject_name(identity.certificate.get()), nullptr,
                                    nullptr, nullptr));
    return name;
}

bool verifies(X509_STORE* store, const Identity& leaf) {
    X509_STORE_CTX* context = X509_STORE_CTX_new();
    X509_STORE_CTX_init(context, store, leaf.certificate.get(), nullptr);
    // Errors can also come back as negative values, so only exactly 1 counts as verified. No extra
    // chain was passed in, so the issuer has to come from the store.
    bool ok = X509_verify_cert(context) == 1;
    X509_STORE_CTX_free(context);
    return ok;
}

TEST(TrustStoreTest, TrustsWhatTheDefaultPathsTrustAndReadsTheBundleOnlyWhenNeeded) {
    const Identity ca = makeIdentity("Test Root", nullptr, true);
    const Identity other = makeIdentity("Other Root", nullptr, true);
    const Identity leaf = makeIdentity("127.0.0.1", &ca, false);
    // In every bundle and in no directory: cached only once the bundle has been read.
    const Identity marker = makeIdentity("Bundle Marker", nullptr, true);
    struct Case {
        const char* name;
        std::vector<const Identity*> bundle;
        std::vector<const Identity*> directory;
        bool trusted;
        bool bundleRead;
    };
    // Only the root named ca signed the leaf, so trust depends on where that one is found. With it
    // in both places the directory is enough and the bundle must stay unread.
    const Case cases[] = {
        {"issuer only in the bundle", {&other, &ca}, {&other}, true, true},
        {"issuer only in the directory", {&other}, {&ca}, true, false},
        {"issuer in both", {&other, &ca}, {&ca}, true, false},
        {"issuer in neither", {&other}, {&other}, false, true},
        {"directory without hashed entries", {&ca}, {}, true, true},
    };
    for (const Case& c : cases) {
        testsupport::TempDir dir;
        std::string bundleText = pem(marker);
        for (const Identity* entry : c.bundle) bundleText += pem(*entry);
        std::filesystem::path bundle = dir.path() / "bundle.pem";
        ASSERT_TRUE(testsupport::writeFile(bundle, bundleText));
        std::filesystem::path hashed = dir.path() / "certs";
        std::filesystem::create_directory(hashed);
        for (const Identity* entry : c.directory) {
            ASSERT_TRUE(testsupport::writeFile(hashed / hashedName(*entry), pem(*entry)));
        }

        Store eager(X509_STORE_new(), &X509_STORE_free);
        // This store reads the whole bundle at once and serves as the reference for the verdicts.
        ASSERT_EQ(X509_STORE_load_locations(eager.get(), bundle.c_str(), hashed.c_str()), 1);
        Store lazy(X509_STORE_new(), &X509_STORE_free);
        ASSERT_TRUE(orla::http::TrustRootsLazily(lazy.get(), {bundle.string(), hashed.string()}));

        EXPECT_EQ(verifies(eager.get(), leaf), c.trusted) << c.name;
        EXPECT_EQ(verifies(lazy.get(), leaf), c.trusted) << c.name;
        bool markerCached = false;
        // The list is borrowed from the store and must not be freed here.
        STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(lazy.get());
        for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
            X509* cached = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i));
            // Cached objects that are not certificates give null, so that is tested before the
            // comparison.
            markerCached |= cached != nullptr && X509_cmp(cached, marker.certificate.get()) == 0;
        }
        EXPECT_EQ(markerCached, c.bundleRead) << c.name;
        // A second verification reads nothing more and comes out the same.
        EXPECT_EQ(verifies(lazy.get(), leaf), c.trusted) << c.name;
    }
}

}  // namespace
