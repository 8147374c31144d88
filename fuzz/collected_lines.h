#pragma once
// What every collector reader must hold to, whatever the bytes: each line it makes is a record the
// store takes, so that a batch it accepted is never refused on the way in.
#include <cstdlib>
#include <string>

#include "local/records/record.h"

namespace fuzzing {

// The arrival time the readers are given, and limits small enough to be reached.
inline constexpr std::int64_t arrivalNanos = 1714560000123456789;
inline constexpr std::size_t maxRecordBytes = 4096;

inline void requireRecord(const std::string& line) {
    if (!local::parseRecord(line).ok()) std::abort();
}

}  // namespace fuzzing
