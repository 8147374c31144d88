#pragma once
// OTLP/HTTP logs: an ExportLogsServiceRequest in JSON or in protobuf, made into record lines. Both
// encodings are first read into the same plain form (OtlpLog), which one mapping turns into records.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "local/collect/collected.h"

namespace local {

// One log record of a request, with what its resource and scope say, read from either encoding.
// Attributes and the body are JSON values: AnyValue's text, number, boolean, list and key-value
// list are JSON's own; bytes are their Base64 text.
struct OtlpLog {
    std::int64_t timeNanos = 0;      // 0: unset
    std::int64_t observedNanos = 0;  // 0: unset
    std::int64_t severityNumber = 0;
    std::string severityText;
    Json body;                        // null when absent
    Json attributes = Json::object();
    std::string traceId, spanId;      // lower-case hex, "" when absent
    std::string eventName;
    const Json* resource = nullptr;   // the resource's attributes, an object
    std::string scope;                // the instrumentation scope's name
};

// Record lines of one request, and the log records refused (too large, too deep) with why.
struct OtlpBatch {
    std::vector<std::string> lines;
    std::int64_t rejected = 0;
    std::string rejectedReason;  // of the first refused one
};

// The record an OTLP log becomes (see docs/local-api.md): "time" from time_unix_nano, else
// observed_time_unix_nano, else the arrival, in nanoseconds; "level" from severity_text, else from
// severity_number; "message" the body; "app" and "host" the resource's service.name and host.name;
// the log's attributes as members of their own name (under "attributes" where a name is taken);
// the resource's other attributes under "resource".
Json otlpRecord(const OtlpLog& log, std::int64_t arrivalNanos);
// The record line of that record, written as recordLine(otlpRecord(...)) writes it (members in
// name order, invalid UTF-8 replaced) without the record built as one JSON value first; or why it
// cannot be one (too deep, too long).
Result<std::string> otlpRecordLine(const OtlpLog& log, std::int64_t arrivalNanos, const CollectLimits& limits);

// Reads the JSON encoding; a body that is not one (not JSON, not that shape) is refused whole.
Result<OtlpBatch> readOtlpJson(std::string_view body, std::int64_t arrivalNanos, const CollectLimits& limits);
// The two ways it reads: as the body streams by, into each record's plain form, which gives up
// (nullopt) on anything but the expected shape; and through one JSON value of the whole body, which
// takes every body the protocol allows and names what is wrong with the others. Where the first
// gives a batch, the second gives the same.
std::optional<OtlpBatch> readOtlpJsonAsItStreams(std::string_view body, std::int64_t arrivalNanos,
                                                 const CollectLimits& limits);
Result<OtlpBatch> readOtlpJsonInFull(std::string_view body, std::int64_t arrivalNanos, const CollectLimits& limits);
// Reads the protobuf encoding; a body that does not parse is refused whole.
Result<OtlpBatch> readOtlpProtobuf(std::string_view body, std::int64_t arrivalNanos, const CollectLimits& limits);

// The replies OTLP/HTTP gives, in the encoding of the request: success with the partial success of
// `batch` (an empty message when nothing was refused), and a refusal's google.rpc.Status.
std::string otlpSuccessJson(const OtlpBatch& batch);
std::string otlpSuccessProtobuf(const OtlpBatch& batch);
std::string otlpStatusJson(int grpcCode, std::string_view message);
std::string otlpStatusProtobuf(int grpcCode, std::string_view message);

}  // namespace local
