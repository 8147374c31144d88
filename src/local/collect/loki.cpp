#include "local/collect/loki.h"

#include <charconv>

namespace local {

namespace {

Failure malformed(const std::string& why) {
    return invalid("InvalidPush", "the body is not a push request: " + why);
}

// Nanoseconds since 1970 from their decimal text (or a number, which some clients send).
std::optional<std::int64_t> nanosOf(const Json& value) {
    if (value.is_number_unsigned() || value.is_number_integer()) return value.get<std::int64_t>();
    if (!value.is_string()) return std::nullopt;
    const auto& text = value.get_ref<const std::string&>();
    std::int64_t nanos = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), nanos);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return nanos;
}

void putMember(Json& record, Json& displaced, const std::string& name, const Json& value) {
    if (name == "time" || name == "message" || name == "labels") displaced[name] = value;
    else if (name == "level" && value.is_string()) record[name] = levelOfName(value.get_ref<const std::string&>());
    else record[name] = value;
}

}  // namespace

Json lokiRecord(const Json& labels, std::int64_t nanos, const std::string& line, const Json& metadata) {
    Json record = Json::object();
    Json displaced = Json::object();
    for (const auto& [name, value] : labels.items()) putMember(record, displaced, name, value);
    if (metadata.is_object()) {
        for (const auto& [name, value] : metadata.items()) putMember(record, displaced, name, value);
    }
    if (!displaced.empty()) record["labels"] = std::move(displaced);
    record["time"] = nanosText(nanos);
    record["message"] = line;
    return record;
}

Result<std::vector<LokiStream>> readLokiJson(std::string_view body, std::int64_t arrivalNanos,
                                             const CollectLimits& limits) {
    auto request = parseBounded(body, limits.maxDepth);
    if (!request) return malformed(request.error().message);
    if (!request->is_object() || !request->contains("streams") || !(*request)["streams"].is_array()) {
        return malformed("it is not an object with a \"streams\" array");
    }
    std::vector<LokiStream> streams;
    std::size_t number = 0;
    for (const auto& stream : (*request)["streams"]) {
        ++number;
        const std::string where = "stream " + std::to_string(number);
        if (!stream.is_object()) return malformed(where + " is not an object");
        Json labels = stream.contains("stream") ? stream["stream"] : Json::object();
        if (!labels.is_object()) return malformed(where + ": \"stream\" is not an object of labels");
        LokiStream out;
        if (auto unit = labels.find(lokiUnitLabel); unit != labels.end() && unit->is_string()) {
            out.unit = unit->get<std::string>();
            labels.erase(unit);
        }
        if (!stream.contains("values") || !stream["values"].is_array()) return malformed(where + " has no \"values\" array");
        for (const auto& value : stream["values"]) {
            if (!value.is_array() || value.size() < 2 || value.size() > 3 || !value[1].is_string()) {
                return malformed(where + ": a value is not [\"NANOSECONDS\", \"LINE\"] or [..., {metadata}]");
            }
            auto nanos = nanosOf(value[0]);
            if (!nanos) return malformed(where + ": a value's time is not nanoseconds since 1970 as decimal text");
            const Json metadata = value.size() == 3 ? value[2] : Json::object();
            if (!metadata.is_object()) return malformed(where + ": a value's structured metadata is not an object");
            auto line = recordLine(lokiRecord(labels, usableNanos(*nanos) ? *nanos : arrivalNanos,
                                              value[1].get<std::string>(), metadata),
                                   limits);
            if (!line) return malformed(where + ": " + line.error().message);
            out.lines.push_back(*std::move(line));
        }
        streams.push_back(std::move(out));
    }
    return streams;
}

}  // namespace local
