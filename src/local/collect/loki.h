#pragma once
// The push API of a label-indexed log store, in its JSON encoding: streams of a label set each,
// with values of [nanoseconds as text, line] or [nanoseconds, line, structured metadata].

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "local/collect/collected.h"

namespace local {

// The label that names a stream's log unit when the request names none.
inline constexpr std::string_view lokiUnitLabel = "ravix_unit";

// The record lines of one stream, and the unit its label names ("" when it names none).
struct LokiStream {
    std::string unit;
    std::vector<std::string> lines;
};

// Reads a push request; a body that is not one, or a value that cannot be a record, refuses the
// whole request (the push API takes a batch or nothing).
Result<std::vector<LokiStream>> readLokiJson(std::string_view body, std::int64_t arrivalNanos,
                                             const CollectLimits& limits);

// Reads a push request in protobuf, compressed with snappy as the push API sends it; refused whole
// as the JSON one is, and when it decodes to more than limits.maxDecodedBytes.
Result<std::vector<LokiStream>> readLokiProtobuf(std::string_view body, std::int64_t arrivalNanos,
                                                 const CollectLimits& limits);

// A stream's labels from their text form {name="value", ...} (values escaped with \\, \" and \n).
Result<Json> parseLabelText(std::string_view text);

// The record a value becomes: "time" from its nanoseconds, "message" the line, each label and
// metadata entry a member of its own name ("level" made a level name), those named "time" or
// "message" under "labels".
Json lokiRecord(const Json& labels, std::int64_t nanos, const std::string& line, const Json& metadata);

}  // namespace local
