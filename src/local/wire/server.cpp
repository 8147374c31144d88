/*
 * Turns a set of listen options into a running HTTP or HTTPS server. Binding opens the socket,
 * works out the real port and URL, then builds the event loop on that socket and the HTTP front on
 * that loop. Running starts the workers and lends the calling thread to the loop; when the loop
 * returns, the same thread shuts the parts down in a fixed order. The loop, the front and the TLS
 * context share one state object, whose member order decides how they are torn down.
 */
#include "local/wire/server.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "local/wire/event_loop.h"
#include "local/wire/http_front.h"
#include "local/wire/link.h"

namespace local {

namespace {

// A listening socket on the address, without blocking; error text when it cannot be had.
ravix::Expected<int> listenOn(const std::string& host, int port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* found = nullptr;
    std::string where = host + ":" + std::to_string(port);
    if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 || !found) {
        return "cannot listen on " + where + " (not an address here)";
    }
    // Non-blocking because one thread serves every connection and must not hang in accept;
    // close-on-exec keeps child processes from inheriting the port.
    int fd = ::socket(found->ai_family, found->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, found->ai_protocol);
    int yes = 1;
    // Must come before bind to have effect: it lets a restarted server take the port while old
    // connections linger in TIME_WAIT.
    if (fd >= 0) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    bool bound = fd >= 0 && ::bind(fd, found->ai_addr, found->ai_addrlen) == 0 && ::listen(fd, 128) == 0;
    ::freeaddrinfo(found);
    if (!bound) {
        if (fd >= 0) ::close(fd);
        return "cannot listen on " + where + " (in use, or not an address here)";
    }
    return fd;
}

// The port a socket is bound to.
int boundPort(int fd) {
    // Large enough for an IPv4 or an IPv6 address, whichever the socket has.
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    int port = 0;
    // Called for the port it writes into its second argument; the text is not used.
    addressText(address, port);
    return port;
}

// "http://HOST:PORT" or "https://HOST:PORT", an IPv6 host in brackets.
std::string serverUrl(const std::string& host, int port, bool tls) {
    // Only an IPv6 literal has a colon in the host: "::1" with port 8080 gives "[::1]:8080", where
    // the brackets keep the port apart from the address.
    bool ipv6 = host.find(':') != std::string::npos;
    std::string shown = ipv6 ? "[" + host + "]" : host;
    return (tls ? "https://" : "http://") + shown + ":" + std::to_string(port);
}

// The address download links use: the public one when given, else the listening one; no trailing slash.
std::string originOf(const ListenOptions& options, const std::string& url) {
    std::string origin = options.publicUrl.empty() ? url : options.publicUrl;
    while (!origin.empty() && origin.back() == '/') origin.pop_back();
    return origin;
}

LoopOptions loopOptionsOf(const ListenOptions& options) {
    return {.maxConnections = options.maxConnections,
            .firstDeadline = options.headTimeout,
            .minSendBytes = options.minSendBytes,
            .sendWindow = options.sendWindow,
            .metrics = options.metrics};
}

HttpSettings httpSettingsOf(const ListenOptions& options, std::string origin) {
    HttpSettings settings;
    settings.limits.maxBodyBytes = options.maxBodyBytes;
    settings.headTimeout = options.headTimeout;
    settings.bodyTimeout = options.bodyTimeout;
    settings.searchTimeLimit = options.searchTimeLimit;
    settings.maxBytesInFlight = options.maxBytesInFlight;
    settings.workers = options.workers;
    settings.searchWorkers = options.searchWorkers;
    settings.maxQueued = options.maxQueued;
    settings.accessLog = options.accessLog;
    settings.origin = std::move(origin);
    settings.metrics = options.metrics;
    return settings;
}

}  // namespace

// Members are destroyed in reverse order: the front before the loop it refers to, and the loop
// before the TLS context it holds by bare pointer. Keep them declared in this order.
struct LocalServer::State {
    std::string url;
    int port = 0;
    TlsContext tls{nullptr, SSL_CTX_free};
    std::unique_ptr<EventLoop> loop;
    std::unique_ptr<HttpFront> http;

    ~State() {
        // The connections' sessions hold shares of the front's budget: they go first.
        if (loop) loop->dropConnections();
    }
};

ravix::Expected<std::unique_ptr<LocalServer>> LocalServer::bind(const ListenOptions& options, RequestHandler& handler) {
    auto state = std::make_unique<State>();
    // One file alone already counts as asking for HTTPS, so a half-given pair ends in an error
    // instead of quietly serving plain HTTP.
    bool tls = !options.tlsCert.empty() || !options.tlsKey.empty();
    if (tls) {
        if (options.tlsCert.empty() || options.tlsKey.empty()) {
            return std::string("HTTPS needs both --tls-cert and --tls-key");
        }
        auto context = serverTlsContext(options.tlsCert, options.tlsKey);
        if (!context) return context.error();
        state->tls = *std::move(context);
    }
    auto listening = listenOn(options.host, options.port);
    if (!listening) return listening.error();
    // Read back from the socket, since port 0 lets the system choose; the URL and the download
    // origin need the real number.
    state->port = boundPort(*listening);
    state->url = serverUrl(options.host, state->port, tls);
    // Without TLS the context pointer is null here.
    state->loop = std::make_unique<EventLoop>(*listening, state->tls.get(), loopOptionsOf(options));
    if (options.metrics) {
        // The callback keeps a bare pointer to the loop, so it may be called only while this
        // server exists.
        options.metrics->setOpenConnections([loop = state->loop.get()] { return loop->openConnections(); });
    }
    state->http = std::make_unique<HttpFront>(httpSettingsOf(options, originOf(options, state->url)), handler,
                                              *state->loop);
    // The constructor is private, which puts it out of reach of make_unique.
    return std::unique_ptr<LocalServer>(new LocalServer(std::move(state)));
}

LocalServer::LocalServer(std::unique_ptr<State> state) : state_(std::move(state)) {}

// Defined here because destroying the state needs its full type, which the header only declares.
LocalServer::~LocalServer() = default;

int LocalServer::port() const { return state_->port; }

std::string LocalServer::url() const { return state_->url; }

// Workers start before the loop, so that requests find them ready. Afterwards the listener closes
// first, then the workers stop, and only then are the connections dropped, so they are still there
// while the last jobs finish.
bool LocalServer::run() {
    State& state = *state_;
    state.http->startWorkers();
    state.loop->run(*state.http);
    state.loop->closeListener();
    state.http->stopWorkers();
    state.loop->dropConnections();
    return true;
}

// Only tells the loop to stop; the rest of the shutdown runs in run(), on its own thread.
void LocalServer::stop() { state_->loop->stop(); }

}  // namespace local
