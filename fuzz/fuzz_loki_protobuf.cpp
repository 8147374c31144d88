// A push request in protobuf compressed with snappy: refused whole, or every entry made into a record.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "collected_lines.h"
#include "local/collect/loki.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view body(reinterpret_cast<const char*>(data), size);
    local::CollectLimits limits{fuzzing::maxRecordBytes};
    limits.maxDecodedBytes = 1 << 16;
    auto streams = local::readLokiProtobuf(body, fuzzing::arrivalNanos, limits);
    if (!streams) return 0;
    for (const auto& stream : *streams) {
        for (const auto& line : stream.lines) fuzzing::requireRecord(line);
    }
    return 0;
}
