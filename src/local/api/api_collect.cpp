// The collectors' paths: who sent the request (an ingestion token), what it holds (read by the
// collect layer into record lines), one transaction for the whole batch, and the reply each
// protocol expects, with every refused item named in it.

#include "local/api/api_collect.h"

#include <map>

#include "local/api/reply.h"
#include "local/auth/ingest_token.h"
#include "local/auth/query.h"
#include "local/collect/bulk.h"
#include "local/collect/loki.h"
#include "local/collect/otlp.h"

namespace local {

namespace {

constexpr std::string_view bulkSuffix = "/_bulk";
constexpr std::string_view otlpPath = "/v1/logs";
constexpr std::string_view lokiPath = "/loki/api/v1/push";
constexpr std::string_view jsonType = "application/json";
constexpr std::string_view protobufType = "application/x-protobuf";
// The version a bulk client's probe of "/" hears: shippers pick the request shapes of a major
// version from it, and those of 8 carry no document type.
constexpr std::string_view probedVersion = "8.0.0";

enum class Protocol { Probe, Bulk, Otlp, Loki };

std::optional<Protocol> protocolOf(std::string_view path) {
    if (path == "/") return Protocol::Probe;
    if (path == otlpPath) return Protocol::Otlp;
    if (path == lokiPath) return Protocol::Loki;
    if (path == bulkSuffix) return Protocol::Bulk;
    // "/{index}/_bulk": one segment before the suffix.
    if (path.size() > bulkSuffix.size() + 1 && path.substr(path.size() - bulkSuffix.size()) == bulkSuffix &&
        path.substr(1, path.size() - bulkSuffix.size() - 1).find('/') == std::string_view::npos) {
        return Protocol::Bulk;
    }
    return std::nullopt;
}

std::string_view pathIndexOf(std::string_view path) {
    if (path == bulkSuffix) return {};
    return path.substr(1, path.size() - bulkSuffix.size() - 1);
}

std::int64_t nanosSinceEpoch(Collectors::Clock::time_point when) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
}

// The media type of a Content-Type header, lower-cased, without its parameters.
std::string mediaTypeOf(std::string_view contentType) {
    std::string type(contentType.substr(0, contentType.find(';')));
    while (!type.empty() && type.back() == ' ') type.pop_back();
    for (char& c : type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return type;
}

WireReply replyOf(int status, std::string_view contentType, std::string body) {
    WireReply reply;
    reply.status = status;
    reply.contentType = contentType;
    reply.body = std::move(body);
    return reply;
}

// A refusal in a protocol's own body, with the headers every protocol shares: the challenge of a
// 401, and when to ask again.
WireReply refusalOf(const Failure& failure, std::string_view contentType, std::string body) {
    WireReply reply = replyOf(statusOf(failure.kind), contentType, std::move(body));
    if (failure.kind == FailureKind::Unauthenticated) {
        reply.extraHeaders += "WWW-Authenticate: " + std::string(ingestChallenge) + "\r\n";
        reply.extraHeaders += "WWW-Authenticate: Bearer realm=\"ravix-local ingest\"\r\n";
    }
    if (failure.retryAfterSeconds > 0) {
        reply.extraHeaders += "Retry-After: " + std::to_string(failure.retryAfterSeconds) + "\r\n";
    }
    return reply;
}

std::string dumped(const Json& json) { return json.dump(-1, ' ', false, Json::error_handler_t::replace); }

// The bulk API's error body for a whole request.
WireReply bulkRefusal(const Failure& failure) {
    Json body = {{"error", {{"type", failure.code}, {"reason", failure.message}}}, {"status", statusOf(failure.kind)}};
    return refusalOf(failure, jsonType, dumped(body));
}

// The error type the bulk API gives an item whose unit refused it.
std::string bulkTypeOf(const Failure& failure) {
    if (failure.code == "UnitNotFound") return "index_not_found_exception";
    return failure.code;
}

// The gRPC status code OTLP/HTTP puts in a refusal's body, for an HTTP status.
int grpcCodeOf(int status) {
    switch (status) {
        case 401: return 16;  // UNAUTHENTICATED
        case 403: return 7;   // PERMISSION_DENIED
        case 404: return 5;   // NOT_FOUND
        case 409: return 6;   // ALREADY_EXISTS: here, a unit name that is not unique
        case 429: case 507: return 8;  // RESOURCE_EXHAUSTED
        case 503: return 14;  // UNAVAILABLE
        case 500: return 13;  // INTERNAL
        default: return 3;    // INVALID_ARGUMENT
    }
}

WireReply otlpRefusal(const Failure& failure, bool protobuf) {
    int code = grpcCodeOf(statusOf(failure.kind));
    if (protobuf) return refusalOf(failure, protobufType, otlpStatusProtobuf(code, failure.message));
    return refusalOf(failure, jsonType, otlpStatusJson(code, failure.message));
}

WireReply lokiRefusal(const Failure& failure) {
    return refusalOf(failure, "text/plain; charset=utf-8", failure.message + "\n");
}

// The unit an OTLP or push request names for all its records: the header, else the query's "unit".
Result<std::string> requestUnit(const WireRequest& request) {
    if (auto header = headerValue(request.headers, unitHeader); !header.empty()) return std::string(header);
    auto query = decodeQuery(rawQueryOf(request.target));
    if (!query) return invalid("InvalidQuery", query.error());
    for (const auto& [key, value] : *query) {
        if (key == "unit") return value;
    }
    return std::string();
}

Failure noUnitNamed(std::string_view how) {
    return invalid("MissingUnit", "name the log unit (its code, or its name where no other unit of the key's "
                                  "tenant has it) in the " + std::string(unitHeader) + " header or the query "
                                  "parameter \"unit\"" + std::string(how));
}

}  // namespace

bool isCollectorPath(std::string_view path) { return protocolOf(path).has_value(); }

std::string_view collectorPathLabel(std::string_view path) {
    if (path == bulkSuffix || path == "/" || path == otlpPath || path == lokiPath) return path;
    return protocolOf(path) == Protocol::Bulk ? "/{index}/_bulk" : std::string_view();
}

std::vector<std::string_view> collectorPathLabels() {
    return {"/", bulkSuffix, "/{index}/_bulk", otlpPath, lokiPath};
}

namespace {

// The records a store of batches took, over all its batches.
std::uint64_t recordsStored(const std::vector<Result<std::int64_t>>& batches) {
    std::uint64_t count = 0;
    for (const auto& batch : batches) {
        if (batch) count += static_cast<std::uint64_t>(*batch);
    }
    return count;
}

// What every collector's request passes before its body is read: its credential, and room on disk.
Result<const AccessKey*> admit(const KeyRing& keys, DiskRoom* room, const WireRequest& request) {
    auto key = authenticateIngest(keys, headerValue(request.headers, "Authorization"));
    if (!key) return key;
    if (room) {
        if (auto checked = room->checkRoomToAdd(); !checked) return std::move(checked.error());
    }
    return key;
}

Failure methodRefused(std::string_view path, std::string_view method, std::string_view allowed) {
    return notAllowed("MethodNotAllowed", std::string(path) + " takes " + std::string(allowed) + ", not " +
                                              std::string(method));
}

WireReply withAllow(WireReply reply, std::string_view allowed) {
    if (reply.status == 405) reply.extraHeaders += "Allow: " + std::string(allowed) + "\r\n";
    return reply;
}

// What a bulk client's start-up probe of "/" is told: a cluster of the version it can speak to.
WireReply probeReply() {
    Json info = {{"name", "ravix-local"},
                 {"cluster_name", "ravix-local"},
                 {"version", {{"number", probedVersion}, {"build_flavor", "default"}}},
                 {"tagline", "ravix-local takes bulk records into log units"}};
    return replyOf(200, jsonType, dumped(info));
}

// The bulk reply, written as text: made as JSON values first, the reply to a body of many small
// items cost as much as reading them. Members in name order, as the JSON writer puts them.
class BulkReplyWriter {
public:
    // About what the reply to `items` items takes, asked for at once.
    explicit BulkReplyWriter(std::size_t items) { items_.reserve(items * 96); }
    void add(const BulkItem& item) {
        errors_ = errors_ || item.status != 201;
        items_ += items_.empty() ? "[{" : ",{";
        items_ += quoted(item.action);
        items_ += ":{\"_index\":";
        if (item.index != lastIndex_) {
            lastIndex_ = item.index;
            lastIndexText_ = quoted(item.index);
        }
        items_ += lastIndexText_;
        if (item.status == 201) {
            items_ += ",\"_version\":1,\"result\":\"created\",\"status\":201}}";
            return;
        }
        items_ += ",\"error\":" + dumped(Json{{"type", item.errorType}, {"reason", item.reason}});
        items_ += ",\"status\":" + std::to_string(item.status) + "}}";
    }
    std::string finish(std::int64_t tookMs) {
        return std::string("{\"errors\":") + (errors_ ? "true" : "false") + ",\"items\":" +
               (items_.empty() ? "[" : items_) + "],\"took\":" + std::to_string(tookMs) + "}";
    }

private:
    static std::string quoted(const std::string& text) { return dumped(Json(text)); }

    std::string items_, lastIndex_, lastIndexText_ = "\"\"";
    bool errors_ = false;
};

// Each unit's lines of the accepted items in one batch; which batch each item went to. Each batch's
// text is sized once: grown line by line, a batch of megabytes was copied and its pages faulted in
// again at every doubling.
std::vector<CollectedLines> batchesOfItems(const std::vector<BulkItem>& items, std::vector<std::size_t>& itemBatch) {
    std::vector<CollectedLines> batches;
    std::vector<std::size_t> bytes;
    std::map<std::string, std::size_t, std::less<>> batchOf;
    itemBatch.assign(items.size(), 0);
    for (std::size_t i = 0; i < items.size(); ++i) {
        const auto& item = items[i];
        if (item.status != 0) continue;
        auto [at, added] = batchOf.try_emplace(item.index, batches.size());
        if (added) {
            batches.push_back({item.index, {}});
            bytes.push_back(0);
        }
        bytes[at->second] += item.line.size() + 1;
        itemBatch[i] = at->second;
    }
    for (std::size_t b = 0; b < batches.size(); ++b) batches[b].lines.reserve(bytes[b]);
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (items[i].status == 0) batches[itemBatch[i]].lines.append(items[i].line).push_back('\n');
    }
    return batches;
}

// Each item's status once its unit's batch was stored or refused.
void settleItems(std::vector<BulkItem>& items, const std::vector<std::size_t>& itemBatch,
                 const std::vector<Result<std::int64_t>>& outcomes) {
    for (std::size_t i = 0; i < items.size(); ++i) {
        auto& item = items[i];
        if (item.status != 0) continue;
        const auto& outcome = outcomes[itemBatch[i]];
        if (outcome) {
            item.status = 201;
            continue;
        }
        item.status = statusOf(outcome.error().kind);
        item.errorType = bulkTypeOf(outcome.error());
        item.reason = outcome.error().message;
    }
}

std::string linesOf(const std::vector<std::string>& lines) {
    std::size_t bytes = 0;
    for (const auto& line : lines) bytes += line.size() + 1;
    std::string joined;
    joined.reserve(bytes);
    for (const auto& line : lines) joined.append(line).push_back('\n');
    return joined;
}

}  // namespace

WireReply Collectors::answer(const WireRequest& request) {
    auto protocol = *protocolOf(request.path);
    bool protobuf = mediaTypeOf(headerValue(request.headers, "Content-Type")) == protobufType;
    if (protocol == Protocol::Probe) {
        if (request.method != "GET" && request.method != "HEAD") {
            return withAllow(bulkRefusal(methodRefused(request.path, request.method, "GET")), "GET");
        }
        auto key = authenticateIngest(keys_, headerValue(request.headers, "Authorization"));
        return key ? probeReply() : bulkRefusal(key.error());
    }
    if (request.method != "POST") {
        auto refused = methodRefused(request.path, request.method, "POST");
        if (protocol == Protocol::Bulk) return withAllow(bulkRefusal(refused), "POST");
        if (protocol == Protocol::Otlp) return withAllow(otlpRefusal(refused, protobuf), "POST");
        return withAllow(lokiRefusal(refused), "POST");
    }
    auto key = admit(keys_, room_, request);
    if (protocol == Protocol::Bulk) return key ? bulk(request, **key) : bulkRefusal(key.error());
    if (protocol == Protocol::Otlp) return key ? otlp(request, **key, protobuf) : otlpRefusal(key.error(), protobuf);
    return key ? push(request, **key, protobuf) : lokiRefusal(key.error());
}

WireReply Collectors::bulk(const WireRequest& request, const AccessKey& key) {
    auto started = Clock::now();
    auto items = readBulk(request.body, pathIndexOf(request.path), nanosSinceEpoch(started), limits_);
    if (!items) return bulkRefusal(items.error());
    std::vector<std::size_t> itemBatch;
    auto stored = store_.ingestCollected(key.tenant, key.regions, batchesOfItems(*items, itemBatch));
    if (!stored) return bulkRefusal(stored.error());
    stored_[static_cast<std::size_t>(CollectorProtocol::Bulk)] += recordsStored(*stored);
    settleItems(*items, itemBatch, *stored);
    BulkReplyWriter reply(items->size());
    for (const auto& item : *items) reply.add(item);
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
    return replyOf(200, jsonType, reply.finish(took));
}

WireReply Collectors::otlp(const WireRequest& request, const AccessKey& key, bool protobuf) {
    auto unit = requestUnit(request);
    if (!unit) return otlpRefusal(unit.error(), protobuf);
    if (unit->empty()) return otlpRefusal(noUnitNamed(""), protobuf);
    const std::int64_t arrival = nanosSinceEpoch(Clock::now());
    auto batch = protobuf ? readOtlpProtobuf(request.body, arrival, limits_)
                          : readOtlpJson(request.body, arrival, limits_);
    if (!batch) return otlpRefusal(batch.error(), protobuf);
    auto stored = store_.ingestCollected(key.tenant, key.regions, {{*unit, linesOf(batch->lines)}}, true);
    if (!stored) return otlpRefusal(stored.error(), protobuf);
    stored_[static_cast<std::size_t>(CollectorProtocol::Otlp)] += recordsStored(*stored);
    if (protobuf) return replyOf(200, protobufType, otlpSuccessProtobuf(*batch));
    return replyOf(200, jsonType, otlpSuccessJson(*batch));
}

WireReply Collectors::push(const WireRequest& request, const AccessKey& key, bool protobuf) {
    auto unit = requestUnit(request);
    if (!unit) return lokiRefusal(unit.error());
    const std::int64_t arrival = nanosSinceEpoch(Clock::now());
    auto streams = protobuf ? readLokiProtobuf(request.body, arrival, limits_)
                            : readLokiJson(request.body, arrival, limits_);
    if (!streams) return lokiRefusal(streams.error());
    // Streams of one unit share its batch; the request's unit, when named, is every stream's.
    std::vector<CollectedLines> batches;
    std::map<std::string, std::size_t, std::less<>> batchOf;
    for (const auto& stream : *streams) {
        const std::string& named = unit->empty() ? stream.unit : *unit;
        if (named.empty()) return lokiRefusal(noUnitNamed(", or in the stream label " + std::string(lokiUnitLabel)));
        auto [at, added] = batchOf.try_emplace(named, batches.size());
        if (added) batches.push_back({named, {}});
        batches[at->second].lines += linesOf(stream.lines);
    }
    auto stored = store_.ingestCollected(key.tenant, key.regions, batches, true);
    if (!stored) return lokiRefusal(stored.error());
    stored_[static_cast<std::size_t>(CollectorProtocol::Push)] += recordsStored(*stored);
    return replyOf(204, "text/plain", "");
}

}  // namespace local
