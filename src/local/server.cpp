/*
 * Serves HTTP or HTTPS with one polling thread that accepts connections and gathers requests
 * without blocking, and two worker pools that answer them. Bytes collect in a Pending until head
 * and body are whole; the connection then moves into an Arrived, goes to a pool's queue, and is
 * replayed from memory through cpp-httplib to the Service. Requests that break a limit or come too
 * slowly are refused by the polling thread itself and do not reach a worker. A connection carries
 * one request and is closed after its reply. Call bind first, then run, which blocks until stop is
 * called from elsewhere; the stopping flag and the time beside it are what the threads share to
 * wind down.
 */
#include "local/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include "local/http_head.h"

namespace local {

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr const char* jsonType = "application/json; charset=utf-8";
// Requests with exactly this path, query aside, go to the search pool; everything else goes to the
// general one.
constexpr std::string_view searchPath = "/v1/content/getLogs";
// A refused client gets this long to stop sending before its connection is closed.
constexpr std::chrono::milliseconds drainTime{1000};
// A reply whose client takes nothing for this long is abandoned.
constexpr std::chrono::seconds sendStall{30};
// Once the server stops, replies still being written get this long.
constexpr std::chrono::seconds stopGrace{2};

// The reply for a status that cpp-httplib chose itself, before any operation ran.
Reply transportRefusal(int status) {
    // The status is kept as cpp-httplib set it; only the code and message are added, so that these
    // replies have the same envelope as the service's own.
    switch (status) {
        case 413: return failure(413, "PayloadTooLarge", "the request body is larger than this server accepts");
        case 414: return failure(414, "UriTooLong", "the request target is too long");
        case 404: return notFound("NotFound", "no operation has this path");
        case 405: return failure(405, "MethodNotAllowed", "this method is not served");
        case 400: return failure(400, "BadRequest", "the request is not well-formed HTTP or uses an unknown method");
        default: return failure(status, "Refused", "the request was refused");
    }
}

// Echoes the id the client sent, so that it can match reply and request; without one, a new id is
// made so that the reply still carries one.
std::string replyRequestId(const httplib::Request& request) {
    std::string id = request.get_header_value("Varno-Qel-Request-Id");
    return id.empty() ? newCode("local") : id;
}

void writeReply(httplib::Response& response, const Reply& reply, const std::string& requestId) {
    response.status = reply.status;
    // HTTP wants a 405 to name the methods that would work, so the list in the reply's data is
    // repeated as the Allow header.
    if (reply.status == 405 && reply.data.is_object() && reply.data.contains("allow")) {
        response.set_header("Allow", reply.data["allow"].get<std::string>());
    }
    response.set_content(renderEnvelope(reply, requestId), jsonType);
}

// Streams a task file in pieces; the open file stays readable even if the task is deleted meanwhile.
void writeFile(httplib::Response& response, DownloadFile file) {
    response.status = 200;
    response.set_header("Content-Disposition", "attachment; filename=\"" + file.fileName + "\"");
    // cpp-httplib calls the provider after this function has returned, so the lambda holds its own
    // share of the open file.
    auto shared = file.file;
    response.set_content_provider(
        static_cast<std::size_t>(file.size), file.contentType,
        [shared](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
            // One call sends at most 64 KiB and cpp-httplib asks again from the next offset: a
            // file of 150,000 bytes goes out as 65,536, 65,536 and 18,928 when each read is full.
            // A failed seek or an empty read returns false, which breaks off the reply, since the
            // promised length can no longer be met.
            char buffer[64 * 1024];
            std::size_t wanted = std::min(length, sizeof buffer);
            std::size_t read = 0;
            if (::fseeko(shared.get(), static_cast<off_t>(offset), SEEK_SET) == 0) {
                read = std::fread(buffer, 1, wanted, shared.get());
            }
            return read > 0 && sink.write(buffer, read);
        });
}

// The interruption of the request a worker is serving; the handler hands it to the service.
thread_local Interruption* activeInterruption = nullptr;

// Stops a request's long reads when its time budget is spent, its client has gone or the server stops.
class RequestWatch : public Interruption {
public:
    // The budget starts when a worker takes the request up, so time spent in the queue does not
    // count. `stopping` is held by reference and must outlive the watch.
    RequestWatch(int fd, std::chrono::milliseconds budget, const std::atomic<bool>& stopping)
        : fd_(fd), budget_(budget), deadline_(SteadyClock::now() + budget), stopping_(stopping) {}

    // Called over and over during long work, so the cheap tests come first: the flag, then the
    // clock, and the system call on the socket last. The first failure found becomes the reply.
    Expected<void, Reply> check() override {
        if (stopping_) return failure(503, "ServerStopping", "the server is stopping; ask again once it is back");
        auto now = SteadyClock::now();
        if (now > deadline_) {
            return failure(503, "SearchTimeout",
                           "the search ran longer than its budget of " + std::to_string(budget_.count()) +
                               " ms and was stopped; narrow its time range or its query");
        }
        // The socket is looked at no more than once in 20 ms, however often check is called.
        // nextLook_ starts at the clock's epoch, so the first call looks at once.
        if (now >= nextLook_) {
            nextLook_ = now + std::chrono::milliseconds(20);
            // A zero timeout makes poll return immediately. POLLRDHUP is reported as soon as the
            // client closes its sending side, without reading from the socket.
            pollfd peer{fd_, POLLRDHUP, 0};
            if (::poll(&peer, 1, 0) > 0 && (peer.revents & (POLLRDHUP | POLLHUP | POLLERR))) {
                return failure(499, "ClientGone", "the client closed its connection");
            }
        }
        return {};
    }

private:
    int fd_;
    std::chrono::milliseconds budget_;
    SteadyClock::time_point deadline_;
    SteadyClock::time_point nextLook_{};
    const std::atomic<bool>& stopping_;
};

// One connection's socket and, with HTTPS, its TLS session.
struct Link {
    int fd = -1;
    SSL* ssl = nullptr;

    // SSL_set_fd leaves the descriptor with the caller, so SSL_free does not close it and both
    // must be released, the session first. A copied Link would release them twice; it is passed on
    // by unique_ptr.
    ~Link() {
        if (ssl) SSL_free(ssl);
        if (fd >= 0) ::close(fd);
    }
    // Reads what is there without waiting: bytes read, 0 at the end, -1 on error, -2 when nothing is ready.
    ssize_t receive(char* buffer, std::size_t size) {
        if (ssl) {
            int n = SSL_read(ssl, buffer, static_cast<int>(size));
            if (n > 0) return n;
            int error = SSL_get_error(ssl, n);
            // TLS may have to write before it can read on, so both "want" answers mean "try later"
            // and not failure.
            if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) return -2;
            // ZERO_RETURN is the peer's orderly TLS close; anything else left here is a broken
            // connection.
            return error == SSL_ERROR_ZERO_RETURN ? 0 : -1;
        }
        ssize_t n = ::recv(fd, buffer, size, 0);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return -2;
        return n;
    }
    // Writes all of it: bytes written, or -1 when the connection fails. Without `giveUp` it does not
    // wait for a full socket (the reading thread never waits); with it, it waits while the client
    // takes bytes, until `giveUp` says so or the client takes nothing for a while.
    ssize_t send(const char* data, std::size_t size, const std::function<bool()>* giveUp = nullptr) {
        std::size_t sent = 0;
        auto lastProgress = SteadyClock::now();
        while (sent < size) {
            // After a refused write `sent` has not moved, so the next round repeats SSL_write with
            // the same bytes and length, as OpenSSL requires of a retry. MSG_NOSIGNAL turns a
            // plain send to a closed peer into an error return; by default SIGPIPE would end the
            // process.
            ssize_t n = ssl ? SSL_write(ssl, data + sent, static_cast<int>(size - sent))
                            : ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
            if (n > 0) {
                sent += static_cast<std::size_t>(n);
                // The stall time runs from the last byte taken, not from the start, so a slow
                // client may take far longer than 30 seconds in all as long as it keeps taking
                // some.
                lastProgress = SteadyClock::now();
                continue;
            }
            short wanted = POLLOUT;
            if (ssl) {
                int error = SSL_get_error(ssl, static_cast<int>(n));
                // TLS can need bytes from the client before it can write; waiting for POLLOUT
                // would then return at once again and again.
                if (error == SSL_ERROR_WANT_READ) wanted = POLLIN;
                else if (error != SSL_ERROR_WANT_WRITE) return -1;
            } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                return -1;
            }
            if (!giveUp || (*giveUp)() || SteadyClock::now() - lastProgress > sendStall) return -1;
            // The wait is cut into pieces of 100 ms so that giveUp and the stall time are looked
            // at even when the socket stays full.
            pollfd ready{fd, wanted, 0};
            ::poll(&ready, 1, 100);
        }
        return static_cast<ssize_t>(size);
    }
    void finish() {
        // Sends the TLS closing notice without waiting for the client's. It must come before the
        // socket's sending side is shut, or it could not go out.
        if (ssl) SSL_shutdown(ssl);
        ::shutdown(fd, SHUT_WR);
    }
};

// Returns the address as text and puts the port, in host byte order, in `port`. A family other
// than IPv6 is read as IPv4.
std::string addressText(const sockaddr_storage& address, int& port) {
    char text[INET6_ADDRSTRLEN] = "";
    if (address.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
        ::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
        port = ntohs(v6.sin6_port);
    } else {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
        ::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
        port = ntohs(v4.sin_port);
    }
    return text;
}

// A whole request, read and checked, as cpp-httplib reads it: framing headers replaced by the
// decoded body's Content-Length; the reply goes out on the connection.
class WireStream : public httplib::Stream {
public:
    // Owns the request's text but only refers to the link, so the Arrived that holds the link must
    // outlive the stream.
    WireStream(std::string request, Link& link, std::function<bool()> giveUp)
        : request_(std::move(request)), link_(link), giveUp_(std::move(giveUp)) {}

    bool is_readable() const override { return at_ < request_.size(); }
    bool is_writable() const override { return true; }
    ssize_t read(char* buffer, std::size_t size) override {
        // At the end of the text n is 0, which cpp-httplib takes as the end of the stream; a read
        // here cannot wait for the client.
        std::size_t n = std::min(size, request_.size() - at_);
        std::memcpy(buffer, request_.data() + at_, n);
        at_ += n;
        return static_cast<ssize_t>(n);
    }
    ssize_t write(const char* data, std::size_t size) override { return link_.send(data, size, &giveUp_); }
    void get_remote_ip_and_port(std::string& ip, int& port) const override { ip = side(::getpeername, port); }
    void get_local_ip_and_port(std::string& ip, int& port) const override { ip = side(::getsockname, port); }
    socket_t socket() const override { return link_.fd; }

private:
    // getpeername and getsockname take the same arguments, so one body serves both. On failure the
    // address is empty and the port 0.
    template <class Lookup>
    std::string side(Lookup lookup, int& port) const {
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        port = 0;
        if (lookup(link_.fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return "";
        return addressText(address, port);
    }

    std::string request_;
    std::size_t at_ = 0;
    Link& link_;
    std::function<bool()> giveUp_;
};

// cpp-httplib's routing and reply writing, fed one whole request at a time.
class HttpRouter : public httplib::Server {
public:
    // cpp-httplib stops streaming replies once it believes it has no listening socket.
    void listensOn(int fd) { svr_sock_ = fd; }
    // The `true` asks cpp-httplib to close after this request, so the reply tells the client not
    // to reuse the connection.
    void serve(httplib::Stream& stream) {
        bool closed = false;
        process_request(stream, true, closed, [](httplib::Request&) {});
    }
};

// A request that has fully arrived and waits for a worker.
struct Arrived {
    std::unique_ptr<Link> link;
    RequestHead head;
    std::string body;
};

// Puts the request back into HTTP text with a body of known length: a body "hello" that came in
// chunks gets "Content-Length: 5", and a request without a body gets 0. The head's headers must no
// longer hold framing headers of their own, or the text would state its length twice.
std::string requestText(const Arrived& arrived) {
    std::string text = arrived.head.method + " " + arrived.head.target + " HTTP/1.1\r\n";
    for (const auto& [name, value] : arrived.head.headers) text += name + ": " + value + "\r\n";
    text += "Content-Length: " + std::to_string(arrived.body.size()) + "\r\n\r\n";
    return text + arrived.body;
}

// Threads that serve whole requests from a bounded queue.
class WorkerPool {
public:
    using Job = std::function<void(Arrived&)>;

    // maxQueued counts waiting requests, not those being served: with 4 threads and 10 places the
    // pool holds up to 14. The job must not throw, since an exception that leaves a thread ends
    // the process.
    WorkerPool(std::size_t threads, std::size_t maxQueued, Job job) : maxQueued_(maxQueued), job_(std::move(job)) {
        for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
    }
    ~WorkerPool() { finish(); }

    // Queues a request; false when the queue is full.
    bool submit(Arrived& arrived) {
        {
            std::lock_guard lock(mutex_);
            // Nothing has been moved when this returns false, so the caller still owns the request
            // and can answer it.
            if (queue_.size() >= maxQueued_) return false;
            queue_.push_back(std::move(arrived));
        }
        wake_.notify_one();
        return true;
    }
    // Serves what is queued, then stops the threads.
    void finish() {
        {
            std::lock_guard lock(mutex_);
            // Set under the mutex, so that a worker cannot test the condition, miss the change and
            // then sleep through the notification.
            done_ = true;
        }
        wake_.notify_all();
        for (auto& thread : threads_) {
            // The joinable test lets the destructor call finish again after an explicit call.
            if (thread.joinable()) thread.join();
        }
    }

private:
    void work() {
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [&] { return done_ || !queue_.empty(); });
            // The wait ends with an empty queue only when done_ is set. Testing the queue and not
            // the flag makes the workers empty it before they leave.
            if (queue_.empty()) return;
            Arrived arrived = std::move(queue_.front());
            queue_.pop_front();
            // The mutex is free while the job runs; otherwise one request at a time would be
            // served and submit would block the polling thread.
            lock.unlock();
            job_(arrived);
            lock.lock();
        }
    }

    std::size_t maxQueued_;
    Job job_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Arrived> queue_;
    bool done_ = false;
    std::vector<std::thread> threads_;
};

// A connection whose request is still arriving.
struct Pending {
    // A connection begins in Handshake with TLS and in Head without, goes on to Body, and enters
    // Drain after a refusal on a plain socket.
    enum class Phase { Handshake, Head, Body, Drain };

    // Null once the request has been handed to a worker.
    std::unique_ptr<Link> link;
    Phase phase = Phase::Head;
    // `opened` stays fixed and decides which connection gives way when there are too many;
    // `deadline` moves on with the phase.
    SteadyClock::time_point opened, deadline;
    std::string head;
    std::optional<RequestHead> parsed;
    std::unique_ptr<BodyDecoder> decoder;
    bool wantsWrite = false;  // a TLS handshake waits to write
    // Marks the entry for removal at the end of the loop's round; until then the loop still holds
    // pointers to it.
    bool closed = false;
};

// Used for refusals written by hand in refuse; cpp-httplib writes the status lines of the workers'
// replies. A status not listed gets a neutral phrase, which clients do not depend on.
const char* reasonPhrase(int status) {
    switch (status) {
        case 400: return "Bad Request";
        case 408: return "Request Timeout";
        case 411: return "Length Required";
        case 413: return "Payload Too Large";
        case 414: return "URI Too Long";
        case 415: return "Unsupported Media Type";
        case 417: return "Expectation Failed";
        case 431: return "Request Header Fields Too Large";
        case 503: return "Service Unavailable";
        default: return "Error";
    }
}

}  // namespace

struct LocalServer::State {
    ListenOptions options;
    // Not owned: the service must outlive the server.
    Service& service;
    int listenFd = -1;
    // An eventfd that stop writes to, so that poll returns at once.
    int wakeFd = -1;
    int port = 0;
    SSL_CTX* tls = nullptr;
    std::string origin;
    RequestLimits limits;
    HttpRouter router;
    std::atomic<bool> stopping{false};
    std::atomic<SteadyClock::rep> stoppedAt{0};  // when stop() was called, as steady ticks
    // Touched only by the thread that is in run, so it needs no lock.
    std::list<Pending> pending;

    State(const ListenOptions& o, Service& s) : options(o), service(s) {}
    ~State() {
        if (listenFd >= 0) ::close(listenFd);
        if (wakeFd >= 0) ::close(wakeFd);
        if (tls) SSL_CTX_free(tls);
    }

    void installHandlers();
    void serveLoop(WorkerPool& general, WorkerPool& searches);
    void accept();
    void advance(Pending& connection, WorkerPool& general, WorkerPool& searches);
    void take(Pending& connection, std::string_view bytes, WorkerPool& general, WorkerPool& searches);
    void refuse(Pending& connection, const WireRefusal& refusal);
    void serve(Arrived& arrived);
};

// The handlers keep `this`, so the State must stay at one address; LocalServer holds it by pointer
// for its whole life.
void LocalServer::State::installHandlers() {
    auto dispatch = [this](const httplib::Request& request, httplib::Response& response) {
        std::string requestId = request.get_header_value("Varno-Qel-Request-Id");
        std::string date = request.get_header_value("Qel-Date");
        std::string authorization = request.get_header_value("Qel-Authorization");
        std::string region = request.get_header_value("Regionid");
        // Links use the server's own address, never the Host header a client chose.
        Incoming incoming{request.method, request.path, request.target, request.body, requestId,
                          date, authorization, region, origin, activeInterruption};
        // The service gets the id just as the client sent it, even empty, while the reply carries
        // a new one in that case.
        std::string replyId = requestId.empty() ? newCode("local") : requestId;
        // A download streams a file and has no envelope, so it branches off before the general
        // handling; only its failure is written as an envelope.
        if (Service::isDownloadLink(request.path)) {
            auto file = service.fetchDownload(incoming);
            if (file) return writeFile(response, std::move(*file));
            return writeReply(response, file.error(), replyId);
        }
        writeReply(response, service.handle(incoming), replyId);
    };
    // Every method reaches the service, which tells an unknown path (404) from a wrong method (405).
    const std::string anyPath = ".*";
    // cpp-httplib also sends HEAD requests to the Get handlers.
    router.Get(anyPath, dispatch);
    router.Post(anyPath, dispatch);
    router.Put(anyPath, dispatch);
    router.Patch(anyPath, dispatch);
    router.Delete(anyPath, dispatch);
    router.Options(anyPath, dispatch);

    router.set_error_handler(httplib::Server::HandlerWithResponse(
        [](const httplib::Request& request, httplib::Response& response) {
            // cpp-httplib calls this for error statuses, also those the service chose. A body
            // means the reply is already written and must stay; an empty one means cpp-httplib
            // refused the request itself.
            if (!response.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
            writeReply(response, transportRefusal(response.status), replyRequestId(request));
            return httplib::Server::HandlerResponse::Handled;
        }));
    router.set_exception_handler(
        [](const httplib::Request& request, httplib::Response& response, std::exception_ptr error) {
            std::string what = "unexpected failure";
            try {
                // Rethrowing is the way to reach the message inside an exception_ptr. What is not
                // a std::exception has no message to take, so the general text stays.
                if (error) std::rethrow_exception(error);
            } catch (const std::exception& e) {
                what = e.what();
            } catch (...) {
            }
            writeReply(response, failure(500, "InternalError", what), replyRequestId(request));
        });
    // The same limit as the one the polling thread's decoder is given, so cpp-httplib does not
    // turn away a body that was already accepted.
    router.set_payload_max_length(options.maxBodyBytes);
    if (options.accessLog) {
        router.set_logger([](const httplib::Request& request, const httplib::Response& response) {
            std::string line = request.method + " " + request.path + " " + std::to_string(response.status) + "\n";
            // The line is built whole and written with one call, so lines from several workers do
            // not mix.
            std::fputs(line.c_str(), stderr);
        });
    }
}

void LocalServer::State::serve(Arrived& arrived) {
    // A reply still being written when the server stops gets a short grace, then the connection goes.
    WireStream stream(requestText(arrived), *arrived.link, [this] {
        // The flag is tested first because stoppedAt means nothing before it is set. Both sides
        // are in the clock's ticks: with nanosecond ticks the grace is 2,000,000,000.
        return stopping && SteadyClock::now().time_since_epoch().count() - stoppedAt >
                               std::chrono::duration_cast<SteadyClock::duration>(stopGrace).count();
    });
    RequestWatch watch(arrived.link->fd, options.searchTimeLimit, stopping);
    activeInterruption = &watch;
    router.serve(stream);
    // The watch lives on this stack frame, so the pointer must not outlast the call.
    activeInterruption = nullptr;
    arrived.link->finish();
}

// Answers on the polling thread without a worker or the router. The connection must still have its
// link, and its phase or closed flag has changed on return, so callers stop handling the request.
void LocalServer::State::refuse(Pending& connection, const WireRefusal& refusal) {
    std::string body = renderEnvelope(failure(refusal.status, refusal.code, refusal.message), newCode("local"));
    std::string reply = "HTTP/1.1 " + std::to_string(refusal.status) + " " + reasonPhrase(refusal.status) +
                        "\r\nContent-Type: " + jsonType + "\r\nContent-Length: " + std::to_string(body.size()) +
                        "\r\nConnection: close\r\n\r\n" + body;
    // The socket does not block here; a reply this small fits its buffer.
    connection.link->send(reply.data(), reply.size());
    if (options.accessLog) {
        // The dashes stand where the method and path would be, since a refused request may not
        // have been parsed.
        std::string line = "- - " + std::to_string(refusal.status) + " " + refusal.code + "\n";
        std::fputs(line.c_str(), stderr);
    }
    if (connection.link->ssl) {
        connection.closed = true;
        return;
    }
    // Read what the client still sends for a moment, so that closing does not reset the reply away.
    ::shutdown(connection.link->fd, SHUT_WR);
    // While draining, take throws away what arrives. The connection goes when the client closes or
    // after drainTime, whichever comes first.
    connection.phase = Pending::Phase::Drain;
    connection.deadline = SteadyClock::now() + drainTime;
}

// Takes the next bytes of a connection, in pieces of any size, and moves the request through its
// phases. It ends in one of three ways: more bytes are needed, the request is refused, or it is
// queued and connection.link is null.
void LocalServer::State::take(Pending& connection, std::string_view bytes, WorkerPool& general,
                              WorkerPool& searches) {
    if (connection.phase == Pending::Phase::Drain) return;
    if (connection.phase == Pending::Phase::Head) {
        connection.head.append(bytes);
        // The whole head is searched each time, because its end may be split over two reads, such
        // as "\r\n" in one and "\r\n" in the next.
        auto end = connection.head.find("\r\n\r\n");
        std::size_t skip = 4;
        // A head may also end in two bare line feeds.
        auto bare = connection.head.find("\n\n");
        // The earlier end wins. In "GET / HTTP/1.1\n\nabc\r\n\r\n" the bare one is at 14 and the
        // other at 19: the head is the first 14 bytes and the body starts at 16. Taking the later
        // one would read "abc" as a header.
        if (bare != std::string::npos && (end == std::string::npos || bare < end)) {
            end = bare;
            skip = 2;
        }
        if (end == std::string::npos) {
            // Without an end in sight the head must not grow on, or a client could fill the memory
            // with one endless header.
            if (connection.head.size() > limits.maxHeadBytes) {
                refuse(connection, {431, "HeadersTooLarge",
                                    "the request line and headers are longer than " +
                                        std::to_string(limits.maxHeadBytes) + " bytes"});
            }
            return;
        }
        // A read brings up to 16 KiB, so a head that is too long can arrive together with its end
        // and pass by the test above.
        if (end > limits.maxHeadBytes) {
            return refuse(connection, {431, "HeadersTooLarge",
                                       "the request line and headers are longer than " +
                                           std::to_string(limits.maxHeadBytes) + " bytes"});
        }
        auto parsed = parseRequestHead(std::string_view(connection.head).substr(0, end), limits);
        if (!parsed) return refuse(connection, parsed.error());
        connection.parsed = *std::move(parsed);
        const auto& head = *connection.parsed;
        bool takesBody = head.method == "POST" || head.method == "PUT" || head.method == "PATCH";
        // Without a length or chunks there is no telling where the body ends on a connection that
        // stays open.
        if (takesBody && head.framing == Framing::None) {
            return refuse(connection, {411, "LengthRequired",
                                       "a " + head.method + " needs Content-Length or chunked Transfer-Encoding"});
        }
        // Such a client holds its body back until it is told to go on. Coming after the checks on
        // the head, this spares it from sending a body that would be refused.
        if (head.expectContinue && head.framing != Framing::None) {
            static constexpr std::string_view goOn = "HTTP/1.1 100 Continue\r\n\r\n";
            connection.link->send(goOn.data(), goOn.size());
        }
        connection.decoder = std::make_unique<BodyDecoder>(head, limits.maxBodyBytes);
        connection.phase = Pending::Phase::Body;
        // The body gets its own full time from here on; what the head left over or used up does
        // not matter.
        connection.deadline = SteadyClock::now() + options.bodyTimeout;
        // The bytes behind the head in the same read already belong to the body. They are copied
        // out before the head is cleared.
        std::string rest = connection.head.substr(end + skip);
        connection.head.clear();
        if (auto fed = connection.decoder->feed(rest); !fed) return refuse(connection, fed.error());
    } else if (auto fed = connection.decoder->feed(bytes); !fed) {
        return refuse(connection, fed.error());
    }
    if (!connection.decoder->done()) return;

    // Ownership of the socket passes to the request here, and closed makes the loop drop the empty
    // entry that stays behind.
    Arrived arrived{std::move(connection.link), std::move(*connection.parsed), std::move(connection.decoder->body())};
    connection.closed = true;
    std::string_view path = arrived.head.target;
    // Without a "?" find gives npos and the whole target stays. The path is a view into arrived,
    // so it is compared before submit moves that away.
    path = path.substr(0, path.find('?'));
    WorkerPool& pool = path == searchPath ? searches : general;
    if (!pool.submit(arrived)) {
        // The pool is full and left the request untouched, so the link comes back: refuse needs it
        // for the reply, and the open entry can then drain.
        connection.link = std::move(arrived.link);
        connection.closed = false;
        refuse(connection, {503, "ServerBusy", "too many requests are waiting; ask again in a moment"});
    }
}

// Called when poll reports something on the connection; carries the handshake on if there is one,
// then reads all that is ready.
void LocalServer::State::advance(Pending& connection, WorkerPool& general, WorkerPool& searches) {
    Link& link = *connection.link;
    if (connection.phase == Pending::Phase::Handshake) {
        int done = SSL_do_handshake(link.ssl);
        if (done == 1) {
            // The deadline set in accept stays, so handshake and head share one headTimeout.
            // Control goes on to reading, since the first request bytes may have come in with the
            // end of the handshake.
            connection.phase = Pending::Phase::Head;
            connection.wantsWrite = false;
        } else {
            int error = SSL_get_error(link.ssl, done);
            if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
                connection.closed = true;
                return;
            }
            // Decides whether the loop polls for writing or reading; the wrong choice would spin
            // or stall until the deadline.
            connection.wantsWrite = error == SSL_ERROR_WANT_WRITE;
            return;
        }
    }
    char buffer[16 * 1024];
    // Reads until nothing is left: a TLS session can hold decrypted bytes that poll on the socket
    // does not report.
    while (!connection.closed) {
        ssize_t n = link.receive(buffer, sizeof buffer);
        if (n == -2) return;
        if (n <= 0) {
            // The client closed or failed before its request was whole, or has finished while
            // being drained; there is nobody left to answer.
            connection.closed = true;
            return;
        }
        take(connection, std::string_view(buffer, static_cast<std::size_t>(n)), general, searches);
        // A worker owns the link now and may already have destroyed it, so the reference `link`
        // must not be used again.
        if (!connection.link) return;
    }
}

void LocalServer::State::accept() {
    // One report from poll may stand for several waiting clients, so it accepts until none is
    // left.
    for (;;) {
        int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) return;
        // Past the limit the connection that has been sending longest makes room.
        if (pending.size() >= options.maxConnections) {
            auto oldest = std::min_element(pending.begin(), pending.end(), [](const Pending& a, const Pending& b) {
                // The limit covers the connections in `pending`, not those already with a worker.
                // The oldest goes without a reply.
                return a.opened < b.opened;
            });
            if (oldest != pending.end()) pending.erase(oldest);
        }
        Pending connection;
        connection.link = std::make_unique<Link>();
        // From here the Link owns the descriptor, so leaving early when SSL_new fails also closes
        // it.
        connection.link->fd = fd;
        connection.opened = SteadyClock::now();
        connection.deadline = connection.opened + options.headTimeout;
        if (tls) {
            connection.link->ssl = SSL_new(tls);
            if (!connection.link->ssl) continue;
            SSL_set_fd(connection.link->ssl, fd);
            SSL_set_accept_state(connection.link->ssl);
            connection.phase = Pending::Phase::Handshake;
        }
        pending.push_back(std::move(connection));
    }
}

void LocalServer::State::serveLoop(WorkerPool& general, WorkerPool& searches) {
    std::vector<pollfd> polled;
    std::vector<Pending*> order;
    while (!stopping) {
        // Places 0 and 1 are the listening socket and the wake-up; connection i is at i + 2, which
        // the loop below relies on.
        polled.assign({{listenFd, POLLIN, 0}, {wakeFd, POLLIN, 0}});
        order.clear();
        auto now = SteadyClock::now();
        // Wakes at least once a second, or earlier when a connection's deadline comes first.
        auto next = now + std::chrono::seconds(1);
        for (auto& connection : pending) {
            polled.push_back({connection.link->fd, static_cast<short>(connection.wantsWrite ? POLLOUT : POLLIN), 0});
            order.push_back(&connection);
            next = std::min(next, connection.deadline);
        }
        auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count();
        // The cast cuts off part of a millisecond, so one is added: 12.7 ms left gives 12 and
        // waits 13, and 0.4 ms waits 1 where 0 would spin. A deadline already past counts as 0.
        int ready = ::poll(polled.data(), polled.size(), static_cast<int>(std::max<long long>(wait, 0) + 1));
        if (ready < 0 && errno != EINTR) return;
        for (std::size_t i = 0; i < order.size(); ++i) {
            // Hang-ups and errors count too; reading is how advance learns of them.
            if (polled[i + 2].revents) advance(*order[i], general, searches);
        }
        now = SteadyClock::now();
        for (auto& connection : pending) {
            // Finished entries are skipped, also because refuse would need the link that a
            // handed-over connection no longer has.
            if (connection.closed || !connection.link || now < connection.deadline) continue;
            // A connection that never sent a byte just goes; one cut short mid-request hears why.
            bool started = connection.phase == Pending::Phase::Body || !connection.head.empty();
            if (connection.phase == Pending::Phase::Drain || !started) {
                connection.closed = true;
            } else {
                refuse(connection, {408, "RequestTimeout",
                                    "the request did not arrive in time (head within " +
                                        std::to_string(options.headTimeout.count()) + " ms, body within " +
                                        std::to_string(options.bodyTimeout.count()) + " ms)"});
            }
        }
        // Removal waits until both loops are over, because `order` points into the list.
        pending.remove_if([](const Pending& connection) { return connection.closed || !connection.link; });
        // New connections come last: accept may erase an entry, and by now no pointer is used
        // again. Entries just removed have also made room under the limit.
        if (polled[0].revents & POLLIN) accept();
    }
}

// On each early return the State's destructor frees the TLS context and whatever else it owns by
// then.
Expected<std::unique_ptr<LocalServer>> LocalServer::bind(const ListenOptions& options, Service& service) {
    auto state = std::make_unique<State>(options, service);
    // Either option asks for HTTPS, so that naming only one of them is an error and not a silent
    // fall back to plain HTTP.
    bool tls = !options.tlsCert.empty() || !options.tlsKey.empty();
    if (tls) {
        if (options.tlsCert.empty() || options.tlsKey.empty()) {
            return std::string("HTTPS needs both --tls-cert and --tls-key");
        }
        state->tls = SSL_CTX_new(TLS_server_method());
        if (!state->tls || SSL_CTX_set_min_proto_version(state->tls, TLS1_2_VERSION) != 1 ||
            SSL_CTX_use_certificate_chain_file(state->tls, options.tlsCert.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(state->tls, options.tlsKey.c_str(), SSL_FILETYPE_PEM) != 1 ||
            SSL_CTX_check_private_key(state->tls) != 1) {
            // OpenSSL keeps errors in a queue per thread, and old entries would mislead a later
            // SSL_get_error on this one.
            ERR_clear_error();
            return "cannot use the TLS certificate " + options.tlsCert + " with the key " + options.tlsKey;
        }
        SSL_CTX_set_mode(state->tls, SSL_MODE_AUTO_RETRY | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    }

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* found = nullptr;
    std::string where = options.host + ":" + std::to_string(options.port);
    // Only the first address found is used, even when the host has several.
    if (::getaddrinfo(options.host.c_str(), std::to_string(options.port).c_str(), &hints, &found) != 0 || !found) {
        return "cannot listen on " + where + " (not an address here)";
    }
    int fd = ::socket(found->ai_family, found->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, found->ai_protocol);
    int yes = 1;
    // Lets a restarted server take the port again while old connections still linger in TIME_WAIT.
    if (fd >= 0) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    bool bound = fd >= 0 && ::bind(fd, found->ai_addr, found->ai_addrlen) == 0 && ::listen(fd, 128) == 0;
    ::freeaddrinfo(found);
    if (!bound) {
        // The State does not own the descriptor until it is stored below, so it is closed by hand
        // here.
        if (fd >= 0) ::close(fd);
        return "cannot listen on " + where + " (in use, or not an address here)";
    }
    state->listenFd = fd;
    state->router.listensOn(fd);
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    // With port 0 the system picks a free one, so the real port is read back from the socket; the
    // returned text is not needed.
    addressText(address, state->port);
    state->wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    state->limits.maxBodyBytes = options.maxBodyBytes;
    state->installHandlers();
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

// Blocks until the loop ends and the workers are done. Nothing resets `stopping`, so a server that
// was stopped does not serve again.
bool LocalServer::run() {
    State& state = *state_;
    {
        WorkerPool general(state.options.workers, state.options.maxQueued, [&](Arrived& a) { state.serve(a); });
        // Searches have their own threads and queue, so that many long ones cannot hold up other
        // requests.
        WorkerPool searches(state.options.searchWorkers, state.options.maxQueued,
                            [&](Arrived& a) { state.serve(a); });
        state.serveLoop(general, searches);
        // Stop taking requests; the ones already whole are answered (a search stops at once).
        ::close(state.listenFd);
        // Keeps the State's destructor from closing the same number again, which might belong to
        // another file by then.
        state.listenFd = -1;
        // Requests still arriving are dropped without a reply. The pools' destructors, at the end
        // of this block, then serve what is queued and join the threads while the State still
        // exists.
        state.pending.clear();
    }
    return true;
}

void LocalServer::stop() {
    // Stored before the flag: a worker that sees `stopping` must find the time of this stop, or
    // the grace would seem long over.
    state_->stoppedAt = SteadyClock::now().time_since_epoch().count();
    state_->stopping = true;
    std::uint64_t one = 1;
    // The eventfd's count is left standing, which does no harm since the loop ends at its next
    // look at the flag.
    if (::write(state_->wakeFd, &one, sizeof one) < 0) {
        // The loop also looks at the flag at least once a second.
    }
}

}  // namespace local
