// The self-signed set-up: a server certificate that needs renewing is signed again by the same CA,
// so clients that trust the CA file go on trusting the server.

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>

#include <fstream>
#include <sstream>

#include "local/wire/tls_files.h"
#include "support/temp_dir.h"

namespace local {
namespace {

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

X509* readCertificate(const std::filesystem::path& path) {
    std::FILE* file = std::fopen(path.c_str(), "r");
    if (!file) return nullptr;
    X509* certificate = PEM_read_X509(file, nullptr, nullptr, nullptr);
    std::fclose(file);
    return certificate;
}

// True when the server certificate verifies against the CA file alone.
bool verifies(const TlsFiles& files) {
    X509* ca = readCertificate(files.caCert);
    X509* server = readCertificate(files.serverCert);
    X509_STORE* store = X509_STORE_new();
    X509_STORE_CTX* context = X509_STORE_CTX_new();
    bool good = ca && server && X509_STORE_add_cert(store, ca) == 1 &&
                X509_STORE_CTX_init(context, store, server, nullptr) == 1 && X509_verify_cert(context) == 1;
    X509_STORE_CTX_free(context);
    X509_STORE_free(store);
    X509_free(server);
    X509_free(ca);
    return good;
}

TEST(SelfSignedTlsTest, RenewsTheServerCertificateUnderTheSameCa) {
    testsupport::TempDir dir;
    auto made = selfSignedTls(dir.path() / "tls");
    ASSERT_TRUE(made.ok()) << made.error();
    ASSERT_TRUE(verifies(*made));
    const std::string ca = readFile(made->caCert);
    const std::string server = readFile(made->serverCert);

    // A server certificate that is gone (or expiring) is made anew, signed by the CA clients trust.
    std::filesystem::remove(made->serverCert);
    auto renewed = selfSignedTls(dir.path() / "tls");
    ASSERT_TRUE(renewed.ok()) << renewed.error();
    EXPECT_EQ(readFile(renewed->caCert), ca);
    EXPECT_NE(readFile(renewed->serverCert), server);
    EXPECT_TRUE(verifies(*renewed));

    // Without the CA's key (as an earlier version left it) nothing can be signed: a new CA is made.
    std::filesystem::remove(dir.path() / "tls" / "ca-key.pem");
    std::filesystem::remove(made->serverCert);
    auto fresh = selfSignedTls(dir.path() / "tls");
    ASSERT_TRUE(fresh.ok()) << fresh.error();
    EXPECT_NE(readFile(fresh->caCert), ca);
    EXPECT_TRUE(verifies(*fresh));
}

}  // namespace
}  // namespace local
