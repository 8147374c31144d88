#include "local/collect/collected.h"

#include <cctype>
#include <utility>

#include "local/records/record.h"

namespace local {

namespace {

constexpr std::int64_t nanosPerSecond = 1000000000;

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

}  // namespace

std::string nanosText(std::int64_t unixNanos) {
    std::int64_t seconds = unixNanos / nanosPerSecond;
    std::string fraction = std::to_string(unixNanos % nanosPerSecond);
    std::string text = isoTime(seconds);  // "...:ssZ"
    text.pop_back();
    return text + "." + std::string(9 - fraction.size(), '0') + fraction + "Z";
}

bool usableNanos(std::int64_t unixNanos) {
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
    return std::string(levels[(number - 1) / 4]);
}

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
    Json parsed = Json::parse(text, nullptr, false);
    if (parsed.is_discarded()) return invalid("InvalidJson", "it is not valid JSON");
    return parsed;
}

Result<std::string> recordLine(const Json& record, const CollectLimits& limits) {
    if (depthOf(record) > limits.maxDepth) {
        return invalid("InvalidRecord", "the record nests deeper than " + std::to_string(limits.maxDepth) + " levels");
    }
    return withinRecordLimit(record.dump(-1, ' ', false, Json::error_handler_t::replace), limits);
}

Result<std::string> withinRecordLimit(std::string line, const CollectLimits& limits) {
    if (line.size() > limits.maxRecordBytes) {
        return invalid("InvalidRecord", "the record is " + std::to_string(line.size()) +
                                            " bytes, more than the limit of " + std::to_string(limits.maxRecordBytes) +
                                            " (--max-record-bytes)");
    }
    return line;
}

}  // namespace local
