/*
 * Turns one arrived request into one reply through a chain of route lookup, authentication and
 * parameter reading, where the first stage to fail supplies the reply and the store is reached
 * only after all three pass.
 */
#include "local/service.h"

#include "local/query.h"

namespace local {

Service::Service(Database& db, const KeyRing& keys, Authenticator::Now now)
    : store_(db), authenticator_(keys, std::move(now)), router_(serviceRouter()) {}

Reply Service::handle(const Incoming& request) {
    // An unknown path or method is answered before authentication: it helps a client author more.
    auto route = router_.find(request.method, request.path);
    if (!route) return std::move(route.refusal());
    // The query comes from the target as sent, because the path arrives decoded and without it.
    auto caller = authenticator_.authenticate(SignedRequest{rawQueryOf(request.target), request.body,
                                                            request.requestId, request.date,
                                                            request.authorization, request.region});
    if (!caller) return std::move(caller.refusal());
    // Reads the query that authentication returned, so this cannot move ahead of it.
    auto params = readParams(**route, caller->query, request.body);
    if (!params) return std::move(params.refusal());
    return (*route)->handler(store_, Call{*caller, std::move(*params)});
}

}  // namespace local
