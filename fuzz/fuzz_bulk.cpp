// A bulk NDJSON body: refused whole, or items each refused with a reason or made into a record.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "collected_lines.h"
#include "local/collect/bulk.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view body(reinterpret_cast<const char*>(data), size);
    auto items = local::readBulk(body, "unit", fuzzing::arrivalNanos, {fuzzing::maxRecordBytes});
    if (!items) return 0;
    for (const auto& item : *items) {
        if (item.status == 0) fuzzing::requireRecord(item.line);
        else if (item.reason.empty() || !item.line.empty()) std::abort();
    }
    return 0;
}
