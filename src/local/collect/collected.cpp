/*
 * Turns sent times, severities and JSON values into the parts of a record line, and holds them to
 * the bounds in CollectLimits. Incoming JSON goes through parseBounded, which measures nesting on
 * the raw text before parsing; outgoing records go through recordLine, which measures the built
 * value before writing it and ends in withinRecordLimit. The usable-time checks say whether a sent
 * time may be kept, and nanosText does not ask them itself, so a caller decides first and formats
 * afterwards. Calls share nothing but constant tables.
 */
#include "local/collect/collected.h"

#include <cctype>
#include <utility>

#include "local/records/record.h"

namespace local {

namespace {

constexpr std::int64_t nanosPerSecond = 1000000000;

// The name has to be in lower case, because levelOfName compares it with text it has already
// lowered.
struct LevelName {
    std::string_view name;
    std::string_view level;
};

// Spellings of severities that loggers and collectors send, and the level each stands for.
constexpr LevelName levelNames[] = {
    {"trace", "trace"},     {"debug", "debug"},   {"dbg", "debug"},       {"info", "info"},
    {"information", "info"}, {"informational", "info"}, {"notice", "info"}, {"warn", "warn"},
    {"warning", "warn"},    {"error", "error"},   {"err", "error"},       {"fatal", "fatal"},
    {"critical", "fatal"},  {"crit", "fatal"},    {"alert", "fatal"},     {"emerg", "fatal"},
    {"emergency", "fatal"}, {"panic", "fatal"},
};

// A date of the proleptic Gregorian calendar, from days since 1970-01-01 (0 or more).
struct Civil {
    std::int64_t year;
    unsigned month, day;
};
// Day 0 becomes 719468, which is era 4, day 135080 of that era, year 369 of it and day 306 of a
// year starting in March; shifted month 10 is January, day 1, and 369 + 1600 + 1 gives 1970.
Civil civilOfDays(std::int64_t days) {
    // Eras of 400 years from 0000-03-01, so that a leap day ends its year.
    days += 719468;
    const std::int64_t era = days / 146097;
    const auto dayOfEra = static_cast<unsigned>(days - era * 146097);
    // Takes out the leap days before dividing by 365: one less per four years, one back per
    // century, and one less on the era's last day, which would otherwise spill into a year 400.
    const unsigned yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    // March is month 0 here; each full run of five months from it has 153 days, so integer
    // division finds the month without a table of lengths.
    const unsigned shiftedMonth = (5 * dayOfYear + 2) / 153;
    const unsigned day = dayOfYear - (153 * shiftedMonth + 2) / 5 + 1;
    const unsigned month = shiftedMonth < 10 ? shiftedMonth + 3 : shiftedMonth - 9;
    return {static_cast<std::int64_t>(yearOfEra) + era * 400 + (month <= 2 ? 1 : 0), month, day};
}
// The first day of the year 10000: later dates take more than four digits of year.
constexpr std::int64_t lastWrittenDay = 2932897;

}  // namespace

std::string nanosText(std::int64_t unixNanos) {
    std::int64_t seconds = unixNanos / nanosPerSecond;
    if (unixNanos < 0 || seconds / 86400 >= lastWrittenDay) {
        std::string fraction = std::to_string(unixNanos % nanosPerSecond);
        std::string text = isoTime(seconds);  // "...:ssZ"
        text.pop_back();
        return text + "." + std::string(9 - fraction.size(), '0') + fraction + "Z";
    }
    // Written here rather than by the C library's time formatting, which cost as much as the rest of
    // an OTLP record's line.
    const Civil date = civilOfDays(seconds / 86400);
    const auto inDay = static_cast<unsigned>(seconds % 86400);
    char text[] = "YYYY-MM-DDThh:mm:ss.nnnnnnnnnZ";
    // Fills the field from its last digit backwards, so short values get leading zeros: put(5, 2,
    // 3) writes "03".
    auto put = [&](std::size_t at, std::size_t width, std::uint64_t value) {
        for (std::size_t i = width; i-- > 0; value /= 10) text[at + i] = static_cast<char>('0' + value % 10);
    };
    put(0, 4, static_cast<std::uint64_t>(date.year));
    put(5, 2, date.month);
    put(8, 2, date.day);
    put(11, 2, inDay / 3600);
    put(14, 2, inDay / 60 % 60);
    put(17, 2, inDay % 60);
    put(20, 9, static_cast<std::uint64_t>(unixNanos % nanosPerSecond));
    return std::string(text, sizeof text - 1);
}

bool usableNanos(std::int64_t unixNanos) {
    // The sign is tested apart from the limit because division truncates towards zero: -1 /
    // 1000000 is 0 and would pass as 1970.
    return unixNanos >= 0 && unixNanos / 1000000 < recordTimeLimitMs;
}

bool usableTimeText(std::string_view text) {
    auto ms = parseRfc3339(text);
    return ms && *ms >= 0 && *ms < recordTimeLimitMs;
}

bool usableTimeValue(const Json& value) {
    if (value.is_string()) return usableTimeText(value.get_ref<const std::string&>());
    if (!value.is_number()) return false;
    double seconds = value.get<double>();
    return seconds >= 0 && seconds <= static_cast<double>(maxPlausibleSeconds) &&
           seconds * 1000 < static_cast<double>(recordTimeLimitMs);
}

std::string levelOfName(std::string_view name) {
    std::string lower;
    // The cast to unsigned char matters: std::tolower is undefined for the negative values a plain
    // char may hold.
    for (char c : name) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    for (const auto& entry : levelNames) {
        if (entry.name == lower) return std::string(entry.level);
    }
    return lower;
}

std::optional<std::string> levelOfSeverityNumber(std::int64_t number) {
    // Four numbers a level, from TRACE (1 to 4) up to FATAL (21 to 24).
    static constexpr std::string_view levels[] = {"trace", "debug", "info", "warn", "error", "fatal"};
    if (number < 1 || number > 24) return std::nullopt;
    // Number 17 gives (17 - 1) / 4 = 4, "error"; the range check above keeps the index within 0 to
    // 5.
    return std::string(levels[(number - 1) / 4]);
}

// Adds one level per enclosing object or array, so {"a":[1]} is 2. It recurses as deep as the
// value nests.
int depthOf(const Json& value) {
    if (!value.is_structured()) return 0;
    int deepest = 0;
    for (const auto& inner : value) deepest = std::max(deepest, depthOf(inner));
    return deepest + 1;
}

bool nestsDeeperThan(std::string_view text, int limit) {
    int depth = 0;
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (inString) {
            // Steps over the escaped character, so that \" does not end the string and brackets
            // after it stay uncounted.
            if (c == '\\') ++i;
            else if (c == '"') inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '{' || c == '[') {
            if (++depth > limit) return true;
        } else if (c == '}' || c == ']') {
            --depth;
        }
    }
    return false;
}

Result<Json> parseBounded(std::string_view text, int maxDepth) {
    if (nestsDeeperThan(text, maxDepth)) {
        return invalid("InvalidJson", "it nests deeper than " + std::to_string(maxDepth) + " levels");
    }
    // With exceptions turned off, bad JSON comes back as a discarded value, tested next.
    Json parsed = Json::parse(text, nullptr, false);
    if (parsed.is_discarded()) return invalid("InvalidJson", "it is not valid JSON");
    return parsed;
}

Result<std::string> recordLine(const Json& record, const CollectLimits& limits) {
    if (depthOf(record) > limits.maxDepth) {
        return invalid("InvalidRecord", "the record nests deeper than " + std::to_string(limits.maxDepth) + " levels");
    }
    // An indent of -1 keeps the record on one line, since line breaks inside texts are written as
    // escapes; the replace handler stops dump from throwing on invalid UTF-8.
    return withinRecordLimit(record.dump(-1, ' ', false, Json::error_handler_t::replace), limits);
}

Result<std::string> withinRecordLimit(std::string line, const CollectLimits& limits) {
    // Counts bytes of the written line, escapes included; a line of exactly the limit passes.
    if (line.size() > limits.maxRecordBytes) {
        return invalid("InvalidRecord", "the record is " + std::to_string(line.size()) +
                                            " bytes, more than the limit of " + std::to_string(limits.maxRecordBytes) +
                                            " (--max-record-bytes)");
    }
    return line;
}

}  // namespace local
