/*
 * Reads a push request, as JSON or as snappy-compressed protobuf, into streams of finished record
 * lines. Both readers take the unit label out of a stream's labels once, then pass every entry
 * through lokiRecord and recordLine, so the two forms yield the same kind of record. Sizes and
 * nesting are checked before the costly step they guard, decompression or parsing. The first fault
 * refuses the whole body, and streams already read are dropped with it. A time that can be read
 * but that a record may not have is no fault: the arrival time takes its place.
 */
#include "local/collect/loki.h"

#include <charconv>

#include <push.pb.h>
#include <snappy.h>

namespace local {

namespace {

// Seconds of a time a record may have, so that seconds * 10^9 cannot overflow before it is checked.
constexpr std::int64_t recordTimeLimitSeconds = std::int64_t{1} << 33;

Failure malformed(const std::string& why) {
    return invalid("InvalidPush", "the body is not a push request: " + why);
}

// Nanoseconds since 1970 from their decimal text (or a number, which some clients send).
std::optional<std::int64_t> nanosOf(const Json& value) {
    // Only whole numbers are taken: 1.5 is neither an integer nor text, so it yields nullopt and
    // readLokiJson refuses the body.
    if (value.is_number_unsigned() || value.is_number_integer()) return value.get<std::int64_t>();
    if (!value.is_string()) return std::nullopt;
    const auto& text = value.get_ref<const std::string&>();
    std::int64_t nanos = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), nanos);
    // Parsing stops at the first character that is not part of the number, so the end is compared
    // too: "12x" is refused, as are empty text and a value too large for 64 bits. "-5" is read,
    // and the caller's usableNanos turns it down.
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return nanos;
}

// Sets aside the three names lokiRecord writes itself, so a sender's value under one of them is
// not overwritten. A later call with the same name replaces the earlier value. A "level" that is
// not text is kept as it came.
void putMember(Json& record, Json& displaced, const std::string& name, const Json& value) {
    if (name == "time" || name == "message" || name == "labels") displaced[name] = value;
    else if (name == "level" && value.is_string()) record[name] = levelOfName(value.get_ref<const std::string&>());
    else record[name] = value;
}

// A stream's labels without the one that names its unit, which goes to the stream.
Json takeUnitLabel(Json labels, LokiStream& stream) {
    if (auto unit = labels.find(lokiUnitLabel); unit != labels.end() && unit->is_string()) {
        // The text is copied out before the erase, which ends the iterator's validity. A unit
        // label that is not text stays among the ordinary labels, and stream.unit is left
        // untouched.
        stream.unit = unit->get<std::string>();
        labels.erase(unit);
    }
    return labels;
}

// A label name: a letter or "_", then letters, digits and "_".
bool isLabelName(std::string_view name) {
    auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
    if (name.empty() || !letter(name.front())) return false;
    for (char c : name) {
        if (!letter(c) && !(c >= '0' && c <= '9')) return false;
    }
    return true;
}

}  // namespace

// Walks the text once with the index i: {app="web", env="prod"} becomes
// {"app":"web","env":"prod"}. "{}" gives no labels, a comma before the closing brace is accepted,
// and the last value of a repeated name wins.
Result<Json> parseLabelText(std::string_view text) {
    // Quotes at most 200 bytes of the labels, so that a long text does not swell the error
    // message.
    auto refused = [&](const std::string& why) { return malformed("the labels " + std::string(text.substr(0, 200)) + " " + why); };
    std::size_t i = 0;
    auto skipBlanks = [&] {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    };
    skipBlanks();
    if (i >= text.size() || text[i] != '{') return refused("do not start with {");
    ++i;
    Json labels = Json::object();
    for (;;) {
        skipBlanks();
        if (i < text.size() && text[i] == '}') break;
        std::size_t nameStart = i;
        while (i < text.size() && text[i] != '=' && text[i] != ' ') ++i;
        std::string name(text.substr(nameStart, i - nameStart));
        if (!isLabelName(name)) return refused("hold a name that is not a label name");
        skipBlanks();
        // Both characters are checked to exist before they are read; no blank may stand between
        // the equals sign and the quote.
        if (i + 1 >= text.size() || text[i] != '=' || text[i + 1] != '"') return refused("lack =\"VALUE\" after " + name);
        i += 2;
        std::string value;
        for (; i < text.size() && text[i] != '"'; ++i) {
            // A backslash is dropped and the character after it taken literally, so \" does not
            // end the value; only \n is translated, to a line break.
            if (text[i] != '\\') {
                value.push_back(text[i]);
                continue;
            }
            // A backslash at the very end leaves i at the size, which the check after the loop
            // refuses as an unfinished value.
            if (++i >= text.size()) break;
            value.push_back(text[i] == 'n' ? '\n' : text[i]);
        }
        if (i >= text.size()) return refused("end inside a value");
        ++i;
        labels[name] = value;
        skipBlanks();
        if (i < text.size() && text[i] == ',') {
            ++i;
            continue;
        }
        skipBlanks();
        if (i >= text.size() || text[i] != '}') return refused("lack , or } after a value");
        break;
    }
    // Either way out of the loop leaves i on the closing brace, so only blanks may follow it.
    if (text.substr(i + 1).find_first_not_of(" \t") != std::string_view::npos) return refused("go on after }");
    return labels;
}

// Metadata goes in after the labels and so wins where both have a name. A label time="noon" ends
// up as "labels":{"time":"noon"} beside the record's real time. `nanos` is written as given, so
// callers pass one that usableNanos accepted, or the arrival.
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
    // Wraps the parser's reason again, so that a bad body is reported as InvalidPush and not as
    // InvalidJson.
    if (!request) return malformed(request.error().message);
    if (!request->is_object() || !request->contains("streams") || !(*request)["streams"].is_array()) {
        return malformed("it is not an object with a \"streams\" array");
    }
    std::vector<LokiStream> streams;
    std::size_t number = 0;
    for (const auto& stream : (*request)["streams"]) {
        // Counted from 1, for the error messages.
        ++number;
        const std::string where = "stream " + std::to_string(number);
        if (!stream.is_object()) return malformed(where + " is not an object");
        // A stream without a "stream" member is taken as having no labels; one whose "values" is
        // missing is refused below.
        Json labels = stream.contains("stream") ? stream["stream"] : Json::object();
        if (!labels.is_object()) return malformed(where + ": \"stream\" is not an object of labels");
        LokiStream out;
        labels = takeUnitLabel(std::move(labels), out);
        if (!stream.contains("values") || !stream["values"].is_array()) return malformed(where + " has no \"values\" array");
        for (const auto& value : stream["values"]) {
            // The size is tested before value[1] is read, so a short array is refused without
            // reaching past its end.
            if (!value.is_array() || value.size() < 2 || value.size() > 3 || !value[1].is_string()) {
                return malformed(where + ": a value is not [\"NANOSECONDS\", \"LINE\"] or [..., {metadata}]");
            }
            auto nanos = nanosOf(value[0]);
            if (!nanos) return malformed(where + ": a value's time is not nanoseconds since 1970 as decimal text");
            const Json metadata = value.size() == 3 ? value[2] : Json::object();
            if (!metadata.is_object()) return malformed(where + ": a value's structured metadata is not an object");
            // The labels are reused for each entry of the stream; only the time, line and metadata
            // differ.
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

Result<std::vector<LokiStream>> readLokiProtobuf(std::string_view body, std::int64_t arrivalNanos,
                                                 const CollectLimits& limits) {
    std::size_t decodedSize = 0;
    // Reads just the length declared at the front of the compressed data, so an oversized body is
    // refused before memory is taken for it.
    if (!snappy::GetUncompressedLength(body.data(), body.size(), &decodedSize)) {
        return malformed("it is not snappy-compressed protobuf");
    }
    if (decodedSize > limits.maxDecodedBytes) {
        return malformed("it decodes to " + std::to_string(decodedSize) + " bytes, more than the limit of " +
                         std::to_string(limits.maxDecodedBytes) + " (--max-body-bytes)");
    }
    std::string decoded;
    if (!snappy::Uncompress(body.data(), body.size(), &decoded)) return malformed("its snappy compression is broken");
    ravix_push::PushRequest request;
    if (!request.ParseFromString(decoded)) return malformed("it is not a protobuf PushRequest");
    std::vector<LokiStream> streams;
    for (const auto& stream : request.streams()) {
        auto parsed = parseLabelText(stream.labels());
        // Passed on unwrapped, since parseLabelText has already put it in the form malformed
        // gives.
        if (!parsed) return std::move(parsed.error());
        LokiStream out;
        Json labels = takeUnitLabel(*std::move(parsed), out);
        for (const auto& entry : stream.entries()) {
            std::int64_t seconds = entry.timestamp().seconds();
            std::int64_t nanos = entry.timestamp().nanos();
            // The order matters: the seconds are bounded before they are multiplied. The limit of
            // 2^33 seconds makes about 8.59 * 10^18 nanoseconds, under the 9.22 * 10^18 a signed
            // 64-bit integer holds. Seconds 1714564800 with nanos 5 give 1714564800000000005, kept
            // to the last digit.
            bool usable = seconds >= 0 && seconds < recordTimeLimitSeconds && nanos >= 0 && nanos < 1000000000 &&
                          usableNanos(seconds * 1000000000 + nanos);
            Json metadata = Json::object();
            // A name repeated among the pairs keeps its last value.
            for (const auto& pair : entry.structured_metadata()) metadata[pair.name()] = pair.value();
            auto line = recordLine(lokiRecord(labels, usable ? seconds * 1000000000 + nanos : arrivalNanos,
                                              entry.line(), metadata),
                                   limits);
            if (!line) return malformed(line.error().message);
            out.lines.push_back(*std::move(line));
        }
        streams.push_back(std::move(out));
    }
    return streams;
}

}  // namespace local
