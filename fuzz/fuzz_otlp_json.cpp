// An OTLP logs request in its json encoding: refused whole, or records each kept or counted as
// rejected; and the reader that streams agreeing with the general one wherever it reads a body.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "collected_lines.h"
#include "local/collect/otlp.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view body(reinterpret_cast<const char*>(data), size);
    auto batch = local::readOtlpJson(body, fuzzing::arrivalNanos, {fuzzing::maxRecordBytes});
    // Where the reader that streams gives a batch, it is the one the general reader makes.
    if (auto streamed = local::readOtlpJsonAsItStreams(body, fuzzing::arrivalNanos, {fuzzing::maxRecordBytes})) {
        auto full = local::readOtlpJsonInFull(body, fuzzing::arrivalNanos, {fuzzing::maxRecordBytes});
        if (!full || full->lines != streamed->lines || full->rejected != streamed->rejected ||
            full->rejectedReason != streamed->rejectedReason) {
            std::abort();
        }
    }
    if (!batch) return 0;
    for (const auto& line : batch->lines) fuzzing::requireRecord(line);
    if ((batch->rejected > 0) == batch->rejectedReason.empty()) std::abort();
    return 0;
}
