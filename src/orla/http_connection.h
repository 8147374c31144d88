#pragma once
// One connection to a server, plain or TLS, with the connect and stall limits.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>

#include "orla/http_message.h"

using SSL = struct ssl_st;
using SSL_CTX = struct ssl_ctx_st;

namespace orla::http {

// Connecting, the TLS handshake included, must finish within this many seconds.
inline constexpr int connectLimitSeconds = 10;
// A connection that moves no byte for this many seconds is abandoned; a long reply that keeps
// flowing is never cut.
inline constexpr int stallLimitSeconds = 60;

// Owns the socket and, for TLS, the session; closed on destruction. Never reused.
class Connection : public ByteSource {
public:
    Connection();
    ~Connection() override;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Connects straight to the URL's host (no proxy) and, for https, verifies its certificate
    // against the trusted roots (SSL_CERT_FILE and SSL_CERT_DIR honoured) and its name.
    std::optional<Failure> open(const Url& url);
    // Sends all bytes.
    std::optional<Failure> writeAll(std::string_view data);
    // Receives at most `size` bytes; 0 at the end of the stream.
    Result<std::size_t> readSome(char* data, std::size_t size) override;
    // Over TLS, whether the server said it was done (close_notify) before the stream ended.
    bool endedCleanly() const override { return !cutOff_; }

private:
    struct SslFree {
        void operator()(SSL* ssl) const;
        void operator()(SSL_CTX* context) const;
    };
    std::optional<Failure> connectSocket(const Url& url);
    std::optional<Failure> handshake(const Url& url);
    // Waits until the socket is ready for `events` or `seconds` pass; false on time-out.
    bool wait(short events, int seconds) const;

    int fd_ = -1;
    std::chrono::steady_clock::time_point deadline_;  // of connecting and the handshake
    std::unique_ptr<SSL_CTX, SslFree> context_;
    std::unique_ptr<SSL, SslFree> ssl_;
    bool cutOff_ = false;  // the TLS stream ended without close_notify
};

}  // namespace orla::http
