#pragma once
// The HTTP(S) face of the stand-in. One thread reads every connection's request and writes every
// reply without blocking (deadlines, limits, the refusal of ambiguous requests and the cut-off of
// clients too slow to take their reply happen there); only whole requests reach the workers, which
// run them through the handler and hand the reply back. Searches run on workers of their own, so
// costly searches never hold up the other operations, and no worker ever waits for a client.

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "expected/expected.h"
#include "local/core/handler.h"
#include "local/core/server_metrics.h"

namespace local {

// Where and how to listen.
struct ListenOptions {
    std::string host = "127.0.0.1";
    int port = 8080;            // 0: any free port
    std::string tlsCert;        // both set: HTTPS
    std::string tlsKey;
    std::string publicUrl;      // the address download links use; empty: the listen address
    std::size_t maxBodyBytes = 1024 * 1024;
    bool accessLog = true;      // one line per request on standard error
    std::chrono::milliseconds headTimeout{10000};      // a request's head must arrive within this
    std::chrono::milliseconds bodyTimeout{30000};      // and its body within this after the head
    std::chrono::milliseconds searchTimeLimit{10000};  // one search takes at most this long, waiting included
    // Connections still sending their request; past this, one that has sent nothing (or least per
    // second) makes room. One client address may hold at most a quarter of them.
    std::size_t maxConnections = 512;
    std::size_t workers = 8;           // for every operation but searches
    std::size_t searchWorkers = 4;     // for searches
    std::size_t maxQueued = 64;        // whole requests waiting for a worker, per pool
    // Request bodies held at once across all connections; past this a request gets 503 ServerBusy.
    std::size_t maxBytesInFlight = 256 * 1024 * 1024;
    // A client must take at least this much of its reply in every window, or it is cut off.
    std::size_t minSendBytes = 40 * 1024;
    std::chrono::milliseconds sendWindow{10000};
    // Where requests, refusals and connections are counted; null: nowhere.
    ServerMetrics* metrics = nullptr;
};

// A bound server; run() serves until stop() is called from another thread.
class LocalServer {
public:
    // Binds the address; error text when the port is taken or the TLS files cannot be used.
    static ravix::Expected<std::unique_ptr<LocalServer>> bind(const ListenOptions& options, RequestHandler& handler);
    ~LocalServer();

    // The bound port (the chosen one when 0 was asked for).
    int port() const;
    // "http://HOST:PORT" or "https://HOST:PORT".
    std::string url() const;
    // Serves until stop(); returns after the requests in progress have been answered.
    bool run();
    // Stops accepting, interrupts running searches and makes run() return; safe from any thread.
    void stop();

    struct State;

private:
    explicit LocalServer(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace local
