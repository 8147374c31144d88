/*
 * Moves bytes to and from one server over a non-blocking socket, with TLS on top when the URL asks
 * for it. open() must succeed before writeAll() or readSome(): it looks up the name, tries the
 * addresses in turn and runs the handshake, all against one connect deadline. Reads and writes try
 * the operation first and poll only when it cannot proceed, each wait starting a new stall window.
 * Every poll goes through wait(), which also enforces the deadline of the whole exchange. The two
 * TLS loops wait for whichever direction OpenSSL asks for.
 */
#include "orla/http_connection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "orla/trust_store.h"

namespace orla::http {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Brackets keep an IPv6 address apart from its port: "::1" and "443" give "[::1]:443".
std::string hostPort(const Url& url) {
    return url.host.find(':') != std::string::npos ? "[" + url.host + "]:" + url.port
                                                   : url.host + ":" + url.port;
}

// Rounded up, because a remainder of 0.4 ms cut to 0 would make poll return at once and the caller
// spin. The cap of one day, 86400000 ms, fits an int.
int millisecondsLeft(SteadyClock::time_point deadline) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
    return left > 0 ? static_cast<int>(std::min<long long>(left, 24 * 3600 * 1000)) : 0;
}

std::string secondsText(std::chrono::seconds limit) {
    return std::to_string(limit.count()) + " seconds";
}

// One name look-up, shared by the caller and the thread that does it, so that the caller can
// give up on a slow resolver and the thread still has somewhere to put its answer.
struct LookUp {
    // Guards the fields below, which the look-up thread writes and the caller reads.
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    int code = 0;
    addrinfo* found = nullptr;

    ~LookUp() {
        // Runs when the last of the two holders lets go, so an answer that comes after the caller
        // gave up is still freed.
        if (found != nullptr) ::freeaddrinfo(found);
    }
};

using Addresses = std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)>;

// The addresses of the URL's host, or the failure; a resolver that does not answer before
// `deadline` is left behind (getaddrinfo cannot be interrupted).
Result<Addresses> lookUp(const Url& url, Resolver resolve, SteadyClock::time_point deadline,
                         std::chrono::seconds limit) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type getaddrinfo would list the same address once per type.
    hints.ai_socktype = SOCK_STREAM;
    auto failure = [&url](std::string_view cause) {
        return Failure{"lookup " + url.host + ": " + std::string(cause)};
    };
    addrinfo* found = nullptr;
    addrinfo numeric = hints;
    // AI_NUMERICHOST makes getaddrinfo fail on a name rather than ask a resolver, so this call
    // does not wait on the network.
    numeric.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    // An address literal needs no resolver, and no thread.
    if (::getaddrinfo(url.host.c_str(), url.port.c_str(), &numeric, &found) == 0) {
        return Addresses(found, &::freeaddrinfo);
    }
    auto state = std::make_shared<LookUp>();
    try {
        // Captures copies and a share of the state, never `url`: the thread may outlive this call
        // and its caller.
        std::thread([state, host = url.host, port = url.port, hints, resolve] {
            addrinfo* answer = nullptr;
            int code = resolve(host.c_str(), port.c_str(), &hints, &answer);
            std::lock_guard lock(state->mutex);
            state->code = code;
            state->found = answer;
            state->finished = true;
            state->done.notify_one();
        }).detach();
    } catch (const std::system_error&) {
        // No thread to spare: look up here, without the limit.
        if (int code = resolve(url.host.c_str(), url.port.c_str(), &hints, &found); code != 0) {
            return failure(::gai_strerror(code));
        }
        return Addresses(found, &::freeaddrinfo);
    }
    std::unique_lock lock(state->mutex);
    // The predicate covers an answer that came before the wait began, as well as spurious
    // wake-ups.
    if (!state->done.wait_until(lock, deadline, [&state] { return state->finished; })) {
        return failure("no answer within " + secondsText(limit));
    }
    if (state->code != 0) return failure(::gai_strerror(state->code));
    // Takes the list out of the shared state, so that ~LookUp does not free it a second time.
    return Addresses(std::exchange(state->found, nullptr), &::freeaddrinfo);
}

// The first queued OpenSSL error as text, or `fallback` when the queue is empty.
std::string sslError(std::string_view fallback) {
    unsigned long code = ERR_get_error();
    // Errors left in this thread's queue would confuse a later SSL_get_error.
    ERR_clear_error();
    if (code == 0) return std::string(fallback);
    const char* reason = ERR_reason_error_string(code);
    return reason != nullptr ? reason : std::string(fallback);
}

// The peer closed the TCP stream without a close_notify alert.
bool endedWithoutCloseNotify(int error) {
    // OpenSSL can report this end in two ways: as a protocol error with its own reason, or as a
    // system error with an empty queue and errno 0. Peeking leaves the queue intact for sslError()
    // when neither matches.
    if (error == SSL_ERROR_SSL) {
        return ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING;
    }
    return error == SSL_ERROR_SYSCALL && ERR_peek_error() == 0 && errno == 0;
}

bool isIpLiteral(const std::string& host) {
    // Large enough for both families; only the return value matters, the parsed bytes are dropped.
    unsigned char address[sizeof(in6_addr)];
    return inet_pton(AF_INET, host.c_str(), address) == 1 ||
           inet_pton(AF_INET6, host.c_str(), address) == 1;
}

}  // namespace

void Connection::SslFree::operator()(SSL* ssl) const { SSL_free(ssl); }
void Connection::SslFree::operator()(SSL_CTX* context) const { SSL_CTX_free(context); }

Failure ExchangeTooLong(std::chrono::seconds limit) {
    return Failure{"request not complete within " + secondsText(limit)};
}

// Keeps a reference to `limits`, not a copy, so the caller's TimeLimits must outlive the
// connection.
Connection::Connection(const TimeLimits& limits, SteadyClock::time_point exchangeDeadline)
    : limits_(limits), exchangeDeadline_(exchangeDeadline) {}

Connection::~Connection() {
    ssl_.reset();  // no close_notify: the reply has been read or the request failed
    // SSL_set_fd leaves the descriptor with its owner, so freeing the session does not close it.
    if (fd_ >= 0) ::close(fd_);
}

// `ready` means that the next socket call is worth trying, not that it will succeed: poll also
// wakes for errors and hang-ups.
Connection::Waited Connection::wait(short events, SteadyClock::time_point until) const {
    pollfd entry{fd_, events, 0};
    SteadyClock::time_point end = std::min(until, exchangeDeadline_);
    for (;;) {
        int ready = ::poll(&entry, 1, millisecondsLeft(end));
        if (ready > 0) return Waited::ready;
        if (ready < 0 && errno != EINTR) return Waited::ready;  // the next read or write reports it
        // An interrupted poll, or one that returns a little early, goes round again with the time
        // left computed anew.
        if (ready == 0 && SteadyClock::now() >= end) {
            // When both limits fall on the same instant, the exchange limit is the one reported.
            return end == exchangeDeadline_ ? Waited::exchangeOver : Waited::timedOut;
        }
    }
}

Done Connection::waitWhileMoving(short events, std::string_view direction) const {
    // The window starts afresh at each call, so the stall limit bounds one idle stretch and not
    // the whole transfer.
    switch (wait(events, SteadyClock::now() + limits_.stall)) {
        case Waited::ready:
            return {};
        case Waited::exchangeOver:
            return ExchangeTooLong(limits_.exchange);
        case Waited::timedOut:
            break;
    }
    return Failure{"no byte " + std::string(direction) + " for " + secondsText(limits_.stall)};
}

Done Connection::open(const Url& url) {
    // One budget for all three steps: with 10 seconds, a look-up that takes 7 leaves 3 for
    // connecting and the handshake.
    deadline_ = SteadyClock::now() + limits_.connect;
    if (auto connected = connectSocket(url); !connected) return connected;
    return url.tls ? handshake(url) : Done();
}

Done Connection::connectSocket(const Url& url) {
    auto addresses = lookUp(url, limits_.resolve, std::min(deadline_, exchangeDeadline_),
                            limits_.connect);
    if (!addresses) {
        // The look-up waits for the earlier of two deadlines but words its failure with the
        // connect limit; this names the exchange limit when that has run out.
        if (SteadyClock::now() >= exchangeDeadline_) return ExchangeTooLong(limits_.exchange);
        return std::move(addresses).error();
    }
    addrinfo* found = addresses->get();
    // Overwritten by each address that fails, so the final message gives the last cause; it stays
    // as it is only for an empty list.
    std::string cause = "no address";
    for (addrinfo* address = found; address != nullptr; address = address->ai_next) {
        // Non-blocking, so that connect returns at once and poll can apply the deadline;
        // close-on-exec keeps the socket out of child programs.
        int fd = ::socket(address->ai_family, address->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                          address->ai_protocol);
        if (fd < 0) {
            cause = std::strerror(errno);
            continue;
        }
        // Set before waiting because wait() polls fd_, and because the destructor then closes the
        // socket on the early return below.
        fd_ = fd;
        int status = ::connect(fd, address->ai_addr, address->ai_addrlen);
        if (status != 0 && errno == EINPROGRESS) {
            Waited waited = wait(POLLOUT, deadline_);
            if (waited == Waited::exchangeOver) return ExchangeTooLong(limits_.exchange);
            if (waited == Waited::timedOut) {
                cause = "no connection within " + secondsText(limits_.connect);
                ::close(fd);
                fd_ = -1;
                // The deadline is common to all addresses, so there is no time left to try the
                // next one.
                break;
            }
            int error = 0;
            socklen_t length = sizeof error;
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
            // A writable socket only says that the attempt has ended; SO_ERROR says how. Storing
            // it in errno lets a late failure share the path of an immediate one.
            errno = error;
            status = error == 0 ? 0 : -1;
        }
        if (status == 0) {
            // Without this, a body written after its head could be held back until the head is
            // acknowledged.
            int on = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            return {};
        }
        cause = std::strerror(errno);
        ::close(fd);
        fd_ = -1;
    }
    return Failure{"connect to " + hostPort(url) + ": " + cause};
}

Done Connection::handshake(const Url& url) {
    auto failure = [&url](std::string_view cause) {
        return Failure{"TLS handshake with " + hostPort(url) + ": " + std::string(cause)};
    };
    context_.reset(SSL_CTX_new(TLS_client_method()));
    if (!context_) return failure(sslError("cannot create a TLS context"));
    // TLS 1.2 at least, unless the system's OpenSSL configuration already asks for more.
    int configured = SSL_CTX_get_min_proto_version(context_.get());
    // OpenSSL answers 0 when no minimum has been set. A configured TLS 1.3 is higher than 1.2 and
    // stays.
    if (configured == 0 || configured < TLS1_2_VERSION) {
        SSL_CTX_set_min_proto_version(context_.get(), TLS1_2_VERSION);
    }
    // The system's trusted roots, or those SSL_CERT_FILE and SSL_CERT_DIR name.
    if (!TrustDefaultRoots(context_.get())) {
        return failure(sslError("cannot load the trusted certificates"));
    }
    // A client context verifies nothing by default; with this a bad certificate fails the
    // handshake.
    SSL_CTX_set_verify(context_.get(), SSL_VERIFY_PEER, nullptr);
    ssl_.reset(SSL_new(context_.get()));
    if (!ssl_) return failure(sslError("cannot create a TLS session"));
    SSL* ssl = ssl_.get();
    bool ip = isIpLiteral(url.host);
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    // An address is checked against the addresses in the certificate and sent without SNI, which
    // carries host names only. A name is both announced through SNI and checked. Either must be
    // set before SSL_connect, or the chain would be verified without tying it to this host.
    bool named = ip ? X509_VERIFY_PARAM_set1_ip_asc(param, url.host.c_str()) == 1
                    : SSL_set_tlsext_host_name(ssl, url.host.c_str()) == 1 &&
                          SSL_set1_host(ssl, url.host.c_str()) == 1;
    if (!named || SSL_set_fd(ssl, fd_) != 1) return failure(sslError("cannot set up the session"));
    for (;;) {
        int status = SSL_connect(ssl);
        if (status == 1) return {};
        int error = SSL_get_error(ssl, status);
        if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
            // The handshake alternates between reading and writing, so the direction to wait for
            // can change at each turn.
            Waited waited = wait(error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline_);
            if (waited == Waited::exchangeOver) return ExchangeTooLong(limits_.exchange);
            if (waited == Waited::timedOut) {
                return failure("no handshake within " + secondsText(limits_.connect));
            }
            continue;
        }
        // Asked before the general error, as it tells why the certificate was refused. The queue
        // is cleared because the message does not use it.
        long verify = SSL_get_verify_result(ssl);
        if (verify != X509_V_OK) {
            ERR_clear_error();
            return failure(std::string("certificate verify failed: ") +
                           X509_verify_cert_error_string(verify));
        }
        // With an empty queue the cause lies in errno, and errno 0 means that the peer simply hung
        // up.
        if (error == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
            return failure(errno != 0 ? std::strerror(errno) : "connection closed by the server");
        }
        return failure(sslError("handshake failed"));
    }
}

// Loops because a single write may take only part of the data; an empty view returns success
// without a system call.
Done Connection::writeAll(std::string_view data) {
    while (!data.empty()) {
        ssize_t written = 0;
        short waitFor = POLLOUT;
        if (ssl_) {
            std::size_t count = 0;
            // `data` advances only after success, so a retry passes the same pointer and length,
            // as OpenSSL requires of a repeated write.
            int status = SSL_write_ex(ssl_.get(), data.data(), data.size(), &count);
            written = status == 1 ? static_cast<ssize_t>(count) : -1;
            int error = status == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_.get(), status);
            // A TLS write may first have to read protocol data from the peer; waiting for POLLOUT
            // would then return at once, over and over.
            if (error == SSL_ERROR_WANT_READ) waitFor = POLLIN;
            if (status != 1 && error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
                return Failure{"write: " + sslError(std::strerror(errno))};
            }
        } else {
            // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a
            // SIGPIPE that ends the process.
            written = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
            if (written < 0 && errno != EAGAIN && errno != EINTR) {
                return Failure{std::string("write: ") + std::strerror(errno)};
            }
        }
        if (written > 0) {
            data.remove_prefix(static_cast<std::size_t>(written));
        } else if (auto waited = waitWhileMoving(waitFor, "sent"); !waited) {
            return waited;
        }
    }
    return {};
}

Result<std::size_t> Connection::readSome(char* data, std::size_t size) {
    // A reply that never waits (a byte always ready) still ends with the exchange's time.
    if (SteadyClock::now() >= exchangeDeadline_) return ExchangeTooLong(limits_.exchange);
    for (;;) {
        short waitFor = POLLIN;
        if (ssl_) {
            std::size_t count = 0;
            // Reads before waiting: OpenSSL may already hold decrypted bytes, which poll on the
            // socket cannot see.
            int status = SSL_read_ex(ssl_.get(), data, size, &count);
            if (status == 1) return count;
            int error = SSL_get_error(ssl_.get(), status);
            // The server sent close_notify, so cutOff_ stays false and endedCleanly() true.
            if (error == SSL_ERROR_ZERO_RETURN) return std::size_t{0};
            if (error == SSL_ERROR_WANT_WRITE) waitFor = POLLOUT;
            if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
                if (endedWithoutCloseNotify(error)) {
                    // The end of the stream; the reply's framing tells whether anything is
                    // missing, and a body read to the end is not complete without close_notify.
                    ERR_clear_error();
                    cutOff_ = true;
                    return std::size_t{0};
                }
                return Failure{"read: " + sslError(std::strerror(errno))};
            }
        } else {
            ssize_t got = ::recv(fd_, data, size, 0);
            // 0 is the peer's end of stream. A plain connection never sets cutOff_, so it counts
            // as ended cleanly.
            if (got >= 0) return static_cast<std::size_t>(got);
            if (errno != EAGAIN && errno != EINTR) {
                return Failure{std::string("read: ") + std::strerror(errno)};
            }
        }
        if (auto waited = waitWhileMoving(waitFor, "received"); !waited) return std::move(waited).error();
    }
}

}  // namespace orla::http
