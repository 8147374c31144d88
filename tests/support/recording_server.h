#pragma once
// A local HTTP server that records every request it receives and answers with a settable reply.

#include <httplib.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace testsupport {

// One request as it arrived.
struct RecordedRequest {
    std::string method;        // "GET", "POST", ...
    std::string target;        // the request target exactly as sent ("/path?query")
    std::string path;          // the raw path of the request target, not decoded
    std::string query;         // the raw query of the request target (after "?"), "" when none
    httplib::Headers headers;  // as received, names unchanged; lookups ignore case; httplib
                               // drops a header whose value is empty
    std::string body;          // the body bytes as received

    // The first value of the header `name` (any case), "" when absent.
    std::string header(std::string_view name) const;
    // How many header lines named `name` (any case) arrived.
    std::size_t headerCount(std::string_view name) const;
};

// A custom answer for special cases; runs after the request has been recorded.
using RequestHandler = std::function<void(const httplib::Request&, httplib::Response&)>;

// Asks for a server that speaks HTTPS with a fresh self-signed certificate for 127.0.0.1.
struct SelfSignedTls {};

// A key and a certificate for 127.0.0.1 signed by itself, valid for a day, both in PEM form.
struct TlsIdentity {
    std::string certificatePem;
    std::string keyPem;
};
TlsIdentity selfSignedTlsIdentity();

// Listens on 127.0.0.1 at a free port from construction to destruction, in its own thread.
class RecordingServer {
public:
    // Starts a plain HTTP server; failure to bind aborts the test program.
    RecordingServer();
    // Starts an HTTPS server whose certificate no client trusts; failure aborts the test program.
    explicit RecordingServer(SelfSignedTls);
    ~RecordingServer();
    RecordingServer(const RecordingServer&) = delete;
    RecordingServer& operator=(const RecordingServer&) = delete;

    // "http://127.0.0.1:PORT" ("https://" for the TLS server).
    std::string endpoint() const;
    // The port the server listens on.
    int port() const { return port_; }
    // The TLS server's certificate in PEM form ("" for plain HTTP); trusting it trusts the server.
    const std::string& certificatePem() const { return certificatePem_; }

    // Replaces the reply (default: status 200, body {"code":0}, type application/json).
    // A "Content-Type" among `headers` sets the type of the body.
    void setReply(int status, std::string body, httplib::Headers headers = {});
    // Answers every later request with `handler` instead of the reply.
    void setHandler(RequestHandler handler);

    // A copy of the requests recorded so far, oldest first.
    std::vector<RecordedRequest> requests() const;
    // The number of requests recorded so far.
    std::size_t requestCount() const;

private:
    struct Reply {
        int status = 200;
        std::string body = R"({"code":0})";
        httplib::Headers headers;
    };

    void start();
    void handle(const httplib::Request& request, httplib::Response& response);

    std::unique_ptr<httplib::Server> server_;
    std::string scheme_ = "http";
    std::string certificatePem_;
    int port_ = -1;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<RecordedRequest> records_;
    Reply reply_;
    RequestHandler handler_;
};

// nullopt when the record's "Qel-Authorization" equals the signature recomputed from what
// arrived (body, request-id and date headers, raw query) under ak/sk; else expected vs got.
std::optional<std::string> verifySignature(const RecordedRequest& record, std::string_view ak,
                                           std::string_view sk);

}  // namespace testsupport
