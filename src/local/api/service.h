#pragma once
// The stand-in service without its transport: one arrived request in, one reply out.

#include <string_view>

#include "local/auth/auth.h"
#include "local/storage/db.h"
#include "local/storage/disk_room.h"
#include "local/downloads/downloads.h"
#include "local/auth/keys.h"
#include "local/api/api_collect.h"
#include "local/api/api_metrics.h"
#include "local/api/reply.h"
#include "local/api/routes.h"
#include "local/search/search.h"
#include "local/storage/store.h"

namespace local {

// One request as it arrived; empty texts for absent headers.
struct Incoming {
    std::string_view method;
    std::string_view path;    // decoded path, without the query
    std::string_view target;  // the request target as sent, query included
    std::string_view body;
    std::string_view requestId;
    std::string_view date;
    std::string_view authorization;
    std::string_view region;
    std::string_view origin;  // "http://HOST:PORT", the server's own address for links
    Interruption* interruption = nullptr;  // stops a long search early; null: it runs to its end
};

// What the service keeps within bounds.
struct ServiceLimits {
    std::int64_t requestsPerKey = defaultRequestsPerKey;  // signed requests one key may make in the window
    DiskRoom* room = nullptr;                             // null: additions are never refused for room
    IntakeStatusSource intake;                            // the syslog listeners, for /v1/local/listWork
    CollectLimits collect;                                // what one record of a collector may be
    const ServerMetrics* metrics = nullptr;               // the transport's counts, for /metrics
    bool metricsFromAnywhere = false;                     // /metrics served beyond loopback too
};

// Routes, authenticates, checks parameters and runs the operation of each request.
class Service {
public:
    Service(Database& db, const KeyRing& keys, Downloads& downloads,
            Authenticator::Now now = [] { return Authenticator::Clock::now(); }, ServiceLimits limits = {});

    // The reply to one request; thread-safe.
    Reply handle(const Incoming& request);
    // True for the path of a download link, which fetchDownload serves instead of handle.
    static bool isDownloadLink(std::string_view path);
    // The reply to a request on a collector's path (see isCollectorPath); thread-safe.
    WireReply collect(const WireRequest& request) { return collectors_.answer(request); }
    // The replies of /health and /metrics, which take no credential; thread-safe.
    WireReply health(const WireRequest& request);
    WireReply metrics(const WireRequest& request);
    // How the operation of a method and path runs (quick for one that does not exist).
    Workload workloadOf(std::string_view method, std::string_view path) const;
    // The file a download link names; its signature stands in for authentication.
    Result<DownloadFile> fetchDownload(const Incoming& request);

private:
    Store store_;
    LogSearcher searcher_;
    Downloads& downloads_;
    Authenticator authenticator_;
    Router router_;
    DiskRoom* room_;
    IntakeStatusSource intake_;
    Collectors collectors_;
    Database& db_;
    const ServerMetrics* metrics_;
    bool metricsFromAnywhere_;
};

}  // namespace local
