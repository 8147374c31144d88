#pragma once
// HTTP over the event loop: each connection's session reads one request (see http_session.h), and
// this front, shared by all of them, refuses what the transport refuses itself, hands whole
// requests to the workers (searches to workers of their own) and, on a worker, runs the handler
// and hands the reply back to the loop to write.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "local/core/handler.h"
#include "local/core/server_metrics.h"
#include "local/wire/body_budget.h"
#include "local/wire/body_buffer.h"
#include "local/wire/event_loop.h"
#include "local/wire/http_head.h"
#include "local/wire/worker_pool.h"

namespace local {

// How the HTTP side reads requests and runs them.
struct HttpSettings {
    RequestLimits limits;
    std::chrono::milliseconds headTimeout{10000};      // a request's head must arrive within this
    std::chrono::milliseconds bodyTimeout{30000};      // and its body within this after the head
    std::chrono::milliseconds searchTimeLimit{10000};  // one search takes at most this long, waiting included
    std::size_t maxBytesInFlight = 256 * 1024 * 1024;  // request bodies held at once
    std::size_t workers = 8;                           // for every operation but searches
    std::size_t searchWorkers = 4;                     // for searches
    std::size_t maxQueued = 64;                        // whole requests waiting for a worker, per pool
                                                       // (searches: a quarter of them per caller)
    bool accessLog = true;                             // one line per request on standard error
    std::string origin;                                // the server's own address, for links
    ServerMetrics* metrics = nullptr;                  // where requests are counted; null: nowhere
};

class HttpFront;

// A request that has arrived whole and waits for a worker.
struct Arrived final : Job {
    // A request of `front` with the link it came on and the body's share of the budget.
    Arrived(HttpFront& front, std::unique_ptr<Link> link, RequestHead head, BodyBuffer body, BudgetShare share,
            std::string peer);
    // Answers the request and hands the reply back to the loop.
    void run() override;

    HttpFront& front;
    std::unique_ptr<Link> link;
    RequestHead head;
    BodyBuffer body;
    BudgetShare share;
    std::string peer;
    std::string path;  // the target's path, decoded once for both the pool and the operation
    SteadyClock::time_point arrivedAt;  // when its last byte arrived: a search's time runs from here
    bool search = false;                // it runs on the searches' workers
};

// The HTTP side of the server, shared by every connection.
class HttpFront final : public Protocol {
public:
    // Answers with `handler` the requests that arrive on `loop`; the workers start with startWorkers().
    HttpFront(HttpSettings settings, RequestHandler& handler, EventLoop& loop);
    // Stops the workers, if they still run.
    ~HttpFront() override;

    // The session that reads one connection's request.
    std::unique_ptr<Session> open() override;
    // Starts the workers.
    void startWorkers();
    // Answers what is queued, then stops the workers.
    void stopWorkers();

    // What requests may hold and how long they may take to arrive.
    const HttpSettings& settings() const { return settings_; }
    // The bytes of request bodies held at once.
    BodyBudget& budget() { return budget_; }
    // Sends the handler's form of a refusal, logs it and lets the connection drain.
    void refuse(ClientLink& connection, const WireRefusal& refusal);
    // Hands a whole request to a worker; refused when every worker is busy and the queue full.
    void dispatch(ClientLink& connection, RequestHead head, BodyBuffer body, BudgetShare share);
    // Answers one request on a worker and hands the reply back to the loop.
    void serve(Arrived& arrived);

private:
    Outgoing answer(Arrived& arrived);
    std::string shareOf(const Arrived& arrived) const;
    WireReply refusalReply(const WireRefusal& refusal, const WireRequest* request);

    HttpSettings settings_;
    RequestHandler& handler_;
    EventLoop& loop_;
    BodyBudget budget_;
    std::unique_ptr<WorkerPool> general_;
    std::unique_ptr<WorkerPool> searches_;
};

}  // namespace local
