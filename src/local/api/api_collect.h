#pragma once
// The paths collectors post records to, each in its protocol's own shapes: the bulk API
// (/_bulk, /{unit}/_bulk, and the version probe at /), OTLP/HTTP logs (/v1/logs) and the push API
// (/loki/api/v1/push). They take an ingestion token instead of a signature (see ingest_token.h)
// and reply as their protocol does, not in the service's envelope.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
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

// The label under which a monitor counts requests on a collector's path: the path, or
// "/{index}/_bulk" for the bulk API of one index; empty for a path that is none of theirs.
std::string_view collectorPathLabel(std::string_view path);
// Every such label.
std::vector<std::string_view> collectorPathLabels();

// The collectors' protocols, as a monitor names them.
enum class CollectorProtocol { Bulk, Otlp, Push };
inline constexpr std::array<std::string_view, 3> collectorProtocolNames{"bulk", "otlp", "push"};

class Collectors {
public:
    using Clock = std::chrono::system_clock;

    Collectors(Store& store, const KeyRing& keys, DiskRoom* room, CollectLimits limits)
        : store_(store), keys_(keys), room_(room), limits_(limits) {}

    // The reply to a request on a collector's path; thread-safe.
    WireReply answer(const WireRequest& request);
    // Records stored so far that came by `protocol`.
    std::uint64_t stored(CollectorProtocol protocol) const {
        return stored_[static_cast<std::size_t>(protocol)].load(std::memory_order_relaxed);
    }

private:
    // The three protocols, each once its credential has passed.
    WireReply bulk(const WireRequest& request, const AccessKey& key);
    WireReply otlp(const WireRequest& request, const AccessKey& key, bool protobuf);
    WireReply push(const WireRequest& request, const AccessKey& key, bool protobuf);

    Store& store_;
    const KeyRing& keys_;
    DiskRoom* room_;
    CollectLimits limits_;
    std::array<std::atomic<std::uint64_t>, collectorProtocolNames.size()> stored_{};
};

}  // namespace local
