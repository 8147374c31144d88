#pragma once
// The one thread that looks after every connection: it accepts, polls, reads what clients send and
// writes the replies workers made, without ever blocking. It keeps descriptors in reserve for the
// rest of the server, evicts idle and slow connections when room runs out, and enforces deadlines.
// What the bytes mean is a protocol's business: each connection has a session that takes what
// arrives, and may refuse, hand the connection to a worker, or ask for more time.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "local/core/server_metrics.h"
#include "local/wire/link.h"
#include "local/wire/outgoing.h"

namespace local {

using SteadyClock = std::chrono::steady_clock;

// How the loop looks after connections.
struct LoopOptions {
    // Connections still receiving; past this one that has sent nothing (or least per second) makes
    // room, and one client address may hold at most a quarter of them.
    std::size_t maxConnections = 512;
    // A new connection must send what it has to say first (the TLS handshake included) within this.
    std::chrono::milliseconds firstDeadline{10000};
    // A client must take at least this much of its reply in every window, or it is cut off.
    std::size_t minSendBytes = 40 * 1024;
    std::chrono::milliseconds sendWindow{10000};
    ServerMetrics* metrics = nullptr;  // counts the connections accepted; null: nothing is counted
};

class Session;

// A connection the loop looks after: receiving, draining after a refusal, or sending its reply.
struct ClientLink {
    enum class Phase { Handshake, Receiving, Drain, Reply };

    std::unique_ptr<Link> link;
    std::unique_ptr<Session> session;  // none for a connection that only sends a worker's reply
    Phase phase = Phase::Drain;
    SteadyClock::time_point opened, deadline;
    std::string peer;              // the client's address
    std::uint64_t received = 0;    // bytes the session was given
    std::uint64_t drained = 0;     // bytes read and dropped after a refusal
    Outgoing reply;
    std::size_t sentInWindow = 0;  // reply bytes the client took in the current window
    bool wantsWrite = false;       // the socket is waited on for writing
    bool closed = false;

    // True while the client is still sending what it has to say.
    bool receiving() const { return phase == Phase::Handshake || phase == Phase::Receiving; }
};

// What a protocol makes of one connection's bytes; called on the loop's thread.
class Session {
public:
    virtual ~Session() = default;
    // Bytes the client sent.
    virtual void received(ClientLink& connection, std::string_view bytes) = 0;
    // The deadline passed after the client had begun but before it finished.
    virtual void timedOut(ClientLink& connection) = 0;
};

// The protocol spoken on a listening socket.
class Protocol {
public:
    virtual ~Protocol() = default;
    // The session of a connection just accepted.
    virtual std::unique_ptr<Session> open() = 0;
};

// The loop over one listening socket.
class EventLoop {
public:
    // Takes the listening socket; raises the limit of open descriptors as far as it may and keeps a
    // reserve of them free. With `tls`, every connection begins with a TLS handshake.
    EventLoop(int listenFd, SSL_CTX* tls, LoopOptions options);
    // Closes the connections left and the sockets.
    ~EventLoop();
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    // Serves connections with `protocol` until stop(); then what the workers hold is answered and
    // replies still going out get a short grace.
    void run(Protocol& protocol);
    // Closes the listening socket.
    void closeListener();
    // Closes every connection left, and drops replies never collected.
    void dropConnections();
    // Stops accepting and makes run() return; safe from any thread.
    void stop();
    // True once stop() was called.
    const std::atomic<bool>& stopping() const { return stopping_; }
    // The connections open now, at the loop or lent to workers.
    std::size_t openConnections() const { return descriptors_.open.load(std::memory_order_relaxed); }

    // Sessions call these on the loop's thread.
    // Ends the sending side (TLS close notify first) and reads and drops what the client still sends,
    // for a second and 8 MiB at most, so that closing does not reset away what was sent.
    void drain(ClientLink& connection);
    // Closes the connection once the loop comes round.
    void close(ClientLink& connection);
    // Takes the link for a worker, which brings it back through handBack().
    std::unique_ptr<Link> lend(ClientLink& connection);
    // Puts back a link that no worker took.
    void unlend(ClientLink& connection, std::unique_ptr<Link> link);

    // A worker's reply for a link it was lent; safe from any thread.
    void handBack(std::unique_ptr<Link> link, Outgoing reply, std::string peer);

private:
    // A reply that a worker made, to be written by the loop.
    struct Answered {
        std::unique_ptr<Link> link;
        Outgoing reply;
        std::string peer;
    };

    bool acceptOne(Protocol& protocol);
    void acceptAll(Protocol& protocol);
    bool makeRoomFor(const std::string& peer);
    ClientLink* victimAmong(const std::string* peer);
    void evict(ClientLink& victim);
    void advance(ClientLink& connection);
    void readFrom(ClientLink& connection);
    void collectAnswered();
    void sendReply(ClientLink& connection);
    void checkDeadlines();
    void beginStopping(SteadyClock::time_point& stopDeadline);
    bool finished(bool workersIdle, SteadyClock::time_point stopDeadline) const;
    void setPhase(ClientLink& connection, ClientLink::Phase phase);
    void wake();

    int listenFd_ = -1;
    int wakeFd_ = -1;
    SSL_CTX* tls_;
    LoopOptions options_;
    DescriptorCount descriptors_;
    std::atomic<bool> stopping_{false};
    std::list<ClientLink> connections_;
    std::unordered_map<std::string, std::size_t> receivingFrom_;  // receiving connections per address
    std::size_t receivingCount_ = 0;
    SteadyClock::time_point acceptResumes_{};
    std::atomic<std::size_t> atWorkers_{0};  // links lent to workers and not yet handed back
    std::mutex answeredMutex_;
    std::vector<Answered> answered_;  // replies the workers made, waiting for the loop
};

}  // namespace local
