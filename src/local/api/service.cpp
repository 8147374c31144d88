#include "local/api/service.h"

#include "local/api/api_health.h"
#include "local/auth/query.h"

namespace local {

Service::Service(Database& db, const KeyRing& keys, Downloads& downloads, Authenticator::Now now, ServiceLimits limits)
    : store_(db), searcher_(db), downloads_(downloads),
      authenticator_(keys, db, std::move(now), limits.requestsPerKey), router_(serviceRouter()), room_(limits.room),
      intake_(std::move(limits.intake)),
      collectors_(store_, keys, limits.room, limits.collect), db_(db), metrics_(limits.metrics),
      metricsFromAnywhere_(limits.metricsFromAnywhere) {}

WireReply Service::health(const WireRequest& request) { return healthReply(db_, request.method); }

WireReply Service::metrics(const WireRequest& request) {
    return metricsReply(request, MetricsSources{metrics_, &db_, &intake_, &collectors_, metricsFromAnywhere_});
}

Reply Service::handle(const Incoming& request) {
    // An unknown path or method is answered before authentication: it helps a client author more.
    auto route = router_.find(request.method, request.path);
    if (!route) return std::move(route.error());
    auto caller = authenticator_.authenticate(SignedRequest{rawQueryOf(request.target), request.body,
                                                            request.requestId, request.date,
                                                            request.authorization, request.region});
    if (!caller) return std::move(caller.error());
    auto params = readParams(**route, caller->query, request.body);
    if (!params) return std::move(params.error());
    // Only after authentication: how full the disk is is no stranger's business.
    if ((*route)->workload == Workload::Adds && room_) {
        if (auto room = room_->checkRoomToAdd(); !room) return std::move(room.error());
    }
    return (*route)->handler(store_, Call{*caller, std::move(*params), request.body, request.origin, &downloads_,
                                          &searcher_, request.interruption, &intake_});
}

Workload Service::workloadOf(std::string_view method, std::string_view path) const {
    auto route = router_.find(method, path);
    return route ? (*route)->workload : Workload::Quick;
}

bool Service::isDownloadLink(std::string_view path) {
    return path.substr(0, downloadLinkPath.size()) == downloadLinkPath;
}

Result<DownloadFile> Service::fetchDownload(const Incoming& request) {
    if (request.method != "GET" && request.method != "HEAD") {
        return notAllowed("MethodNotAllowed", "download links take GET, not " + std::string(request.method),
                       Json{{"allow", "GET"}});
    }
    // A query that cannot be decoded names no expiry and no signature: the link is malformed.
    auto query = decodeQuery(rawQueryOf(request.target));
    return downloads_.openLink(request.path, query ? *query : orla::QueryPairs{});
}

}  // namespace local
