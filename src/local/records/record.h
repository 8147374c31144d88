#pragma once
// Log records: reading one newline-delimited JSON record, the key that orders records by time, and
// the times they carry. Pure: nothing here touches the database.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "local/core/failure.h"

namespace local {

// The record member that holds its time.
inline constexpr std::string_view timeMember = "time";
// A record key packs the time in milliseconds above a sequence of this many bits.
inline constexpr int sequenceBits = 20;
// Records are kept to the millisecond from 1970 up to this limit (late in 2248): 43 bits of time.
inline constexpr std::int64_t recordTimeLimitMs = std::int64_t{1} << 43;
// The last second of the year 9999; a larger number of seconds is milliseconds sent by mistake.
inline constexpr std::int64_t maxPlausibleSeconds = 253402300799;

// A scalar member of a record reached through objects only, named by its dotted path.
struct MemberValue {
    std::string path;     // "status", "http.method"
    bool isNumber = false;
    double number = 0;
    std::string text;     // set for a JSON text
};

// One record line, read and checked.
struct ParsedRecord {
    std::int64_t timeMs = 0;
    std::string text;  // its values (numbers in canonical form), the time left out, for the full-text index
    std::vector<MemberValue> members;  // numbers and texts, the first of each path
};

// Reads a line holding one JSON object whose "time" member is seconds since 1970 (a number, a
// fraction allowed) or an RFC 3339 text; error text when it is not such a record.
ravix::Expected<ParsedRecord> parseRecord(std::string_view line);
// The same read by the general JSON reader alone, which parseRecord falls back to for anything
// beyond a flat object of plain members; the two agree on every line.
ravix::Expected<ParsedRecord> parseRecordInFull(std::string_view line);

// A number as the full-text index holds it: an integral value as an integer ("500" for 500.0 and
// 5e2), others in their shortest form ("120.5" for 120.50), so that equal numbers share words.
std::string canonicalNumber(double value);

// Seconds since 1970 written as an RFC 3339 date and time ("2024-05-01T12:00:00.250+02:00"), in
// milliseconds; nullopt when malformed or impossible.
std::optional<std::int64_t> parseRfc3339(std::string_view text);
// Days from 1970-01-01 to a date of the proleptic Gregorian calendar; the days of a month (1 to 12).
std::int64_t daysFromCivil(std::int64_t year, unsigned month, unsigned day);
unsigned daysInMonth(std::int64_t year, unsigned month);
// "2024-05-01T12:00:00Z": seconds since the epoch as UTC text.
std::string isoTime(std::int64_t seconds);

// The smallest record key of a millisecond; the millisecond of a record key.
constexpr std::int64_t firstKeyOf(std::int64_t timeMs) { return timeMs << sequenceBits; }
constexpr std::int64_t timeOfKey(std::int64_t key) { return key >> sequenceBits; }

}  // namespace local
