// An OTLP logs request in its protobuf encoding: refused whole, or records each kept or counted as rejected.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "collected_lines.h"
#include "local/collect/otlp.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view body(reinterpret_cast<const char*>(data), size);
    auto batch = local::readOtlpProtobuf(body, fuzzing::arrivalNanos, {fuzzing::maxRecordBytes});
    if (!batch) return 0;
    for (const auto& line : batch->lines) fuzzing::requireRecord(line);
    if ((batch->rejected > 0) == batch->rejectedReason.empty()) std::abort();
    return 0;
}
