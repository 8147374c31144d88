/*
 * Keeps a small local certificate authority on disk and uses it to sign a server certificate for
 * localhost. A call first tries to reuse the files already there; failing that, it loads or
 * remakes the CA, then makes a fresh server key and certificate and writes them as PEM. Keys and
 * certificates travel in owning pointers, where null means missing, unreadable or failed, so the
 * readers, the expiry test and the issuing step can be chained without separate error values.
 */
#include "local/wire/tls_files.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cstdio>
#include <ctime>
#include <memory>
#include <utility>
#include <vector>

namespace local {

namespace {

constexpr long serverValidDays = 365;
// The CA outlives many server certificates, so that renewing one never asks clients to trust anew.
constexpr long caValidDays = 10 * 365;

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Certificate = std::unique_ptr<X509, decltype(&X509_free)>;

// An elliptic-curve key on P-256; null when OpenSSL cannot make one.
Key newKey() { return Key(EVP_EC_gen("P-256"), &EVP_PKEY_free); }

// The context names both certificates because some values are computed from them: "hash" from the
// subject's public key, "keyid" from the issuer's key identifier.
bool addExtension(X509* certificate, X509* issuer, int nid, const char* value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    if (!extension) return false;
    // Position -1 appends. The certificate gets its own copy, so the extension is freed here
    // whether or not adding worked.
    bool added = X509_add_ext(certificate, extension, -1) == 1;
    X509_EXTENSION_free(extension);
    return added;
}

// A certificate for `subject` with `key`, signed by `issuerKey` (the issuer is itself when null).
Certificate issue(const char* subject, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey, long serial, long validDays,
                  const std::vector<std::pair<int, const char*>>& extensions) {
    Certificate certificate(X509_new(), &X509_free);
    X509* made = certificate.get();
    // Versions count from zero, so 2 means X.509 v3, the first version that allows extensions.
    X509_set_version(made, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(made), serial);
    // Starts an hour in the past, so that a client whose clock runs a little behind does not find
    // the certificate not yet valid.
    X509_gmtime_adj(X509_getm_notBefore(made), -3600);
    // Counted in seconds from now: 365 days are 31,536,000.
    X509_gmtime_adj(X509_getm_notAfter(made), validDays * 24 * 3600);
    X509_set_pubkey(made, key);
    X509_NAME* name = X509_get_subject_name(made);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(subject), -1, -1, 0);
    X509_set_issuer_name(made, issuer ? X509_get_subject_name(issuer) : name);
    // Runs after the public key is set, because the "hash" identifier is computed from it.
    for (const auto& [nid, value] : extensions) {
        if (!addExtension(made, issuer ? issuer : made, nid, value)) return Certificate(nullptr, &X509_free);
    }
    // Signing comes last because the signature covers every field above. The call returns the
    // signature's length, so zero or less is a failure.
    if (X509_sign(made, issuerKey, EVP_sha256()) <= 0) return Certificate(nullptr, &X509_free);
    return certificate;
}

// Opens the file, sets its mode before any content is written, then lets `write` fill it. Setting
// the mode explicitly also covers a file that already existed, whose old mode fopen would keep.
template <class Write>
bool writePem(const std::filesystem::path& path, mode_t mode, Write write) {
    std::FILE* file = std::fopen(path.c_str(), "w");
    if (!file) return false;
    ::fchmod(::fileno(file), mode);
    bool written = write(file);
    // The close stands first so that it happens even after a failed write; it also flushes, so a
    // full disk may show up only here.
    return std::fclose(file) == 0 && written;
}

// Null both when the file cannot be opened and when it holds no readable certificate; goodForADay
// accepts either.
Certificate readCertificate(const std::filesystem::path& path) {
    std::FILE* file = std::fopen(path.c_str(), "r");
    if (!file) return Certificate(nullptr, &X509_free);
    Certificate certificate(PEM_read_X509(file, nullptr, nullptr, nullptr), &X509_free);
    std::fclose(file);
    return certificate;
}

Key readKey(const std::filesystem::path& path) {
    std::FILE* file = std::fopen(path.c_str(), "r");
    if (!file) return Key(nullptr, &EVP_PKEY_free);
    Key key(PEM_read_PrivateKey(file, nullptr, nullptr, nullptr), &EVP_PKEY_free);
    std::fclose(file);
    return key;
}

// True when the certificate is there and good for at least another day.
bool goodForADay(const Certificate& certificate) {
    if (!certificate) return false;
    time_t tomorrow = std::time(nullptr) + 24 * 3600;
    // The comparison gives 0 for a date it cannot read, which counts as expired. A certificate
    // with 23 hours left fails too, and is replaced before it runs out in use.
    return X509_cmp_time(X509_get0_notAfter(certificate.get()), &tomorrow) > 0;
}

bool writeKey(const std::filesystem::path& path, EVP_PKEY* key) {
    // No cipher is given, so the key is stored unencrypted and loads without a passphrase; the
    // owner-only mode is what protects it.
    return writePem(path, 0600, [&](std::FILE* f) {
        return PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    });
}

bool writeCertificate(const std::filesystem::path& path, X509* certificate) {
    return writePem(path, 0644, [&](std::FILE* f) { return PEM_write_X509(f, certificate) == 1; });
}

}  // namespace

ravix::Expected<TlsFiles> selfSignedTls(const std::filesystem::path& directory) {
    TlsFiles files{directory / "ca.pem", directory / "server.pem", directory / "server-key.pem"};
    const auto caKeyFile = directory / "ca-key.pem";
    std::error_code error;
    // The CA's key is not part of this test, since it is needed only to sign a new certificate.
    if (std::filesystem::exists(files.caCert, error) && std::filesystem::exists(files.serverKey, error) &&
        goodForADay(readCertificate(files.serverCert))) {
        return files;
    }
    std::filesystem::create_directories(directory, error);
    // A directory that already exists is not an error, and the call clears whatever the checks
    // above left in `error`.
    if (error) return "cannot make the TLS directory " + directory.string() + ": " + error.message();
    ::chmod(directory.c_str(), 0700);

    // The server certificate takes this number plus one, so a CA and a server certificate made in
    // the same second still differ, as serials under one issuer must.
    auto serial = static_cast<long>(std::time(nullptr));
    // A CA that is still good signs the new server certificate, so clients that trust it go on
    // trusting the server; only a CA near its end (or one whose key was not kept) is made anew.
    Certificate ca = readCertificate(files.caCert);
    Key caKey = readKey(caKeyFile);
    // The order matters: the first two tests rule out a null certificate or key before the pair is
    // compared. A key that does not belong to the certificate also leads to a new CA.
    if (!goodForADay(ca) || !caKey || X509_check_private_key(ca.get(), caKey.get()) != 1) {
        caKey = newKey();
        if (!caKey) return std::string("cannot make TLS keys");
        // A null issuer makes the certificate self-signed. Path length 0 lets this CA sign server
        // certificates but no further CAs, and its key identifier is what the server certificate's
        // authority identifier points to.
        ca = issue("ravix-local CA", caKey.get(), nullptr, caKey.get(), serial, caValidDays,
                   {{NID_basic_constraints, "critical,CA:TRUE,pathlen:0"},
                    {NID_key_usage, "critical,keyCertSign,cRLSign"},
                    {NID_subject_key_identifier, "hash"}});
        if (!ca) return std::string("cannot make the CA certificate");
        // The CA's key is owner-only, like the server's, in the owner-only directory.
        if (!writeKey(caKeyFile, caKey.get()) || !writeCertificate(files.caCert, ca.get())) {
            return "cannot write the TLS files in " + directory.string();
        }
    }
    Key serverKey = newKey();
    if (!serverKey) return std::string("cannot make TLS keys");
    // Clients match the host they dialled against the alternative names, so both loopback
    // addresses are listed beside localhost.
    Certificate server = issue("localhost", serverKey.get(), ca.get(), caKey.get(), serial + 1, serverValidDays,
                               {{NID_basic_constraints, "critical,CA:FALSE"},
                                {NID_key_usage, "critical,digitalSignature,keyEncipherment"},
                                {NID_ext_key_usage, "serverAuth"},
                                {NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:::1"},
                                {NID_authority_key_identifier, "keyid:always"}});
    if (!server) return std::string("cannot make the server certificate");
    if (!writeKey(files.serverKey, serverKey.get()) || !writeCertificate(files.serverCert, server.get())) {
        return "cannot write the TLS files in " + directory.string();
    }
    return files;
}

}  // namespace local
