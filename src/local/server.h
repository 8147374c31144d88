#pragma once
// The HTTP(S) face of the stand-in: cpp-httplib serving a Service on a thread pool.

#include <atomic>
#include <memory>
#include <string>
#include <variant>

#include "local/service.h"

namespace httplib { class Server; }

namespace local {

// Where and how to listen.
struct ListenOptions {
    std::string host = "127.0.0.1";
    int port = 8080;            // 0: any free port
    std::string tlsCert;        // both set: HTTPS
    std::string tlsKey;
    std::size_t maxBodyBytes = 1024 * 1024;
    bool accessLog = true;      // one line per request on standard error
};

// A bound server; run() serves until stop() is called from another thread.
class LocalServer {
public:
    // Binds the address; error text when the port is taken or the TLS files cannot be used.
    static std::variant<std::unique_ptr<LocalServer>, std::string> bind(const ListenOptions& options,
                                                                        Service& service);
    ~LocalServer();

    // The bound port (the chosen one when 0 was asked for).
    int port() const { return port_; }
    // "http://HOST:PORT" or "https://HOST:PORT".
    std::string url() const;
    // Serves until stop(); returns after the requests in progress have been answered.
    bool run();
    // Stops accepting and makes run() return; safe from any thread.
    void stop();

private:
    LocalServer(std::unique_ptr<httplib::Server> server, ListenOptions options, int port);

    std::unique_ptr<httplib::Server> server_;
    ListenOptions options_;
    int port_;
    // cpp-httplib ignores a stop before it runs; these close that gap.
    std::atomic<bool> stopRequested_{false};
    std::atomic<bool> runEntered_{false};
    std::atomic<bool> runFinished_{false};
};

}  // namespace local
