/*
 * Listens for syslog over UDP, TCP or TLS, turns messages into record lines and passes them to a
 * RecordBatcher. open() binds the socket and builds the shared State, and start() launches the
 * reader: it reads datagrams itself, or accepts connections and gives each a detached thread. A
 * stop is one byte in a pipe that the waiting threads poll; it is not read back, so it stays
 * visible to all of them. stop() then ends the reader, the connections and the batcher in that
 * order, because each hands its records to the next.
 */
#include "local/intake/syslog_listener.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <openssl/err.h>
#include <poll.h>
#include <linux/sock_diag.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>

#include <condition_variable>
#include <cstring>
#include <iostream>
#include <mutex>
#include <optional>
#include <vector>

#include "local/syslog/syslog_frames.h"
#include "local/syslog/syslog_message.h"
#include "local/wire/link.h"

namespace local {

namespace {

// Datagrams taken from the kernel in one call.
constexpr unsigned datagramsPerRead = 32;
// How often an idle UDP listener looks at the kernel's count of the datagrams it dropped.
constexpr int dropsLookEveryMs = 200;

// The datagrams a UDP socket's buffer had no room for since it was opened. Read from the socket
// itself: the count that comes with a datagram read (SO_RXQ_OVFL) misses drops that no datagram
// follows, such as the end of a burst that overflowed the buffer.
std::uint64_t droppedDatagrams(int fd) {
    std::uint32_t memory[SK_MEMINFO_VARS] = {};
    socklen_t length = sizeof memory;
    // The kernel sets length to the bytes it filled in. A shorter answer would not reach the drops
    // entry, so it counts as no drops known rather than being read as a count.
    if (::getsockopt(fd, SOL_SOCKET, SO_MEMINFO, memory, &length) != 0 || length <= SK_MEMINFO_DROPS * sizeof memory[0]) {
        return 0;
    }
    return memory[SK_MEMINFO_DROPS];
}

// How long a stop waits for what senders already sent to be read.
constexpr std::chrono::seconds stopDrainTime{1};
// The limit flags, as errors name them.
constexpr const char* messageLimitFlag = "--syslog-max-message";

// Wall-clock time, because it goes into the records; the time limits in this file use the steady
// clock, which clock changes do not move.
std::int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string peerText(const sockaddr_storage& address) {
    int port = 0;
    std::string host = addressText(address, port);
    // The brackets keep the port apart from the colons of an IPv6 address, as in "[::1]:5514".
    return (address.ss_family == AF_INET6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// A bound socket (listening, for TCP); error text when it cannot be had.
ravix::Expected<int> bindSocket(const SyslogListen& listen, int udpBufferBytes) {
    bool udp = listen.transport == SyslogTransport::Udp;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = udp ? SOCK_DGRAM : SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* found = nullptr;
    // Just the first address found is used, so a host name with several addresses is listened to
    // on one of them.
    if (::getaddrinfo(listen.host.c_str(), std::to_string(listen.port).c_str(), &hints, &found) != 0 || !found) {
        return std::string("not an address here");
    }
    int fd = ::socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC, found->ai_protocol);
    int yes = 1;
    // Lets a restarted TCP listener bind its port while connections of the previous run are still
    // in TIME_WAIT.
    if (fd >= 0) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    bool bound = fd >= 0 && ::bind(fd, found->ai_addr, found->ai_addrlen) == 0 && (udp || ::listen(fd, 128) == 0);
    ::freeaddrinfo(found);
    if (!bound) {
        if (fd >= 0) ::close(fd);
        return std::string("in use, or not an address here");
    }
    if (udp) {
        // As large a buffer as allowed (beyond net.core.rmem_max only for root).
        int size = udpBufferBytes;
        if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0) {
            ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        }
    }
    return fd;
}

// The TLS context of a listener: the server's certificate, and the client CAs when asked.
ravix::Expected<TlsContext> listenerTls(const SyslogTlsFiles& files) {
    if (files.certFile.empty() || files.keyFile.empty()) {
        return std::string("a TLS listener needs a certificate: give --tls-cert and --tls-key, or --tls-self-signed");
    }
    auto context = serverTlsContext(files.certFile, files.keyFile);
    if (!context) return context.error();
    if (!files.clientCaFile.empty()) {
        STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(files.clientCaFile.c_str());
        if (!names || SSL_CTX_load_verify_locations(context->get(), files.clientCaFile.c_str(), nullptr) != 1) {
            // OpenSSL keeps errors queued per thread until they are taken; one left here could be
            // reported as the cause of a later, unrelated failure.
            ERR_clear_error();
            return "cannot read the client CA certificates of --syslog-client-ca " + files.clientCaFile;
        }
        // The context takes ownership of the names. They are what the server sends to clients as
        // acceptable issuers; the check itself uses the locations loaded above.
        SSL_CTX_set_client_CA_list(context->get(), names);
        // SSL_VERIFY_PEER alone would still let in a client that sends no certificate; the second
        // flag makes the handshake fail for it.
        SSL_CTX_set_verify(context->get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    }
    return context;
}

}  // namespace

std::string_view transportName(SyslogTransport transport) {
    switch (transport) {
        case SyslogTransport::Udp: return "udp";
        case SyslogTransport::Tcp: return "tcp";
        case SyslogTransport::Tls: return "tls";
    }
    return "";
}

// What the reader, the connection threads and the batcher's report share through a plain pointer,
// so it must stay at one address and outlive them all. The settings, port, descriptors and TLS
// context are filled in before start() and just read by the threads afterwards.
struct SyslogListener::State {
    SyslogListen listen;
    SyslogLimits limits;
    std::string unitCode;
    int fd = -1;
    int port = 0;
    int stopPipe[2] = {-1, -1};
    TlsContext tls{nullptr, SSL_CTX_free};
    LocalZone zone = systemLocalZone();
    std::unique_ptr<RecordBatcher> batcher;
    std::thread reader;  // the UDP reader, or the TCP and TLS acceptor

    std::mutex mutex;
    std::condition_variable connectionEnded;
    // Guarded by the mutex. It stands in for joining the detached connection threads: zero means
    // that none of them uses this State any more.
    std::size_t connections = 0;

    // "tcp://127.0.0.1:5514", with the port bound.
    std::string address() const {
        bool ipv6 = listen.host.find(':') != std::string::npos;
        return std::string(transportName(listen.transport)) + "://" + (ipv6 ? "[" + listen.host + "]" : listen.host) +
               ":" + std::to_string(port);
    }
    std::string description() const { return address() + " -> " + unitCode; }
    void say(const std::string& text) const { std::cerr << "ravix-local: syslog " + description() + ": " + text + "\n"; }

    // Waits until the socket has bytes, the stop comes, or `timeoutMs` passes; 1, 0 (stop) or -1 (timeout).
    int waitReadable(int socket, int timeoutMs) const {
        pollfd watched[2] = {{socket, POLLIN, 0}, {stopPipe[0], POLLIN, 0}};
        int ready = ::poll(watched, 2, timeoutMs);
        // The stop is looked at first, so that a socket with a steady flow of bytes cannot hide
        // it.
        if (ready > 0 && watched[1].revents) return 0;
        if (ready > 0) return 1;
        // A failed poll, such as one interrupted by a signal, reports the socket as readable and
        // leaves it to the read to find out.
        return ready == 0 ? -1 : 1;
    }

    // The record of each frame, added to `lines`.
    void addRecord(std::string_view frame, std::int64_t arrivalMs, std::string& lines, std::size_t& count) const {
        // Text and count grow together, since the batcher is given both and takes the count as the
        // number of lines.
        lines += syslogRecordLine(parseSyslogMessage(frame, Arrival{arrivalMs, zone}), arrivalMs);
        lines += '\n';
        ++count;
    }

    void readDatagrams();
    void acceptConnections();
    void serveConnection(int socket, const std::string& peer);
};

void SyslogListener::State::readDatagrams() {
    // One allocation cut into equal slots, one per datagram, reused for each read; the records are
    // built from the slots before the next read overwrites them.
    std::vector<char> buffers(datagramsPerRead * (limits.maxMessageBytes + 1));
    std::vector<iovec> slices(datagramsPerRead);
    std::vector<mmsghdr> headers(datagramsPerRead);
    std::string lines;
    std::optional<std::chrono::steady_clock::time_point> drainUntil;
    for (;;) {
        // Stopping: the datagrams the socket holds are still read, for at most the drain time.
        if (!drainUntil && waitReadable(fd, dropsLookEveryMs) == 0) {
            drainUntil = std::chrono::steady_clock::now() + stopDrainTime;
        }
        // The deadline matters when senders keep sending: the socket might otherwise never run
        // empty and the stop would not end.
        if (drainUntil && std::chrono::steady_clock::now() > *drainUntil) return;
        // Assigned rather than added, because the kernel's figure is already the total since the
        // socket was opened.
        batcher->kernelDropped = droppedDatagrams(fd);
        for (unsigned i = 0; i < datagramsPerRead; ++i) {
            // One byte more than the limit tells a datagram past it.
            slices[i] = {&buffers[i * (limits.maxMessageBytes + 1)], limits.maxMessageBytes + 1};
            headers[i] = {};
            headers[i].msg_hdr.msg_iov = &slices[i];
            headers[i].msg_hdr.msg_iovlen = 1;
        }
        // Does not wait for all the slots to fill: it returns the datagrams at hand, or fails at
        // once when there are none, which ends a drain.
        int received = ::recvmmsg(fd, headers.data(), datagramsPerRead, MSG_DONTWAIT, nullptr);
        if (received <= 0) {
            if (drainUntil) return;
            continue;
        }
        std::int64_t arrivalMs = nowMs();
        std::size_t count = 0;
        lines.clear();
        for (int i = 0; i < received; ++i) {
            auto& header = headers[static_cast<std::size_t>(i)];
            // With a limit of 8192 bytes a slot holds 8193: a datagram of 8192 is kept, while one
            // of 9000 is cut to 8193 and refused. The others of the same read still go through.
            if (header.msg_len > limits.maxMessageBytes || (header.msg_hdr.msg_flags & MSG_TRUNC)) {
                ++batcher->refusedFrames;
                continue;
            }
            addRecord({static_cast<const char*>(slices[static_cast<std::size_t>(i)].iov_base), header.msg_len},
                      arrivalMs, lines, count);
        }
        if (count > 0 && !batcher->add(lines, count)) return;
    }
}

void SyslogListener::State::acceptConnections() {
    for (;;) {
        // Without a timeout, so an idle acceptor sleeps until a client or the stop arrives. The
        // stop is seen before a client that is waiting at the same moment.
        if (waitReadable(fd, -1) == 0) return;
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        int socket = ::accept4(fd, reinterpret_cast<sockaddr*>(&address), &length, SOCK_CLOEXEC);
        if (socket < 0) {
            // Out of descriptors, or the client gave up: try again shortly rather than spin.
            if (errno == EMFILE || errno == ENFILE) ::usleep(100000);
            continue;
        }
        std::string peer = peerText(address);
        std::unique_lock lock(mutex);
        if (connections >= limits.maxConnections) {
            // Released before the close and the message, so that connections which are ending need
            // not wait for them to update the count.
            lock.unlock();
            ::close(socket);
            ++batcher->refusedConnections;
            say("connection from " + peer + " refused: " + std::to_string(limits.maxConnections) +
                " connections are open (--syslog-max-connections)");
            continue;
        }
        // Counted here and not in the new thread: otherwise a stop could see zero while a thread
        // is about to start, and State could go away under it.
        ++connections;
        std::thread([this, socket, peer] {
            serveConnection(socket, peer);
            ::close(socket);
            // Notifying with the mutex held keeps stop() from returning, and State from being
            // destroyed, until the condition variable is no longer in use here.
            std::lock_guard ended(mutex);
            --connections;
            connectionEnded.notify_all();
        }).detach();
    }
}

void SyslogListener::State::serveConnection(int socket, const std::string& peer) {
    // A read that waits longer than the idle limit fails, which bounds the TLS handshake too.
    timeval idle{static_cast<time_t>(limits.idleTimeout.count()), 0};
    ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &idle, sizeof idle);
    // Frees the TLS state on each way out. The descriptor is not closed with it, which is left to
    // the thread that called this method.
    std::unique_ptr<SSL, void (*)(SSL*)> ssl(nullptr, SSL_free);
    if (tls) {
        ssl.reset(SSL_new(tls.get()));
        // The handshake runs on the connection's own thread, so a slow client does not hold up
        // accepting others.
        if (!ssl || SSL_set_fd(ssl.get(), socket) != 1 || SSL_accept(ssl.get()) != 1) {
            unsigned long error = ERR_get_error();
            ERR_clear_error();
            say("TLS handshake with " + peer + " failed" + (error ? std::string(": ") + ERR_reason_error_string(error) : ""));
            return;
        }
    }
    FrameReader frames(limits.maxMessageBytes, messageLimitFlag);
    std::vector<char> buffer(64 * 1024);
    std::string lines;
    std::size_t count = 0;
    std::int64_t arrivalMs = 0;
    // Captures by reference, so the arrival time, the lines and the count must be set before
    // frames are fed in.
    auto onFrame = [&](std::string_view frame) { addRecord(frame, arrivalMs, lines, count); };
    auto idleMs = static_cast<int>(std::chrono::milliseconds(limits.idleTimeout).count());
    std::optional<std::chrono::steady_clock::time_point> drainUntil;
    for (;;) {
        if (drainUntil) {
            if (std::chrono::steady_clock::now() > *drainUntil) break;
        } else if (!ssl || SSL_pending(ssl.get()) == 0) {
            // The limit starts afresh with each wait, so it measures the silence since the last
            // bytes and not the age of the connection.
            int ready = waitReadable(socket, idleMs);
            if (ready == 0) {
                // Stopping: what the sender already sent, and counts as delivered, is still read
                // (without waiting for more), for at most the drain time.
                drainUntil = std::chrono::steady_clock::now() + stopDrainTime;
                ::fcntl(socket, F_SETFL, ::fcntl(socket, F_GETFL) | O_NONBLOCK);
                continue;
            }
            if (ready < 0) {
                ++batcher->idleClosed;
                say("connection from " + peer + " closed: nothing sent for " + std::to_string(limits.idleTimeout.count()) +
                    " seconds (--syslog-idle-timeout)");
                break;
            }
        }
        // A readable socket may hold just part of a TLS record. SSL_read then waits for the rest,
        // bounded by the receive timeout set above, or gives up at once when draining.
        long got = ssl ? SSL_read(ssl.get(), buffer.data(), static_cast<int>(buffer.size()))
                       : ::recv(socket, buffer.data(), buffer.size(), 0);
        if (got <= 0) break;  // the end, a failure, or (when draining) nothing more yet
        arrivalMs = nowMs();
        lines.clear();
        count = 0;
        auto fed = frames.feed({buffer.data(), static_cast<std::size_t>(got)}, onFrame);
        // Comes before the check of the feed result, so good frames ahead of a bad one are kept:
        // three good frames and then an oversized one in one read give three records, one refused
        // frame and a closed connection.
        if (count > 0 && !batcher->add(lines, count)) return;
        if (!fed) {
            ++batcher->refusedFrames;
            say("connection from " + peer + " closed: " + fed.error());
            return;
        }
    }
    // The lines of the last read were already handed on; without clearing them, the add() below
    // could store them a second time.
    lines.clear();
    count = 0;
    arrivalMs = nowMs();
    // Takes the callback as well, because the end of the stream may complete a last frame, whose
    // record is then added below.
    if (frames.finish(onFrame)) {
        ++batcher->cutFrames;
        say("connection from " + peer + " closed within a frame: its part was dropped and counted");
    }
    if (count > 0) batcher->add(lines, count);
    // A single call sends the closing notice without waiting for the peer's answer.
    if (ssl) SSL_shutdown(ssl.get());
}

SyslogListener::SyslogListener(std::unique_ptr<State> state) : state_(std::move(state)) {}

ravix::Expected<std::unique_ptr<SyslogListener>> SyslogListener::open(const SyslogListen& listen,
                                                                      const SyslogLimits& limits,
                                                                      const SyslogTlsFiles& tls, std::string unitCode,
                                                                      RecordSink sink) {
    // State does not close its descriptors by itself, so a failure after the bind has to close the
    // socket here. The batcher comes last, so no failure return has a running thread to end.
    auto state = std::make_unique<State>();
    state->listen = listen;
    state->limits = limits;
    state->unitCode = std::move(unitCode);
    std::string where = "--syslog-" + std::string(transportName(listen.transport)) + " " + listen.host + ":" +
                        std::to_string(listen.port);
    if (listen.transport == SyslogTransport::Tls) {
        auto context = listenerTls(tls);
        if (!context) return where + ": " + context.error();
        state->tls = *std::move(context);
    }
    auto bound = bindSocket(listen, limits.udpBufferBytes);
    if (!bound) return "cannot listen on " + where + " (" + bound.error() + ")";
    state->fd = *bound;
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    ::getsockname(state->fd, reinterpret_cast<sockaddr*>(&address), &length);
    // Read back from the socket, so that when port 0 was asked for, the one the kernel chose is
    // shown.
    addressText(address, state->port);
    if (::pipe2(state->stopPipe, O_CLOEXEC) != 0) {
        ::close(state->fd);
        return where + ": no pipe for stopping";
    }
    // Stays valid after the move into the listener below, since moving a unique_ptr does not move
    // the object it points to.
    State* raw = state.get();
    // The writer thread starts here, so the address and unit code that its report prints must
    // already be set.
    state->batcher = std::make_unique<RecordBatcher>(std::move(sink), BatchLimits{}, [raw](const IntakeCounts& c) {
        raw->say(std::to_string(c.received) + " received, " + std::to_string(c.stored) + " stored, " +
                 std::to_string(c.lost) + " lost, " + std::to_string(c.kernelDropped) +
                 " dropped by the kernel (socket buffer full), " + std::to_string(c.refusedFrames) +
                 " frames refused, " + std::to_string(c.cutFrames) + " frames cut by a close, " +
                 std::to_string(c.refusedConnections) + " connections refused, " + std::to_string(c.idleClosed) +
                 " idle connections closed");
    });
    return std::unique_ptr<SyslogListener>(new SyslogListener(std::move(state)));
}

SyslogListener::~SyslogListener() {
    // Must come before the closes: threads still polling these descriptors could otherwise meet a
    // number already reused for something else.
    stop();
    for (int end : state_->stopPipe) {
        if (end >= 0) ::close(end);
    }
    if (state_->fd >= 0) ::close(state_->fd);
}

// To be called once, after open(). The socket is bound by then, so what arrived in between waits
// in the kernel's queue and is read first.
void SyslogListener::start() {
    State* state = state_.get();
    state->reader = std::thread([state] {
        if (state->listen.transport == SyslogTransport::Udp) {
            state->readDatagrams();
        } else {
            state->acceptConnections();
        }
    });
}

void SyslogListener::stop() {
    State& state = *state_;
    // A repeated stop, such as the destructor's after an explicit one, just adds another byte and
    // finds the threads already ended.
    if (state.stopPipe[1] >= 0) {
        char wake = 1;
        [[maybe_unused]] auto written = ::write(state.stopPipe[1], &wake, 1);
    }
    // Joined first: with the acceptor gone, the number of connections can only fall, so zero is
    // final.
    if (state.reader.joinable()) state.reader.join();
    // Connections end at once, handing on what they read; one still waiting for room after a few
    // seconds (its records cannot be stored, such as on a full disk) is released by the batcher's stop.
    std::unique_lock lock(state.mutex);
    state.connectionEnded.wait_for(lock, std::chrono::seconds(5), [&] { return state.connections == 0; });
    // The batcher's stop may take a while, and ending connections need this mutex to count
    // themselves out.
    lock.unlock();
    state.batcher->stop();
    lock.lock();
    // Waits without a limit, because a detached thread that outlived this call would go on using a
    // destroyed State.
    state.connectionEnded.wait(lock, [&] { return state.connections == 0; });
}

std::string SyslogListener::description() const { return state_->description(); }
int SyslogListener::port() const { return state_->port; }
IntakeCounts SyslogListener::counts() const { return state_->batcher->counts(); }

Json SyslogListener::statusView() const {
    // Taken once, so that all the figures below come from the same reading.
    auto c = counts();
    return {{"listener", state_->address()},
            {"unitCode", state_->unitCode},
            {"received", c.received},
            {"stored", c.stored},
            {"lost", c.lost},
            {"kernelDropped", c.kernelDropped},
            {"refusedFrames", c.refusedFrames},
            {"cutFrames", c.cutFrames},
            {"refusedConnections", c.refusedConnections},
            {"idleClosed", c.idleClosed}};
}

}  // namespace local
