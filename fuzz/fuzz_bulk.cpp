// A bulk NDJSON body: refused whole, or items each refused with a reason or made into a record; and
// the same bytes as one document, whose one-pass reading must agree with the general one.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "collected_lines.h"
#include "local/collect/bulk.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view body(reinterpret_cast<const char*>(data), size);
    // Read as one document, the one-pass reader writes what the general path writes, or leaves it.
    if (auto flat = local::flatBulkRecordLine(body, fuzzing::arrivalNanos, {fuzzing::maxRecordBytes})) {
        auto general = local::recordLine(local::bulkRecord(local::Json::parse(body), fuzzing::arrivalNanos),
                                         {fuzzing::maxRecordBytes});
        if (flat->ok() != general.ok() || (flat->ok() && **flat != *general)) std::abort();
    }
    auto items = local::readBulk(body, "unit", fuzzing::arrivalNanos, {fuzzing::maxRecordBytes});
    if (!items) return 0;
    for (const auto& item : *items) {
        if (item.status == 0) fuzzing::requireRecord(item.line);
        else if (item.reason.empty() || !item.line.empty()) std::abort();
    }
    return 0;
}
