#pragma once
// One connection to a server, plain or TLS, with the connect and stall limits.

#include <netdb.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>

#include "orla/http_message.h"

using SSL = struct ssl_st;
using SSL_CTX = struct ssl_ctx_st;

namespace orla::http {

// Looking up the name, connecting and the TLS handshake must finish within this many seconds.
inline constexpr int connectLimitSeconds = 10;
// A connection that moves no byte for this many seconds is abandoned; a long reply that keeps
// flowing is never cut.
inline constexpr int stallLimitSeconds = 60;
// The whole request, redirects included, must be done within this many seconds (3 hours): a
// server that sends a byte now and then cannot hold a command for ever, while a 1 GiB reply still
// arrives over a 1 Mbit/s link (about 2.4 hours).
inline constexpr int exchangeLimitSeconds = 3 * 3600;

// Finds the addresses of a name; getaddrinfo's contract, replaceable in tests.
using Resolver = int (*)(const char* host, const char* service, const addrinfo* hints,
                         addrinfo** found);

// The time limits of one exchange.
struct TimeLimits {
    std::chrono::seconds connect{connectLimitSeconds};
    std::chrono::seconds stall{stallLimitSeconds};
    std::chrono::seconds exchange{exchangeLimitSeconds};
    Resolver resolve = &::getaddrinfo;
};

// The failure of an exchange that ran past its whole limit.
Failure ExchangeTooLong(std::chrono::seconds limit);

// Owns the socket and, for TLS, the session; closed on destruction. Never reused.
class Connection : public ByteSource {
public:
    // `exchangeDeadline` is when the whole exchange this connection serves runs out of time.
    Connection(const TimeLimits& limits, std::chrono::steady_clock::time_point exchangeDeadline);
    ~Connection() override;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Connects straight to the URL's host (no proxy) and, for https, verifies its certificate
    // against the trusted roots (SSL_CERT_FILE and SSL_CERT_DIR honoured) and its name.
    Done open(const Url& url);
    // Sends all bytes.
    Done writeAll(std::string_view data);
    // Receives at most `size` bytes; 0 at the end of the stream.
    Result<std::size_t> readSome(char* data, std::size_t size) override;
    // Over TLS, whether the server said it was done (close_notify) before the stream ended.
    bool endedCleanly() const override { return !cutOff_; }

private:
    struct SslFree {
        void operator()(SSL* ssl) const;
        void operator()(SSL_CTX* context) const;
    };
    enum class Waited { ready, timedOut, exchangeOver };
    Done connectSocket(const Url& url);
    Done handshake(const Url& url);
    // Waits until the socket is ready for `events`, `until` passes, or the exchange runs out.
    Waited wait(short events, std::chrono::steady_clock::time_point until) const;
    // Waits as long as the stall limit allows; a failure naming the limit that ran out.
    Done waitWhileMoving(short events, std::string_view direction) const;

    const TimeLimits& limits_;
    std::chrono::steady_clock::time_point exchangeDeadline_;
    int fd_ = -1;
    std::chrono::steady_clock::time_point deadline_;  // of look-up, connecting and the handshake
    std::unique_ptr<SSL_CTX, SslFree> context_;
    std::unique_ptr<SSL, SslFree> ssl_;
    bool cutOff_ = false;  // the TLS stream ended without close_notify
};

}  // namespace orla::http
