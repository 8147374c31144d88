#pragma once
// What every collector protocol shares: the limits of what one sends, and the pieces of a record
// line made from what it sent (its time, its level, the line itself). Pure: bytes in, records out.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "local/core/failure.h"

namespace local {

// Bounds of one item of a collector's batch, beside the body's own (--max-body-bytes).
struct CollectLimits {
    std::size_t maxRecordBytes = 1 << 20;  // one record line as stored
    int maxDepth = 32;                     // nesting of one record, as the record path allows
    std::size_t maxDecodedBytes = 1 << 20; // a body compressed inside its protocol (snappy), decoded
};

// Nanoseconds since 1970 written as RFC 3339 UTC text with all nine digits of the fraction
// ("2024-05-01T12:00:00.123456789Z"), so that a record keeps the precision it was sent with.
std::string nanosText(std::int64_t unixNanos);
// Whether a time in nanoseconds is one a record may have (from 1970 to the record path's limit).
bool usableNanos(std::int64_t unixNanos);
// Whether a text is an RFC 3339 time a record may have.
bool usableTimeText(std::string_view text);
// Whether a JSON value is a "time" the record path takes: seconds since 1970 or RFC 3339 text.
bool usableTimeValue(const Json& value);

// The level a severity name stands for, in lower case: "trace", "debug", "info", "warn", "error",
// "fatal", from the common spellings (syslog's "err", "warning", "crit", "emerg" and the like); a
// name it does not know, lower-cased as it is.
std::string levelOfName(std::string_view name);
// The level of an OpenTelemetry severity number (1 to 24); nullopt outside them.
std::optional<std::string> levelOfSeverityNumber(std::int64_t number);

// How deep a JSON value nests (a scalar is 0, an empty object 1).
int depthOf(const Json& value);
// Whether JSON text nests deeper than `limit`, told from its brackets before it is parsed, so that
// nothing deeper ever reaches a reader that recurses.
bool nestsDeeperThan(std::string_view text, int limit);
// JSON text parsed, nothing deeper than `maxDepth` (depth counted from its outermost value); the
// reason when it is not JSON or nests too deep.
Result<Json> parseBounded(std::string_view text, int maxDepth);

// One record line made of `record`, or why it cannot be one (InvalidRecord): deeper than the record path takes, or
// longer than the limit. Invalid UTF-8 (possible only in protobuf bytes) becomes U+FFFD; a NUL
// stays, written \u0000, as the record path keeps it.
Result<std::string> recordLine(const Json& record, const CollectLimits& limits);
// A record line as it is, or refused (InvalidRecord) when longer than the limit.
Result<std::string> withinRecordLimit(std::string line, const CollectLimits& limits);

}  // namespace local
