#include "local/wire/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cctype>
#include <cstring>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "local/wire/body_budget.h"
#include "local/wire/http_head.h"
#include "local/wire/http_reply.h"
#include "local/wire/link.h"
#include "local/wire/worker_pool.h"

namespace local {

namespace {

using SteadyClock = std::chrono::steady_clock;

// A refused client gets this long to stop sending before its connection is closed.
constexpr std::chrono::milliseconds drainTime{1000};
// Once the server stops, replies still being written get this long.
constexpr std::chrono::seconds stopGrace{2};
// Descriptors kept free for the database, task files and the workers, whatever the clients do.
constexpr std::size_t descriptorReserve = 64;
// When no descriptor is free, the listening socket rests this long instead of being polled at once.
constexpr std::chrono::milliseconds acceptPause{100};
// The kernel holds at most about this much of one connection's reply, so that clients that take
// nothing pin little memory and the floor of bytes per window measures what they really take.
constexpr int sendBufferBytes = 256 * 1024;

// The methods HTTP defines for a server like this one; any other gets 400 before routing.
bool isKnownMethod(std::string_view method) {
    for (std::string_view known : {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"}) {
        if (method == known) return true;
    }
    return false;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The path of a target with its %XX escapes decoded; a % that starts no escape stays as it is.
std::string decodedPath(std::string_view path) {
    std::string out;
    out.reserve(path.size());
    for (std::size_t i = 0; i < path.size(); ++i) {
        int high = i + 2 < path.size() && path[i] == '%' ? hexValue(path[i + 1]) : -1;
        int low = high >= 0 ? hexValue(path[i + 2]) : -1;
        if (low < 0) {
            out.push_back(path[i]);
            continue;
        }
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
    }
    return out;
}


// The interruption of the request a worker is serving; the handler hands it to the service.
// Stops a request's long reads when its time budget is spent, its client has gone or the server stops.
class RequestWatch : public Interruption {
public:
    RequestWatch(const Link& link, std::chrono::milliseconds budget, const std::atomic<bool>& stopping)
        : link_(link), budget_(budget), deadline_(SteadyClock::now() + budget), stopping_(stopping) {}

    Expected<void, Failure> check() override {
        if (stopping_) return busy("ServerStopping", "the server is stopping; ask again once it is back");
        auto now = SteadyClock::now();
        if (now > deadline_) {
            return busy("SearchTimeout",
                           "the search ran longer than its budget of " + std::to_string(budget_.count()) +
                               " ms and was stopped; narrow its time range or its query");
        }
        if (now >= nextLook_) {
            nextLook_ = now + std::chrono::milliseconds(20);
            // Only a reset tells that the client has gone: a client may well close its sending side
            // once its request is out and still wait for the reply.
            if (link_.peerGone()) return clientGone("ClientGone", "the client closed its connection");
        }
        return {};
    }

private:
    const Link& link_;
    std::chrono::milliseconds budget_;
    SteadyClock::time_point deadline_;
    SteadyClock::time_point nextLook_{};
    const std::atomic<bool>& stopping_;
};

// A request that has fully arrived and waits for a worker.
struct Arrived final : Job {
    Arrived(LocalServer::State& server, std::unique_ptr<Link> link, RequestHead head, std::string body,
            BudgetShare share, std::string peer)
        : server(server), link(std::move(link)), head(std::move(head)), body(std::move(body)),
          share(std::move(share)), peer(std::move(peer)) {}
    void run() override;

    LocalServer::State& server;
    std::unique_ptr<Link> link;
    RequestHead head;
    std::string body;
    BudgetShare share;
    std::string peer;
    std::string path;  // the target's path, decoded once for both the pool and the operation
};

// A reply that a worker made, to be written by the reading thread.
struct Answered {
    std::unique_ptr<Link> link;
    Outgoing reply;
    std::string peer;
};

// A connection the reading thread looks after: its request still arriving, or its reply going out.
struct ClientLink {
    enum class Phase { Handshake, Head, Body, Drain, Reply };

    std::unique_ptr<Link> link;
    Phase phase = Phase::Head;
    SteadyClock::time_point opened, deadline;
    std::string peer;              // the client's address
    std::uint64_t received = 0;    // request bytes that arrived
    std::string head;
    HeadEnd headEnd;               // where the head ends, looked for in what arrived since last time
    std::optional<RequestHead> parsed;
    std::unique_ptr<BodyDecoder> decoder;
    BudgetShare share;
    Outgoing reply;
    std::size_t sentInWindow = 0;  // reply bytes the client took in the current window
    bool wantsWrite = false;       // the socket is waited on for writing
    bool closed = false;

    bool receiving() const { return phase == Phase::Handshake || phase == Phase::Head || phase == Phase::Body; }
};

}  // namespace

struct LocalServer::State {
    ListenOptions options;
    RequestHandler& handler;
    int listenFd = -1;
    int wakeFd = -1;
    int port = 0;
    TlsContext tls{nullptr, SSL_CTX_free};
    std::string origin;
    RequestLimits limits;
    DescriptorCount descriptors;
    BodyBudget budget;
    std::atomic<bool> stopping{false};
    std::atomic<SteadyClock::rep> stoppedAt{0};  // when stop() was called, as steady ticks
    std::list<ClientLink> connections;
    std::unordered_map<std::string, std::size_t> receivingFrom;  // receiving connections per address
    std::size_t receivingCount = 0;
    SteadyClock::time_point acceptResumes{};
    std::atomic<std::size_t> atWorkers{0};  // requests handed to workers and not yet answered
    std::mutex answeredMutex;
    std::vector<Answered> answered;  // replies the workers made, waiting for the reading thread

    State(const ListenOptions& o, RequestHandler& h)
        : options(o), handler(h), budget(std::max(o.maxBytesInFlight, o.maxBodyBytes)) {}
    ~State() {
        if (listenFd >= 0) ::close(listenFd);
        if (wakeFd >= 0) ::close(wakeFd);
    }

    void serveLoop(WorkerPool& general, WorkerPool& searches);
    bool acceptOne();
    void acceptAll();
    ClientLink* victimAmong(const std::string* peer);
    void close(ClientLink& connection);
    void advance(ClientLink& connection, WorkerPool& general, WorkerPool& searches);
    void take(ClientLink& connection, std::string_view bytes, WorkerPool& general, WorkerPool& searches);
    bool startBody(ClientLink& connection, std::string_view rest);
    void dispatch(ClientLink& connection, WorkerPool& general, WorkerPool& searches);
    void refuse(ClientLink& connection, const WireRefusal& refusal);
    void serve(Arrived& arrived);
    Outgoing answer(Arrived& arrived);
    void handBack(Answered answered);
    void collectAnswered();
    void sendReply(ClientLink& connection);
    void checkDeadlines();
    void setPhase(ClientLink& connection, ClientLink::Phase phase);
    void wake();
    WireReply refusalReply(const WireRefusal& refusal, const WireRequest* request);
};

// The handler's reply to a refusal of the transport's own.
WireReply LocalServer::State::refusalReply(const WireRefusal& refusal, const WireRequest* request) {
    return handler.refusal(refusal.status, refusal.code, refusal.message, request);
}

void LocalServer::State::wake() {
    std::uint64_t one = 1;
    if (::write(wakeFd, &one, sizeof one) < 0) {
        // The loop also looks around at least once a second.
    }
}

// Keeps the count of receiving connections per address in step with each connection's phase.
void LocalServer::State::setPhase(ClientLink& connection, ClientLink::Phase phase) {
    bool was = connection.receiving();
    connection.phase = phase;
    bool is = connection.receiving();
    if (was == is) return;
    if (is) {
        ++receivingFrom[connection.peer];
        ++receivingCount;
        return;
    }
    if (--receivingFrom[connection.peer] == 0) receivingFrom.erase(connection.peer);
    --receivingCount;
}

void LocalServer::State::close(ClientLink& connection) {
    if (connection.receiving()) setPhase(connection, ClientLink::Phase::Drain);
    connection.closed = true;
}

Outgoing LocalServer::State::answer(Arrived& arrived) {
    const RequestHead& head = arrived.head;
    bool headOnly = head.method == "HEAD";
    std::string_view target = head.target;
    target = target.substr(0, target.find('#'));
    RequestWatch watch(*arrived.link, options.searchTimeLimit, stopping);
    WireRequest request{head.method, arrived.path, target, head.headers, arrived.body, origin, &watch};
    if (!isKnownMethod(head.method)) {
        return outgoingOf(refusalReply(unknownMethod(), &request), false);
    }
    try {
        return outgoingOf(handler.answer(request), headOnly);
    } catch (const std::exception& e) {
        return outgoingOf(refusalReply(refusal(Refusal::InternalError, e.what()), &request), headOnly);
    }
}

void LocalServer::State::serve(Arrived& arrived) {
    Outgoing reply = answer(arrived);
    if (options.accessLog) {
        std::string_view path = arrived.head.target;
        path = path.substr(0, path.find('?'));
        std::string line = arrived.head.method + " " + std::string(path) + " " + reply.head.substr(9, 3) + "\n";
        std::fputs(line.c_str(), stderr);
    }
    // The body is no longer needed: its share of the budget goes back before the reply is written.
    std::string().swap(arrived.body);
    arrived.share.release();
    handBack({std::move(arrived.link), std::move(reply), std::move(arrived.peer)});
}

void Arrived::run() { server.serve(*this); }

void LocalServer::State::handBack(Answered done) {
    {
        std::lock_guard lock(answeredMutex);
        answered.push_back(std::move(done));
    }
    --atWorkers;
    wake();
}

void LocalServer::State::collectAnswered() {
    std::vector<Answered> ready;
    {
        std::lock_guard lock(answeredMutex);
        ready.swap(answered);
    }
    auto now = SteadyClock::now();
    for (auto& done : ready) {
        ClientLink& connection = connections.emplace_back();
        connection.link = std::move(done.link);
        connection.peer = std::move(done.peer);
        connection.phase = ClientLink::Phase::Reply;
        connection.reply = std::move(done.reply);
        connection.opened = now;
        connection.deadline = now + options.sendWindow;
        sendReply(connection);
    }
}

void LocalServer::State::sendReply(ClientLink& connection) {
    switch (writeSome(*connection.link, connection.reply, connection.sentInWindow)) {
        case WriteStop::Done:
            connection.link->finish();
            return close(connection);
        case WriteStop::Failed: return close(connection);
        case WriteStop::WaitsToWrite: connection.wantsWrite = true; return;
        case WriteStop::WaitsToRead: connection.wantsWrite = false; return;
    }
}

void LocalServer::State::refuse(ClientLink& connection, const WireRefusal& refusal) {
    Outgoing out = outgoingOf(refusalReply(refusal, nullptr), false);
    std::string reply = out.head + out.body;
    // The socket does not block here; a reply this small fits its buffer.
    connection.link->sendBestEffort(reply);
    if (options.accessLog) {
        std::string line = "- - " + std::to_string(refusal.status) + " " + refusal.code + "\n";
        std::fputs(line.c_str(), stderr);
    }
    connection.share.release();
    connection.decoder.reset();
    if (connection.link->ssl) return close(connection);
    // Read what the client still sends for a moment, so that closing does not reset the reply away.
    ::shutdown(connection.link->fd, SHUT_WR);
    setPhase(connection, ClientLink::Phase::Drain);
    connection.wantsWrite = false;
    connection.deadline = SteadyClock::now() + drainTime;
}

bool LocalServer::State::startBody(ClientLink& connection, std::string_view rest) {
    const auto& head = *connection.parsed;
    bool takesBody = head.method == "POST" || head.method == "PUT" || head.method == "PATCH";
    if (takesBody && head.framing == Framing::None) {
        refuse(connection, lengthRequired(head.method));
        return false;
    }
    // A declared length is held from the start; a body of unknown size is counted as it grows.
    connection.share = BudgetShare(budget);
    if (head.framing == Framing::Length && !head.compressed &&
        !connection.share.holdUpTo(static_cast<std::size_t>(head.contentLength))) {
        refuse(connection, bodiesInFlightFull(budget.limit()));
        return false;
    }
    if (head.expectContinue && head.framing != Framing::None) {
        static constexpr std::string_view goOn = "HTTP/1.1 100 Continue\r\n\r\n";
        connection.link->sendBestEffort(goOn);
    }
    connection.decoder = std::make_unique<BodyDecoder>(head, limits.maxBodyBytes);
    setPhase(connection, ClientLink::Phase::Body);
    connection.deadline = SteadyClock::now() + options.bodyTimeout;
    if (auto fed = connection.decoder->feed(rest); !fed) {
        refuse(connection, fed.error());
        return false;
    }
    return true;
}

void LocalServer::State::take(ClientLink& connection, std::string_view bytes, WorkerPool& general,
                              WorkerPool& searches) {
    if (connection.phase == ClientLink::Phase::Drain) return;
    connection.received += bytes.size();
    if (connection.phase == ClientLink::Phase::Head) {
        connection.head.append(bytes);
        // The head ends at CR LF CR LF or at two bare line feeds; each search starts where the last stopped.
        auto end = connection.headEnd.find(connection.head);
        std::size_t headBytes = end ? end->headBytes : connection.head.size();
        if (headBytes > limits.maxHeadBytes) {
            return refuse(connection, headersTooLarge(limits.maxHeadBytes));
        }
        if (!end) return;
        auto parsed = parseRequestHead(std::string_view(connection.head).substr(0, end->headBytes), limits);
        if (!parsed) return refuse(connection, parsed.error());
        connection.parsed = *std::move(parsed);
        std::string rest = connection.head.substr(end->headBytes + end->skip);
        std::string().swap(connection.head);
        if (!startBody(connection, rest)) return;
    } else if (auto fed = connection.decoder->feed(bytes); !fed) {
        return refuse(connection, fed.error());
    }
    if (!connection.share.holdUpTo(connection.decoder->body().capacity())) {
        return refuse(connection, bodiesInFlightFull(budget.limit()));
    }
    if (connection.decoder->done()) dispatch(connection, general, searches);
}

void LocalServer::State::dispatch(ClientLink& connection, WorkerPool& general, WorkerPool& searches) {
    auto arrived = std::make_unique<Arrived>(*this, std::move(connection.link), std::move(*connection.parsed),
                                             std::move(connection.decoder->body()), std::move(connection.share),
                                             connection.peer);
    connection.decoder.reset();
    std::string_view target = arrived->head.target;
    arrived->path = decodedPath(target.substr(0, target.find_first_of("?#")));
    WorkerPool& pool = handler.runsLong(arrived->head.method, arrived->path) ? searches : general;
    Arrived& waiting = *arrived;
    std::unique_ptr<Job> job = std::move(arrived);
    ++atWorkers;
    if (pool.submit(job)) return close(connection);
    --atWorkers;
    connection.link = std::move(waiting.link);
    refuse(connection, workersBusy());
}

void LocalServer::State::advance(ClientLink& connection, WorkerPool& general, WorkerPool& searches) {
    Link& link = *connection.link;
    if (connection.phase == ClientLink::Phase::Reply) return sendReply(connection);
    if (connection.phase == ClientLink::Phase::Handshake) {
        Handshake step = link.handshake();
        if (step == Handshake::Failed) return close(connection);
        if (step != Handshake::Done) {
            connection.wantsWrite = step == Handshake::WantsWrite;
            return;
        }
        setPhase(connection, ClientLink::Phase::Head);
        connection.wantsWrite = false;
    }
    char buffer[16 * 1024];
    while (!connection.closed && connection.link) {
        ssize_t n = link.receive(buffer, sizeof buffer);
        if (n == -2) return;
        if (n <= 0) return close(connection);
        take(connection, std::string_view(buffer, static_cast<std::size_t>(n)), general, searches);
    }
}

namespace {

// True when bytes from the client wait in the kernel, not yet read: the connection is not idle.
bool hasBytesWaiting(const ClientLink& connection) {
    int waiting = 0;
    return ::ioctl(connection.link->fd, FIONREAD, &waiting) == 0 && waiting > 0;
}

}  // namespace

// The connection to close so that a new one gets room: among those still receiving (from `peer`
// only, when given), one that has sent nothing yet, the oldest first; else the one that has sent
// least per second. An honest request that is on its way is the last to go.
ClientLink* LocalServer::State::victimAmong(const std::string* peer) {
    auto candidate = [&](const ClientLink& c) { return !c.closed && c.receiving() && (!peer || c.peer == *peer); };
    // Connections are kept in the order they arrived, so the first idle one is the oldest.
    for (auto& c : connections) {
        if (candidate(c) && c.received == 0 && !hasBytesWaiting(c)) return &c;
    }
    auto now = SteadyClock::now();
    auto rate = [&](const ClientLink& c) {
        auto age = std::chrono::duration<double>(now - c.opened).count() + 1e-3;
        return static_cast<double>(c.received) / age;
    };
    ClientLink* victim = nullptr;
    for (auto& c : connections) {
        if (candidate(c) && (!victim || rate(c) < rate(*victim))) victim = &c;
    }
    return victim;
}

// Accepts one connection; false when there is none to accept now.
bool LocalServer::State::acceptOne() {
    // Every descriptor in use: a receiving connection makes room, or the listening socket rests.
    if (descriptors.open >= descriptors.limit) {
        ClientLink* victim = victimAmong(nullptr);
        if (!victim) {
            acceptResumes = SteadyClock::now() + acceptPause;
            return false;
        }
        victim->link.reset();
        close(*victim);
    }
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    int fd = ::accept4(listenFd, reinterpret_cast<sockaddr*>(&address), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
        // Out of descriptors or memory: rest rather than spin on a socket that stays readable.
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
            acceptResumes = SteadyClock::now() + acceptPause;
        }
        return false;
    }
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sendBufferBytes, sizeof sendBufferBytes);
    ClientLink connection;
    connection.link = std::make_unique<Link>(fd, descriptors);
    int port = 0;
    connection.peer = addressText(address, port);
    // One address may hold a quarter of the receiving connections; past that its own slowest goes.
    std::size_t perAddress = std::max<std::size_t>(1, options.maxConnections / 4);
    if (auto at = receivingFrom.find(connection.peer); at != receivingFrom.end() && at->second >= perAddress) {
        ClientLink* victim = victimAmong(&connection.peer);
        if (!victim) return true;  // all of them are on their way: the new one goes
        victim->link.reset();
        close(*victim);
    }
    if (receivingCount >= options.maxConnections) {
        ClientLink* victim = victimAmong(nullptr);
        if (!victim) return true;
        victim->link.reset();
        close(*victim);
    }
    connection.opened = SteadyClock::now();
    connection.deadline = connection.opened + options.headTimeout;
    ClientLink::Phase first = ClientLink::Phase::Head;
    if (tls) {
        if (!connection.link->startTls(tls.get())) return true;
        first = ClientLink::Phase::Handshake;
    }
    ClientLink& added = connections.emplace_back(std::move(connection));
    added.phase = ClientLink::Phase::Drain;
    setPhase(added, first);
    return true;
}

void LocalServer::State::acceptAll() {
    while (SteadyClock::now() >= acceptResumes && acceptOne()) {
    }
}

void LocalServer::State::checkDeadlines() {
    auto now = SteadyClock::now();
    for (auto& connection : connections) {
        if (connection.closed || !connection.link || now < connection.deadline) continue;
        if (connection.phase == ClientLink::Phase::Reply) {
            // A client that takes less than the floor in a window is cut off; one that keeps up goes on.
            if (connection.sentInWindow < options.minSendBytes) {
                close(connection);
                continue;
            }
            connection.sentInWindow = 0;
            connection.deadline = now + options.sendWindow;
            continue;
        }
        // A connection that never sent a byte just goes; one cut short mid-request hears why.
        if (connection.phase == ClientLink::Phase::Drain || connection.received == 0) {
            close(connection);
        } else {
            refuse(connection, requestTimeout(options.headTimeout, options.bodyTimeout));
        }
    }
}

void LocalServer::State::serveLoop(WorkerPool& general, WorkerPool& searches) {
    std::vector<pollfd> polled;
    std::vector<ClientLink*> order;
    auto stopDeadline = SteadyClock::time_point::max();
    for (;;) {
        if (stopping && stopDeadline == SteadyClock::time_point::max()) {
            // Stop taking requests; those at the workers are answered (a search stops at once), and
            // replies get a short grace to be written.
            stopDeadline = SteadyClock::now() + stopGrace;
            for (auto& connection : connections) {
                if (connection.phase != ClientLink::Phase::Reply) close(connection);
            }
        }
        // Read before collecting: a worker hands its reply over before it counts itself done, so a
        // count of none read here means every reply is already in the collection below.
        bool workersIdle = atWorkers == 0;
        collectAnswered();
        if (stopping && workersIdle &&
            (SteadyClock::now() >= stopDeadline ||
             std::none_of(connections.begin(), connections.end(), [](const ClientLink& c) { return !c.closed; }))) {
            return;
        }
        connections.remove_if([](const ClientLink& c) { return c.closed || !c.link; });
        auto now = SteadyClock::now();
        bool listening = !stopping && now >= acceptResumes;
        polled.assign({{listening ? listenFd : -1, POLLIN, 0}, {wakeFd, POLLIN, 0}});
        order.clear();
        auto next = now + std::chrono::seconds(1);
        if (!listening && !stopping) next = std::min(next, acceptResumes);
        if (stopping) next = std::min(next, stopDeadline);
        for (auto& connection : connections) {
            bool writing = connection.wantsWrite;
            polled.push_back({connection.link->fd, static_cast<short>(writing ? POLLOUT : POLLIN), 0});
            order.push_back(&connection);
            next = std::min(next, connection.deadline);
        }
        auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count();
        int ready = ::poll(polled.data(), polled.size(), static_cast<int>(std::max<long long>(wait, 0) + 1));
        if (ready < 0 && errno != EINTR) return;
        if (polled[1].revents & POLLIN) {
            std::uint64_t count = 0;
            std::ignore = ::read(wakeFd, &count, sizeof count);
        }
        for (std::size_t i = 0; i < order.size(); ++i) {
            if (polled[i + 2].revents && !order[i]->closed) advance(*order[i], general, searches);
        }
        checkDeadlines();
        if (listening && (polled[0].revents & POLLIN)) acceptAll();
    }
}

namespace {

// Raises the limit of open descriptors as far as the system lets this process, and returns how many
// connections fit under it with the reserve kept free.
std::size_t connectionsThatFit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024 - descriptorReserve;
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    auto usable = static_cast<std::size_t>(std::min<rlim_t>(limit.rlim_cur, 1 << 20));
    return usable > 2 * descriptorReserve ? usable - descriptorReserve : usable / 2;
}

}  // namespace

Expected<std::unique_ptr<LocalServer>> LocalServer::bind(const ListenOptions& options, RequestHandler& handler) {
    auto state = std::make_unique<State>(options, handler);
    bool tls = !options.tlsCert.empty() || !options.tlsKey.empty();
    if (tls) {
        if (options.tlsCert.empty() || options.tlsKey.empty()) {
            return std::string("HTTPS needs both --tls-cert and --tls-key");
        }
        auto context = serverTlsContext(options.tlsCert, options.tlsKey);
        if (!context) return context.error();
        state->tls = *std::move(context);
    }

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* found = nullptr;
    std::string where = options.host + ":" + std::to_string(options.port);
    if (::getaddrinfo(options.host.c_str(), std::to_string(options.port).c_str(), &hints, &found) != 0 || !found) {
        return "cannot listen on " + where + " (not an address here)";
    }
    int fd = ::socket(found->ai_family, found->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, found->ai_protocol);
    int yes = 1;
    if (fd >= 0) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    bool bound = fd >= 0 && ::bind(fd, found->ai_addr, found->ai_addrlen) == 0 && ::listen(fd, 128) == 0;
    ::freeaddrinfo(found);
    if (!bound) {
        if (fd >= 0) ::close(fd);
        return "cannot listen on " + where + " (in use, or not an address here)";
    }
    state->listenFd = fd;
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    addressText(address, state->port);
    state->wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    state->limits.maxBodyBytes = options.maxBodyBytes;
    state->descriptors.limit = connectionsThatFit();
    state->options.maxConnections = std::min(options.maxConnections, state->descriptors.limit);
    auto server = std::unique_ptr<LocalServer>(new LocalServer(std::move(state)));
    server->state_->origin = options.publicUrl.empty() ? server->url() : options.publicUrl;
    while (!server->state_->origin.empty() && server->state_->origin.back() == '/') server->state_->origin.pop_back();
    return server;
}

LocalServer::LocalServer(std::unique_ptr<State> state) : state_(std::move(state)) {}

LocalServer::~LocalServer() = default;

int LocalServer::port() const { return state_->port; }

std::string LocalServer::url() const {
    const auto& options = state_->options;
    bool ipv6 = options.host.find(':') != std::string::npos;
    std::string host = ipv6 ? "[" + options.host + "]" : options.host;
    return (state_->tls ? "https://" : "http://") + host + ":" + std::to_string(state_->port);
}

bool LocalServer::run() {
    State& state = *state_;
    {
        WorkerPool general(state.options.workers, state.options.maxQueued);
        WorkerPool searches(state.options.searchWorkers, state.options.maxQueued);
        state.serveLoop(general, searches);
        ::close(state.listenFd);
        state.listenFd = -1;
    }
    state.connections.clear();
    state.answered.clear();
    return true;
}

void LocalServer::stop() {
    state_->stoppedAt = SteadyClock::now().time_since_epoch().count();
    state_->stopping = true;
    state_->wake();
}

}  // namespace local
