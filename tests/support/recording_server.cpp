/*
 * Runs an httplib server on a loopback port in its own thread, stores each request it handles,
 * then answers with a fixed reply or a custom handler. Both constructors create the server object
 * and end in start(), which registers the handler, binds the port, starts the thread and waits for
 * the server to run. Requests are handled off the test's thread, so the records, the reply and the
 * handler share one mutex. For HTTPS, a self-signed certificate is built in memory. A recorded
 * request can afterwards have its signature recomputed and compared.
 */
#include "support/recording_server.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <openssl/x509.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "orla/sign.h"

namespace testsupport {

namespace {

constexpr const char* defaultContentType = "application/json";

// Without a "?" find returns npos, and substr then keeps the whole target; "/a?b=1" gives "/a".
std::string rawPath(const std::string& target) { return target.substr(0, target.find('?')); }

std::string rawQuery(const std::string& target) {
    // Only the first "?" splits the target, so "/a?b=1?c" gives "b=1?c".
    std::size_t mark = target.find('?');
    return mark == std::string::npos ? std::string() : target.substr(mark + 1);
}

bool sameHeaderName(const std::string& a, const std::string& b) {
    httplib::detail::ci less;
    // httplib's ci is a less-than ordering that ignores case; two names are equal when neither
    // sorts before the other.
    return !less(a, b) && !less(b, a);
}

// httplib adds the peer's and its own address as if they were request headers.
httplib::Headers receivedHeaders(const httplib::Headers& headers) {
    httplib::Headers received = headers;
    for (const char* added : {"REMOTE_ADDR", "REMOTE_PORT", "LOCAL_ADDR", "LOCAL_PORT"}) {
        received.erase(added);
    }
    return received;
}

// Without this a destructor running before the listening thread has started would stop a
// server that is not running yet, and the join would wait forever.
void waitUntilRunning(const httplib::Server& server) {
    using namespace std::chrono_literals;
    // The deadline keeps a server that never comes up from hanging the test here.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!server.is_running() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
}

[[noreturn]] void abortWith(const char* what) {
    std::fprintf(stderr, "test support: %s\n", what);
    std::abort();
}

using KeyHolder = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertificateHolder = std::unique_ptr<X509, decltype(&X509_free)>;

// A P-256 key and a certificate for 127.0.0.1 (common name and IP address) signed by itself,
// valid for a day.
std::pair<KeyHolder, CertificateHolder> selfSignedIdentity() {
    KeyHolder key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
    CertificateHolder certificate(X509_new(), &X509_free);
    if (!key || !certificate) abortWith("cannot create a TLS key");
    X509* cert = certificate.get();
    // The version field counts from zero: 2 means X.509 v3, the version that allows the extension
    // added below.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    // The offset is in seconds from now: 24 * 3600 = 86400, one day.
    X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
    X509_set_pubkey(cert, key.get());
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    // The issuer is the certificate's own subject, matching the signature made below with its own
    // key.
    X509_set_issuer_name(cert, name);
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* alternative =
        X509V3_EXT_conf_nid(nullptr, &context, NID_subject_alt_name, "IP:127.0.0.1");
    // X509_add_ext stores a copy, so the extension made here is still ours and has to be freed.
    if (alternative == nullptr || X509_add_ext(cert, alternative, -1) != 1) {
        abortWith("cannot name 127.0.0.1 in a TLS certificate");
    }
    X509_EXTENSION_free(alternative);
    // Signing comes last because the signature covers every field and extension set above; a later
    // change would invalidate it.
    if (X509_sign(cert, key.get(), EVP_sha256()) == 0) abortWith("cannot sign a TLS certificate");
    return {std::move(key), std::move(certificate)};
}

}  // namespace

TlsIdentity selfSignedTlsIdentity() {
    auto [key, certificate] = selfSignedIdentity();
    auto pem = [](auto write) {
        BIO* bio = BIO_new(BIO_s_mem());
        write(bio);
        char* text = nullptr;
        // The pointer leads into the BIO's own buffer, so the text must be copied before BIO_free.
        long size = BIO_get_mem_data(bio, &text);
        std::string out(text, static_cast<std::size_t>(size));
        BIO_free(bio);
        return out;
    };
    return {pem([&](BIO* bio) { PEM_write_bio_X509(bio, certificate.get()); }),
            pem([&](BIO* bio) {
                // With no cipher and no passphrase the key is written unencrypted, ready to load
                // without a prompt.
                PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
            })};
}

std::string RecordedRequest::header(std::string_view name) const {
    auto found = headers.find(std::string(name));
    return found == headers.end() ? std::string() : found->second;
}

std::size_t RecordedRequest::headerCount(std::string_view name) const {
    return headers.count(std::string(name));
}

RecordingServer::RecordingServer() : server_(std::make_unique<httplib::Server>()) { start(); }

RecordingServer::RecordingServer(SelfSignedTls) : scheme_("https") {
    auto [key, certificate] = selfSignedIdentity();
    BIO* pem = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(pem, certificate.get());
    char* text = nullptr;
    long size = BIO_get_mem_data(pem, &text);
    certificatePem_.assign(text, static_cast<std::size_t>(size));
    BIO_free(pem);
    // The server's TLS context keeps its own references to the key and the certificate.
    auto server = std::make_unique<httplib::SSLServer>(certificate.get(), key.get());
    if (!server->is_valid()) abortWith("cannot set up the TLS server");
    server_ = std::move(server);
    start();
}

void RecordingServer::start() {
    auto handler = [this](const httplib::Request& request, httplib::Response& response) {
        handle(request, response);
    };
    // A pattern that matches any path, so one handler sees every request of the methods registered
    // below.
    const char* anyPath = ".*";
    server_->Get(anyPath, handler);
    server_->Post(anyPath, handler);
    server_->Put(anyPath, handler);
    server_->Patch(anyPath, handler);
    server_->Delete(anyPath, handler);
    server_->Options(anyPath, handler);
    // Idle kept-alive connections are dropped after one second, so they hold a worker thread only
    // briefly.
    server_->set_keep_alive_timeout(1);

    // Binding happens before the thread starts, so port_ is fixed by the time the constructor
    // returns, and endpoint() can read it without the lock.
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) abortWith("cannot bind a port on 127.0.0.1");
    // The thread and the handler both hold `this`, so the object must stay at one address; the
    // deleted copy operations see to that.
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    waitUntilRunning(*server_);
}

RecordingServer::~RecordingServer() {
    // stop() makes listen_after_bind() return, which lets the join finish. The join must come
    // before the members go, since the thread still uses them.
    server_->stop();
    thread_.join();
}

std::string RecordingServer::endpoint() const {
    return scheme_ + "://127.0.0.1:" + std::to_string(port_);
}

void RecordingServer::setReply(int status, std::string body, httplib::Headers headers) {
    std::lock_guard lock(mutex_);
    // The whole reply is replaced, so headers from an earlier call do not linger.
    reply_ = Reply{status, std::move(body), std::move(headers)};
}

void RecordingServer::setHandler(RequestHandler handler) {
    std::lock_guard lock(mutex_);
    // An empty handler brings the fixed reply back, because handle() tests for one on each
    // request.
    handler_ = std::move(handler);
}

std::vector<RecordedRequest> RecordingServer::requests() const {
    std::lock_guard lock(mutex_);
    return records_;
}

std::size_t RecordingServer::requestCount() const {
    std::lock_guard lock(mutex_);
    return records_.size();
}

void RecordingServer::handle(const httplib::Request& request, httplib::Response& response) {
    RequestHandler handler;
    Reply reply;
    {
        // Recording and choosing the answer happen under one lock, before anything is sent, so a
        // client that has its answer will find its request in requests(). The handler is copied
        // out and runs after the lock is released; it may therefore call setReply() or requests()
        // without deadlock.
        std::lock_guard lock(mutex_);
        records_.push_back(RecordedRequest{request.method, request.target, rawPath(request.target),
                                           rawQuery(request.target),
                                           receivedHeaders(request.headers), request.body});
        handler = handler_;
        if (!handler) reply = reply_;
    }
    if (handler) {
        handler(request, response);
        return;
    }
    response.status = reply.status;
    std::string contentType = defaultContentType;
    for (const auto& [name, value] : reply.headers) {
        // The type is held back for set_content(), which sets that header itself; the other
        // headers pass through unchanged.
        if (sameHeaderName(name, "Content-Type")) {
            contentType = value;
        } else {
            response.set_header(name, value);
        }
    }
    response.set_content(reply.body, contentType);
}

std::optional<std::string> verifySignature(const RecordedRequest& record, std::string_view ak,
                                           std::string_view sk) {
    // Every input but the keys comes from the record, so a body or query altered on the way shows
    // up as a mismatch. An absent header reads as an empty string and simply enters the
    // comparison.
    std::string expected =
        orla::SignWithTimestamp(record.body, record.header("Varno-Qel-Request-Id"), ak, sk,
                                record.header("Qel-Date"), record.query);
    std::string got = record.header("Qel-Authorization");
    if (got == expected) return std::nullopt;
    return "Qel-Authorization mismatch:\n  expected: " + expected + "\n  got:      " + got;
}

}  // namespace testsupport
