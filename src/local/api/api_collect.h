#pragma once
// The paths collectors post records to, each in its protocol's own shapes: the bulk API
// (/_bulk, /{unit}/_bulk, and the version probe at /), OTLP/HTTP logs (/v1/logs) and the push API
// (/loki/api/v1/push). They take an ingestion token instead of a signature (see ingest_token.h)
// and reply as their protocol does, not in the service's envelope.

#include <chrono>
#include <string_view>

#include "local/auth/keys.h"
#include "local/collect/collected.h"
#include "local/core/handler.h"
#include "local/storage/disk_room.h"
#include "local/storage/store.h"

namespace local {

// The header that names the log unit of an OTLP or push request (the query parameter "unit" also does).
inline constexpr std::string_view unitHeader = "X-Ravix-Unit";

// Whether a path is one of the collectors'.
bool isCollectorPath(std::string_view path);

class Collectors {
public:
    using Clock = std::chrono::system_clock;

    Collectors(Store& store, const KeyRing& keys, DiskRoom* room, CollectLimits limits)
        : store_(store), keys_(keys), room_(room), limits_(limits) {}

    // The reply to a request on a collector's path; thread-safe.
    WireReply answer(const WireRequest& request);

private:
    // The three protocols, each once its credential has passed.
    WireReply bulk(const WireRequest& request, const AccessKey& key);
    WireReply otlp(const WireRequest& request, const AccessKey& key, bool protobuf);
    WireReply push(const WireRequest& request, const AccessKey& key, bool protobuf);

    Store& store_;
    const KeyRing& keys_;
    DiskRoom* room_;
    CollectLimits limits_;
};

}  // namespace local
