// The JSON encoding of OTLP: lowerCamelCase field names, 64-bit integers as decimal text (or
// numbers), trace and span ids as hex text, unknown fields ignored as the protocol asks.

#include <charconv>

#include "local/collect/otlp.h"
#include "local/collect/otlp_batch.h"

namespace local {

namespace {

// A member of an object, or null when absent (or when `object` is not an object).
const Json& member(const Json& object, std::string_view name) {
    // One shared null gives the returned reference something that outlives the call, so lookups
    // can be chained: with no "scope" at all, member(member(scopeLogs, "scope"), "name") is still
    // null rather than an error.
    static const Json absent;
    if (!object.is_object()) return absent;
    auto found = object.find(name);
    return found == object.end() ? absent : *found;
}

// Each reader below notes a problem and returns a harmless default instead of stopping, so a
// caller can read several fields in a row and look at the problem once. A default alone therefore
// proves nothing: 0 or "" may mean absent or wrong.
struct Shape {
    std::string problem;  // the first thing that is not as OTLP has it

    bool fail(std::string what) {
        // A later problem leaves the first in place, so the reply names the earliest fault found.
        if (problem.empty()) problem = std::move(what);
        return false;
    }
    // An array member, or empty when absent; a member of another type is a problem.
    const Json& array(const Json& object, std::string_view name) {
        static const Json empty = Json::array();
        const Json& value = member(object, name);
        if (value.is_null()) return empty;
        if (!value.is_array()) fail(std::string(name) + " is not an array");
        // The result refers either into `object` or to the static empty array, never to a
        // temporary, so callers may loop over it directly. A member of a wrong type yields the
        // empty array, and its loop body does not run.
        return value.is_array() ? value : empty;
    }
    // A 64-bit integer given as decimal text or a number; 0 when absent.
    std::int64_t integer(const Json& object, std::string_view name) {
        const Json& value = member(object, name);
        if (value.is_null()) return 0;
        if (value.is_number_integer()) return value.get<std::int64_t>();
        if (value.is_number_unsigned()) return static_cast<std::int64_t>(value.get<std::uint64_t>());
        if (value.is_string()) {
            const auto& text = value.get_ref<const std::string&>();
            std::uint64_t number = 0;
            auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
            // The whole text must be digits: "12x" stops at the x and an empty text has no digits,
            // so both are refused, as is a number past 64 bits. A time above the signed range
            // turns negative here, and recordTime then passes over it as it does an unset one.
            if (error == std::errc() && end == text.data() + text.size()) return static_cast<std::int64_t>(number);
        }
        fail(std::string(name) + " is not an integer");
        return 0;
    }
    std::string text(const Json& object, std::string_view name) {
        const Json& value = member(object, name);
        if (value.is_string()) return value.get<std::string>();
        if (!value.is_null()) fail(std::string(name) + " is not a string");
        return {};
    }

    Json anyValue(const Json& value) {
        if (!value.is_object()) {
            if (!value.is_null()) fail("an AnyValue is not an object");
            return nullptr;
        }
        // The order of these tests decides which member counts when a value carries several, and
        // it must stay the order of `names` in the streaming reader, or the two would give
        // different records for one body. The bytes are already Base64 text in this encoding, so
        // they pass through as they are.
        if (value.contains("stringValue")) return member(value, "stringValue");
        if (value.contains("boolValue")) return member(value, "boolValue");
        if (value.contains("intValue")) return integer(value, "intValue");
        if (value.contains("doubleValue")) return member(value, "doubleValue");
        if (value.contains("bytesValue")) return member(value, "bytesValue");
        if (value.contains("arrayValue")) {
            Json list = Json::array();
            // Lists and key-value lists come back here for their elements, so the recursion goes
            // as deep as the parsed body nests; the bound given to parseBounded is what limits it.
            for (const auto& inner : array(member(value, "arrayValue"), "values")) list.push_back(anyValue(inner));
            return list;
        }
        if (value.contains("kvlistValue")) return keyValues(array(member(value, "kvlistValue"), "values"));
        return nullptr;  // an empty AnyValue
    }
    Json keyValues(const Json& list) {
        Json object = Json::object();
        for (const auto& pair : list) {
            std::string key = text(pair, "key");
            // A repeated key keeps its last value: a=1 followed by a=2 gives {"a":2}. A pair
            // without a key is stored under the empty name.
            object[key] = anyValue(member(pair, "value"));
        }
        return object;
    }
};

}  // namespace

Result<OtlpBatch> readOtlpJson(std::string_view body, std::int64_t arrivalNanos, const CollectLimits& limits) {
    // No batch here means only that the quick reader gave up, not that the body is refused. It
    // fills a batch of its own, so the second reading starts from nothing and no record is added
    // twice.
    if (auto batch = readOtlpJsonAsItStreams(body, arrivalNanos, limits)) return *std::move(batch);
    return readOtlpJsonInFull(body, arrivalNanos, limits);
}

Result<OtlpBatch> readOtlpJsonInFull(std::string_view body, std::int64_t arrivalNanos, const CollectLimits& limits) {
    // Three levels of envelope, each log record's own nesting below them.
    auto request = parseBounded(body, limits.maxDepth + 8);
    if (!request) return invalid("InvalidOtlp", "the body is not an OTLP JSON request: " + request.error().message);
    if (!request->is_object()) return invalid("InvalidOtlp", "the body is not a JSON object");
    // One Shape serves the whole request, so a single fault anywhere refuses all of it.
    Shape shape;
    OtlpBatch batch;
    for (const auto& resourceLogs : shape.array(*request, "resourceLogs")) {
        Json resource = shape.keyValues(shape.array(member(resourceLogs, "resource"), "attributes"));
        for (const auto& scopeLogs : shape.array(resourceLogs, "scopeLogs")) {
            std::string scope = shape.text(member(scopeLogs, "scope"), "name");
            for (const auto& record : shape.array(scopeLogs, "logRecords")) {
                OtlpLog log;
                log.timeNanos = shape.integer(record, "timeUnixNano");
                log.observedNanos = shape.integer(record, "observedTimeUnixNano");
                log.severityNumber = shape.integer(record, "severityNumber");
                log.severityText = shape.text(record, "severityText");
                log.body = shape.anyValue(member(record, "body"));
                log.attributes = shape.keyValues(shape.array(record, "attributes"));
                log.traceId = shape.text(record, "traceId");
                log.spanId = shape.text(record, "spanId");
                log.eventName = shape.text(record, "eventName");
                // The log only points at the resource, which its whole group of records shares;
                // addOtlpLog has to run while this loop's `resource` is alive.
                log.resource = &resource;
                log.scope = scope;
                // This leaves the innermost loop only. The outer loops go on, but since the
                // problem stays set, the next record they reach stops here too before it is added.
                if (!shape.problem.empty()) break;
                addOtlpLog(batch, log, arrivalNanos, limits);
            }
        }
    }
    // Checked after the loops because a fault may also lie in an envelope with no records after
    // it. Lines already in the batch are dropped with it.
    if (!shape.problem.empty()) return invalid("InvalidOtlp", "the body is not an OTLP JSON request: " + shape.problem);
    return batch;
}

std::string otlpSuccessJson(const OtlpBatch& batch) {
    if (batch.rejected == 0) return "{}";
    // The count is written as text, as this encoding has 64-bit integers: three refused records
    // give "rejectedLogRecords":"3".
    Json reply = {{"partialSuccess",
                   {{"rejectedLogRecords", std::to_string(batch.rejected)}, {"errorMessage", batch.rejectedReason}}}};
    // With the replace handler, invalid UTF-8 in the reason becomes replacement characters; the
    // default handler would throw instead.
    return reply.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string otlpStatusJson(int grpcCode, std::string_view message) {
    Json status = {{"code", grpcCode}, {"message", message}};
    // The message gets the same replacement of invalid UTF-8, so building an error reply does not
    // itself fail on bad text.
    return status.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace local
