#include "local/wire/event_loop.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <tuple>

namespace local {

namespace {

// A refused client may go on sending for this long, and this many bytes, before its connection is
// closed: closing with its bytes unread would reset the connection and lose the refusal with it.
constexpr std::chrono::milliseconds drainTime{1000};
constexpr std::uint64_t drainBytes = 8 * 1024 * 1024;
// Once the server stops, replies still being written get this long.
constexpr std::chrono::seconds stopGrace{2};
// Descriptors kept free for the database, task files and the workers, whatever the clients do.
constexpr std::size_t descriptorReserve = 64;
// When no descriptor is free, the listening socket rests this long instead of being polled at once.
constexpr std::chrono::milliseconds acceptPause{100};
// The kernel holds at most about this much of one connection's reply, so that clients that take
// nothing pin little memory and the floor of bytes per window measures what they really take.
constexpr int sendBufferBytes = 256 * 1024;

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

// True when bytes from the client wait in the kernel, not yet read: the connection is not idle.
bool hasBytesWaiting(const ClientLink& connection) {
    int waiting = 0;
    return ::ioctl(connection.link->fd, FIONREAD, &waiting) == 0 && waiting > 0;
}

}  // namespace

EventLoop::EventLoop(int listenFd, SSL_CTX* tls, LoopOptions options)
    : listenFd_(listenFd), wakeFd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)), tls_(tls), options_(options) {
    descriptors_.limit = connectionsThatFit();
    options_.maxConnections = std::min(options_.maxConnections, descriptors_.limit);
}

EventLoop::~EventLoop() {
    dropConnections();
    closeListener();
    if (wakeFd_ >= 0) ::close(wakeFd_);
}

void EventLoop::closeListener() {
    if (listenFd_ >= 0) ::close(listenFd_);
    listenFd_ = -1;
}

void EventLoop::dropConnections() {
    connections_.clear();
    answered_.clear();
}

void EventLoop::stop() {
    stopping_ = true;
    wake();
}

void EventLoop::wake() {
    std::uint64_t one = 1;
    if (::write(wakeFd_, &one, sizeof one) < 0) {
        // The loop also looks around at least once a second.
    }
}

// Keeps the count of receiving connections per address in step with each connection's phase.
void EventLoop::setPhase(ClientLink& connection, ClientLink::Phase phase) {
    bool was = connection.receiving();
    connection.phase = phase;
    bool is = connection.receiving();
    if (was == is) return;
    if (is) {
        ++receivingFrom_[connection.peer];
        ++receivingCount_;
        return;
    }
    if (--receivingFrom_[connection.peer] == 0) receivingFrom_.erase(connection.peer);
    --receivingCount_;
}

void EventLoop::close(ClientLink& connection) {
    if (connection.receiving()) setPhase(connection, ClientLink::Phase::Drain);
    connection.closed = true;
}

void EventLoop::drain(ClientLink& connection) {
    connection.link->finish();
    setPhase(connection, ClientLink::Phase::Drain);
    connection.wantsWrite = false;
    connection.deadline = SteadyClock::now() + drainTime;
}

std::unique_ptr<Link> EventLoop::lend(ClientLink& connection) {
    ++atWorkers_;
    return std::move(connection.link);
}

void EventLoop::unlend(ClientLink& connection, std::unique_ptr<Link> link) {
    --atWorkers_;
    connection.link = std::move(link);
}

void EventLoop::handBack(std::unique_ptr<Link> link, Outgoing reply, std::string peer) {
    {
        std::lock_guard lock(answeredMutex_);
        answered_.push_back({std::move(link), std::move(reply), std::move(peer)});
    }
    --atWorkers_;
    wake();
}

void EventLoop::collectAnswered() {
    std::vector<Answered> ready;
    {
        std::lock_guard lock(answeredMutex_);
        ready.swap(answered_);
    }
    auto now = SteadyClock::now();
    for (auto& done : ready) {
        ClientLink& connection = connections_.emplace_back();
        connection.link = std::move(done.link);
        connection.peer = std::move(done.peer);
        connection.phase = ClientLink::Phase::Reply;
        connection.reply = std::move(done.reply);
        connection.opened = now;
        connection.deadline = now + options_.sendWindow;
        sendReply(connection);
    }
}

void EventLoop::sendReply(ClientLink& connection) {
    switch (writeSome(*connection.link, connection.reply, connection.sentInWindow)) {
        case WriteStop::Done:
            connection.link->finish();
            return close(connection);
        case WriteStop::Failed: return close(connection);
        case WriteStop::WaitsToWrite: connection.wantsWrite = true; return;
        case WriteStop::WaitsToRead: connection.wantsWrite = false; return;
    }
}

void EventLoop::advance(ClientLink& connection) {
    if (connection.phase == ClientLink::Phase::Reply) return sendReply(connection);
    if (connection.phase == ClientLink::Phase::Handshake) {
        Handshake step = connection.link->handshake();
        if (step == Handshake::Failed) return close(connection);
        if (step != Handshake::Done) {
            connection.wantsWrite = step == Handshake::WantsWrite;
            return;
        }
        setPhase(connection, ClientLink::Phase::Receiving);
        connection.wantsWrite = false;
    }
    readFrom(connection);
}

// Reads all that is there; a draining connection's bytes are dropped unread by anyone, up to a bound.
void EventLoop::readFrom(ClientLink& connection) {
    Link& link = *connection.link;
    char buffer[16 * 1024];
    // The session may lend the link to a worker or close the connection with any bytes it takes.
    while (!connection.closed && connection.link) {
        ssize_t n = link.receive(buffer, sizeof buffer);
        if (n == -2) return;
        if (n <= 0) return close(connection);
        if (connection.phase == ClientLink::Phase::Drain) {
            connection.drained += static_cast<std::size_t>(n);
            if (connection.drained > drainBytes) return close(connection);
            continue;
        }
        connection.received += static_cast<std::size_t>(n);
        connection.session->received(connection, std::string_view(buffer, static_cast<std::size_t>(n)));
    }
}

// The connection to close so that a new one gets room: among those still receiving (from `peer`
// only, when given), one that has sent nothing yet, the oldest first; else the one that has sent
// least per second. An honest request that is on its way is the last to go.
ClientLink* EventLoop::victimAmong(const std::string* peer) {
    auto candidate = [&](const ClientLink& c) { return !c.closed && c.receiving() && (!peer || c.peer == *peer); };
    // Connections are kept in the order they arrived, so the first idle one is the oldest.
    for (auto& c : connections_) {
        if (candidate(c) && c.received == 0 && !hasBytesWaiting(c)) return &c;
    }
    auto now = SteadyClock::now();
    auto rate = [&](const ClientLink& c) {
        auto age = std::chrono::duration<double>(now - c.opened).count() + 1e-3;
        return static_cast<double>(c.received) / age;
    };
    ClientLink* victim = nullptr;
    for (auto& c : connections_) {
        if (candidate(c) && (!victim || rate(c) < rate(*victim))) victim = &c;
    }
    return victim;
}

void EventLoop::evict(ClientLink& victim) {
    victim.link.reset();
    close(victim);
}

// Makes room for one more receiving connection from `peer`; false when every candidate is on its way.
bool EventLoop::makeRoomFor(const std::string& peer) {
    // One address may hold a quarter of the receiving connections; past that its own slowest goes.
    std::size_t perAddress = std::max<std::size_t>(1, options_.maxConnections / 4);
    if (auto at = receivingFrom_.find(peer); at != receivingFrom_.end() && at->second >= perAddress) {
        ClientLink* victim = victimAmong(&peer);
        if (!victim) return false;
        evict(*victim);
    }
    if (receivingCount_ >= options_.maxConnections) {
        ClientLink* victim = victimAmong(nullptr);
        if (!victim) return false;
        evict(*victim);
    }
    return true;
}

// Accepts one connection; false when there is none to accept now.
bool EventLoop::acceptOne(Protocol& protocol) {
    // Every descriptor in use: a receiving connection makes room, or the listening socket rests.
    if (descriptors_.open >= descriptors_.limit) {
        ClientLink* victim = victimAmong(nullptr);
        if (!victim) {
            acceptResumes_ = SteadyClock::now() + acceptPause;
            return false;
        }
        evict(*victim);
    }
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    int fd = ::accept4(listenFd_, reinterpret_cast<sockaddr*>(&address), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
        // Out of descriptors or memory: rest rather than spin on a socket that stays readable.
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
            acceptResumes_ = SteadyClock::now() + acceptPause;
        }
        return false;
    }
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sendBufferBytes, sizeof sendBufferBytes);
    ClientLink connection;
    connection.link = std::make_unique<Link>(fd, descriptors_);
    if (options_.metrics) options_.metrics->connectionAccepted();
    int port = 0;
    connection.peer = addressText(address, port);
    if (!makeRoomFor(connection.peer)) return true;  // all of them are on their way: the new one goes
    connection.opened = SteadyClock::now();
    connection.deadline = connection.opened + options_.firstDeadline;
    ClientLink::Phase first = ClientLink::Phase::Receiving;
    if (tls_) {
        if (!connection.link->startTls(tls_)) return true;
        first = ClientLink::Phase::Handshake;
    }
    connection.session = protocol.open();
    ClientLink& added = connections_.emplace_back(std::move(connection));
    setPhase(added, first);
    return true;
}

void EventLoop::acceptAll(Protocol& protocol) {
    while (SteadyClock::now() >= acceptResumes_ && acceptOne(protocol)) {
    }
}

void EventLoop::checkDeadlines() {
    auto now = SteadyClock::now();
    for (auto& connection : connections_) {
        if (connection.closed || !connection.link || now < connection.deadline) continue;
        if (connection.phase == ClientLink::Phase::Reply) {
            // A client that takes less than the floor in a window is cut off; one that keeps up goes on.
            if (connection.sentInWindow < options_.minSendBytes) {
                close(connection);
                continue;
            }
            connection.sentInWindow = 0;
            connection.deadline = now + options_.sendWindow;
            continue;
        }
        // A connection that never sent a byte just goes; one cut short mid-message hears why.
        if (connection.phase == ClientLink::Phase::Drain || connection.received == 0) {
            close(connection);
        } else {
            connection.session->timedOut(connection);
        }
    }
}

// Stops taking requests; those at the workers are answered (a search stops at once), and replies
// get a short grace to be written.
void EventLoop::beginStopping(SteadyClock::time_point& stopDeadline) {
    stopDeadline = SteadyClock::now() + stopGrace;
    for (auto& connection : connections_) {
        if (connection.phase != ClientLink::Phase::Reply) close(connection);
    }
}

bool EventLoop::finished(bool workersIdle, SteadyClock::time_point stopDeadline) const {
    return stopping_ && workersIdle &&
           (SteadyClock::now() >= stopDeadline ||
            std::none_of(connections_.begin(), connections_.end(), [](const ClientLink& c) { return !c.closed; }));
}

void EventLoop::run(Protocol& protocol) {
    std::vector<pollfd> polled;
    std::vector<ClientLink*> order;
    auto stopDeadline = SteadyClock::time_point::max();
    for (;;) {
        if (stopping_ && stopDeadline == SteadyClock::time_point::max()) beginStopping(stopDeadline);
        // Read before collecting: a worker hands its reply over before it counts itself done, so a
        // count of none read here means every reply is already in the collection below.
        bool workersIdle = atWorkers_ == 0;
        collectAnswered();
        if (finished(workersIdle, stopDeadline)) return;
        connections_.remove_if([](const ClientLink& c) { return c.closed || !c.link; });
        auto now = SteadyClock::now();
        bool listening = !stopping_ && now >= acceptResumes_;
        polled.assign({{listening ? listenFd_ : -1, POLLIN, 0}, {wakeFd_, POLLIN, 0}});
        order.clear();
        auto next = now + std::chrono::seconds(1);
        if (!listening && !stopping_) next = std::min(next, acceptResumes_);
        if (stopping_) next = std::min(next, stopDeadline);
        for (auto& connection : connections_) {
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
            std::ignore = ::read(wakeFd_, &count, sizeof count);
        }
        for (std::size_t i = 0; i < order.size(); ++i) {
            if (polled[i + 2].revents && !order[i]->closed) advance(*order[i]);
        }
        checkDeadlines();
        if (listening && (polled[0].revents & POLLIN)) acceptAll(protocol);
    }
}

}  // namespace local
