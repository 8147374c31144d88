#include "local/wire/http_front.h"

#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "local/wire/http_reply.h"
#include "local/wire/http_session.h"
#include "local/wire/refusals.h"

namespace local {

namespace {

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

// A body at least this large leaves work behind worth giving back to the system.
constexpr std::size_t largeBody = 1024 * 1024;

// The request's target as standard error shows it: without the query, where a download link keeps
// its signature.
std::string loggedPath(const RequestHead& head) {
    std::string_view target = head.target;
    return std::string(target.substr(0, target.find('?')));
}

// A value of an access-log line, quoted when it holds a blank, a quote or an equals sign, so that
// each line reads back as key=value pairs.
std::string logValue(std::string_view value) {
    if (!value.empty() && value.find_first_of(" \"=\\") == std::string_view::npos) return std::string(value);
    std::string quoted = "\"";
    for (char c : value) {
        if (c == '"' || c == '\\') quoted += '\\';
        quoted += c;
    }
    return quoted + "\"";
}

// The access log: one line per request on standard error (the journal's, under a service manager),
// as key=value pairs that `journalctl -o json` users filter on MESSAGE. It names no credential: the
// query, the headers and the body are left out.
void logRequest(std::string_view method, std::string_view path, std::string_view status, double milliseconds,
                std::string_view peer) {
    char took[32];
    std::snprintf(took, sizeof took, "%.3f", milliseconds);
    std::string line = "method=" + logValue(method) + " path=" + logValue(path) + " status=" + std::string(status) +
                       " duration_ms=" + took + " peer=" + logValue(peer) + "\n";
    std::fputs(line.c_str(), stderr);
}

// The interruption of the request a worker is serving; the handler hands it to the service.
// Stops a request's long reads when its time budget is spent, its client has gone or the server stops.
// The budget runs from the request's arrival: time spent waiting for a worker counts.
class RequestWatch : public Interruption {
public:
    RequestWatch(const Link& link, SteadyClock::time_point arrived, std::chrono::milliseconds budget,
                 const std::atomic<bool>& stopping, ServerMetrics* metrics)
        : link_(link), budget_(budget), deadline_(arrived + budget), stopping_(stopping), metrics_(metrics) {}

    // True once the budget is spent.
    bool spent() const { return SteadyClock::now() > deadline_; }

    ravix::Expected<void, Failure> check() override {
        if (stopping_) return busy("ServerStopping", "the server is stopping; ask again once it is back");
        auto now = SteadyClock::now();
        if (now > deadline_) {
            // A search asks again after its time is out only on its way to stopping: counted once.
            if (metrics_ && !timedOut_) metrics_->searchTimedOut();
            timedOut_ = true;
            return busy(std::string(kindOf(Refusal::SearchTimeout).code),
                        "the search took longer than its budget of " + std::to_string(budget_.count()) +
                            " ms (counted from its arrival) and was stopped; narrow its time range or its query");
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
    ServerMetrics* metrics_;
    bool timedOut_ = false;
};

}  // namespace

Arrived::Arrived(HttpFront& front, std::unique_ptr<Link> link, RequestHead head, BodyBuffer body, BudgetShare share,
                 std::string peer)
    : front(front), link(std::move(link)), head(std::move(head)), body(std::move(body)), share(std::move(share)),
      peer(std::move(peer)) {}

void Arrived::run() { front.serve(*this); }

HttpFront::HttpFront(HttpSettings settings, RequestHandler& handler, EventLoop& loop)
    : settings_(std::move(settings)), handler_(handler), loop_(loop),
      budget_(std::max(settings_.maxBytesInFlight, settings_.limits.maxBodyBytes)) {}

HttpFront::~HttpFront() { stopWorkers(); }

std::unique_ptr<Session> HttpFront::open() { return std::make_unique<HttpSession>(*this); }

void HttpFront::startWorkers() {
    general_ = std::make_unique<WorkerPool>(settings_.workers, settings_.maxQueued);
    // Searches are served caller by caller, and one caller may fill at most a quarter of their queue.
    searches_ = std::make_unique<WorkerPool>(settings_.searchWorkers, settings_.maxQueued,
                                             std::max<std::size_t>(1, settings_.maxQueued / 4));
}

void HttpFront::stopWorkers() {
    // The searches' pool was started last and goes first.
    searches_.reset();
    general_.reset();
}

// The handler's reply to a refusal of the transport's own.
WireReply HttpFront::refusalReply(const WireRefusal& refusal, const WireRequest* request) {
    return handler_.refusal(refusal.status, refusal.code, refusal.message, request);
}

void HttpFront::refuse(ClientLink& connection, const WireRefusal& refusal) {
    Outgoing out = outgoingOf(refusalReply(refusal, nullptr), false);
    // The socket does not block here; a reply this small fits its buffer.
    connection.link->sendBestEffort(out.head + out.body);
    if (settings_.metrics) settings_.metrics->refused(refusal.status, refusal.code);
    if (settings_.accessLog) {
        std::string line = "status=" + std::to_string(refusal.status) + " code=" + refusal.code +
                           " peer=" + logValue(connection.peer) + "\n";
        std::fputs(line.c_str(), stderr);
    }
    loop_.drain(connection);
}

void HttpFront::dispatch(ClientLink& connection, RequestHead head, BodyBuffer body, BudgetShare share) {
    auto arrived = std::make_unique<Arrived>(*this, loop_.lend(connection), std::move(head), std::move(body),
                                             std::move(share), connection.peer);
    arrived->arrivedAt = SteadyClock::now();
    std::string_view target = arrived->head.target;
    arrived->path = decodedPath(target.substr(0, target.find_first_of("?#")));
    arrived->search = handler_.runsLong(arrived->head.method, arrived->path);
    if (arrived->search) arrived->shareName = shareOf(*arrived);
    WorkerPool& pool = arrived->search ? *searches_ : *general_;
    Arrived& waiting = *arrived;
    std::unique_ptr<Job> job = std::move(arrived);
    if (pool.submit(job)) return loop_.close(connection);
    loop_.unlend(connection, std::move(waiting.link));
    refuse(connection, workersBusy());
}

// The caller whose turn a search takes: the one its headers name, else its client's address. Each
// kind is named apart, so that a name of one can never be taken for the other.
std::string HttpFront::shareOf(const Arrived& arrived) const {
    std::string caller = handler_.shareOf(arrived.head.headers);
    return caller.empty() ? "address " + arrived.peer : "caller " + caller;
}

Outgoing HttpFront::answer(Arrived& arrived) {
    const RequestHead& head = arrived.head;
    bool headOnly = head.method == "HEAD";
    std::string_view target = head.target;
    target = target.substr(0, target.find('#'));
    RequestWatch watch(*arrived.link, arrived.arrivedAt, settings_.searchTimeLimit, loop_.stopping(),
                       settings_.metrics);
    WireRequest request{head.method, arrived.path, target, head.headers, arrived.body.view(), settings_.origin,
                        &watch, arrived.peer};
    if (!isKnownMethod(head.method)) return outgoingOf(refusalReply(unknownMethod(), &request), false);
    // A search that spent its budget waiting for a worker could only be stopped at once: it is not begun.
    if (arrived.search && watch.spent()) {
        if (settings_.metrics) settings_.metrics->searchTimedOut();
        return outgoingOf(refusalReply(searchWaitedTooLong(settings_.searchTimeLimit), &request), headOnly);
    }
    try {
        return outgoingOf(handler_.answer(request), headOnly);
    } catch (const std::exception& fault) {
        // The last resort for a handler that lets a fault escape: what it was is for the operator.
        std::string line = "internal error in " + head.method + " " + loggedPath(head) + ": " + fault.what() + "\n";
        std::fputs(line.c_str(), stderr);
        return outgoingOf(refusalReply(internalError(), &request), headOnly);
    }
}

void HttpFront::serve(Arrived& arrived) {
    Outgoing reply = answer(arrived);
    auto took = SteadyClock::now() - arrived.arrivedAt;
    std::string_view status = std::string_view(reply.head).substr(9, 3);
    if (settings_.metrics) settings_.metrics->answered(arrived.path, std::atoi(std::string(status).c_str()), took);
    if (settings_.accessLog) {
        logRequest(arrived.head.method, loggedPath(arrived.head), status,
                   std::chrono::duration<double, std::milli>(took).count(), arrived.peer);
    }
    // The body is no longer needed: its memory and its share of the budget go back before the reply is written.
    bool large = arrived.body.size() >= largeBody;
    arrived.body.release();
    arrived.share.release();
    loop_.handBack(std::move(arrived.link), std::move(reply), std::move(arrived.peer));
    // The work on a large body leaves large free pieces in the allocator, which keeps them from the
    // system; given back once the reply is on its way, rounds of large bodies do not add up.
    if (large) ::malloc_trim(0);
}

}  // namespace local
