#pragma once
// The stand-in service without its transport: one arrived request in, one reply out.

#include <string_view>

#include "local/auth.h"
#include "local/db.h"
#include "local/downloads.h"
#include "local/keys.h"
#include "local/reply.h"
#include "local/routes.h"
#include "local/search.h"
#include "local/store.h"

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

// Routes, authenticates, checks parameters and runs the operation of each request.
class Service {
public:
    Service(Database& db, const KeyRing& keys, Downloads& downloads,
            Authenticator::Now now = [] { return Authenticator::Clock::now(); });

    // The reply to one request; thread-safe.
    Reply handle(const Incoming& request);
    // True for the path of a download link, which fetchDownload serves instead of handle.
    static bool isDownloadLink(std::string_view path);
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
};

}  // namespace local
