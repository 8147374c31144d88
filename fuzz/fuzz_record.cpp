// A log record line, read two ways: the quick reader of flat records must make exactly what the
// general JSON reader makes (the same record, or the same refusal), whatever the bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "local/records/record.h"

namespace {

bool sameMembers(const std::vector<local::MemberValue>& a, const std::vector<local::MemberValue>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].path != b[i].path || a[i].isNumber != b[i].isNumber || a[i].text != b[i].text) return false;
        // Equal numbers, NaN aside (a record keeps none).
        if (a[i].number != b[i].number) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view line(reinterpret_cast<const char*>(data), size);
    auto quick = local::parseRecord(line);
    auto full = local::parseRecordInFull(line);
    if (quick.ok() != full.ok()) std::abort();
    if (!quick.ok()) {
        if (quick.error() != full.error()) std::abort();
        return 0;
    }
    if (quick->timeMs != full->timeMs || quick->text != full->text || !sameMembers(quick->members, full->members)) {
        std::abort();
    }
    return 0;
}
