// The one mapping of an OTLP log record, whichever encoding it came in, and its batch of lines.

#include <algorithm>
#include <array>
#include <string_view>

#include "local/collect/otlp.h"
#include "local/collect/otlp_batch.h"
#include "local/records/record.h"

namespace local {

namespace {

// These two resource attributes are lifted to the top of the record, as "app" and "host", when
// they hold text.
constexpr std::string_view serviceName = "service.name";
constexpr std::string_view hostName = "host.name";

// The members the mapping itself writes; an attribute of one of these names goes under "attributes".
constexpr std::array<std::string_view, 11> ownMembers = {"time",     "level",    "severity_number", "message",
                                                         "app",      "host",     "trace_id",        "span_id",
                                                         "scope",    "resource", "event_name"};

bool isOwnMember(const std::string& name) {
    for (auto own : ownMembers) {
        if (own == name) return true;
    }
    // "attributes" is reserved too, since displaced attributes are gathered there: one that is
    // itself named "attributes" ends up as attributes.attributes instead of clashing with the
    // group.
    return name == "attributes";
}

std::int64_t recordTime(const OtlpLog& log, std::int64_t arrivalNanos) {
    // A time of zero or below counts as unset, and one that usableNanos turns down is passed over
    // in the same way, so a bad event time falls back to the observed time and then to the
    // arrival. The arrival is returned without a check.
    if (log.timeNanos > 0 && usableNanos(log.timeNanos)) return log.timeNanos;
    if (log.observedNanos > 0 && usableNanos(log.observedNanos)) return log.observedNanos;
    return arrivalNanos;
}

void putResource(Json& record, const Json& resource) {
    Json rest = Json::object();
    for (const auto& [key, value] : resource.items()) {
        // Only text is lifted. A service.name of 7 stays in the rest, giving
        // "resource":{"service.name":7} and no "app".
        if (key == serviceName && value.is_string()) record["app"] = value;
        else if (key == hostName && value.is_string()) record["host"] = value;
        else rest[key] = value;
    }
    if (!rest.empty()) record["resource"] = std::move(rest);
}

}  // namespace

// The same mapping is written out a second time in otlpRecordLine, straight to text. A change to
// names, conditions or fallbacks here has to be made there as well, or the two will disagree.
Json otlpRecord(const OtlpLog& log, std::int64_t arrivalNanos) {
    Json record = Json::object();
    Json taken = Json::object();
    for (const auto& [key, value] : log.attributes.items()) {
        // The name alone decides, not whether the mapping goes on to write that member: an
        // attribute "host" goes under "attributes" even when the resource names no host. This
        // keeps a name's place the same from record to record.
        if (isOwnMember(key)) taken[key] = value;
        else record[key] = value;
    }
    if (!taken.empty()) record["attributes"] = std::move(taken);
    if (log.resource) putResource(record, *log.resource);
    record["time"] = nanosText(recordTime(log, arrivalNanos));
    // The text wins over the number when both are sent. With no text and a number that has no
    // level, the record gets no "level".
    if (!log.severityText.empty()) record["level"] = levelOfName(log.severityText);
    else if (auto level = levelOfSeverityNumber(log.severityNumber)) record["level"] = *level;
    // Zero is the unset number, so it is left out; other numbers are kept even when the level came
    // from the text.
    if (log.severityNumber != 0) record["severity_number"] = log.severityNumber;
    // The body keeps its JSON type, so a key-value list makes "message" an object.
    if (!log.body.is_null()) record["message"] = log.body;
    if (!log.traceId.empty()) record["trace_id"] = log.traceId;
    if (!log.spanId.empty()) record["span_id"] = log.spanId;
    if (!log.eventName.empty()) record["event_name"] = log.eventName;
    if (!log.scope.empty()) record["scope"] = log.scope;
    return record;
}

namespace {

// A value as the record line writes it: invalid UTF-8 replaced, as recordLine writes it.
std::string written(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

// A text as the record line writes it; most need no escape and are quoted as they are.
std::string writtenText(std::string_view text) {
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // One such byte sends the whole text through the JSON writer. Bytes from 0x80 up go there
        // although they may need no escape, because only the writer checks the UTF-8 and replaces
        // what is invalid.
        if (byte < 0x20 || byte >= 0x80 || c == '"' || c == '\\') return written(Json(std::string(text)));
    }
    std::string quoted;
    quoted.reserve(text.size() + 2);
    return quoted.append(1, '"').append(text).append(1, '"');
}

// The members of one record line, each with its value's text, and how deep the values nest.
class LineMembers {
public:
    // Takes `text` as finished JSON and leaves the depth alone, so it suits plain texts and
    // numbers; anything that can nest belongs in addValue. The name is kept as a view and must
    // outlive line(): attribute names live in the log, the others are literals.
    void add(std::string_view name, std::string text) { members_.push_back({name, std::move(text)}); }
    void addValue(std::string_view name, const Json& value) {
        deepest_ = std::max(deepest_, depthOf(value));
        add(name, written(value));
    }
    // The record object is itself one level around its deepest value.
    int depth() const { return deepest_ + 1; }
    // The line: members in name order, as a JSON object writes them.
    std::string line() {
        // Names do not repeat, as attributes come from a JSON object and those with a reserved
        // name are set aside, so the unstable sort still gives one fixed order.
        std::sort(members_.begin(), members_.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        std::size_t bytes = 2;
        // The 4 covers two quotes, a colon and a comma, and the 2 above the braces. For {"a":1}
        // this reserves 8 bytes where 7 are used. Names that need escapes can exceed it, and the
        // string then simply grows.
        for (const auto& [name, text] : members_) bytes += name.size() + text.size() + 4;
        std::string line;
        line.reserve(bytes);
        line.push_back('{');
        for (const auto& [name, text] : members_) {
            // Anything beyond the opening brace means a member came before, so a comma is due.
            if (line.size() > 1) line.push_back(',');
            // The name is quoted here, since an attribute's name may need escapes, while `text`
            // was made ready when it was added.
            line.append(writtenText(name)).append(1, ':').append(text);
        }
        line.push_back('}');
        return line;
    }

private:
    std::vector<std::pair<std::string_view, std::string>> members_;
    int deepest_ = 0;
};

}  // namespace

Result<std::string> otlpRecordLine(const OtlpLog& log, std::int64_t arrivalNanos, const CollectLimits& limits) {
    LineMembers members;
    Json taken;  // an object once it has a member: most records have none
    for (const auto& [key, value] : log.attributes.items()) {
        // A null Json turns into an object at its first use with a key, and empty() is true for
        // null, so the check after the loop covers the case of no displaced attribute.
        if (isOwnMember(key)) taken[key] = value;
        else members.addValue(key, value);
    }
    if (!taken.empty()) members.addValue("attributes", taken);
    if (log.resource) {
        // Starts as null for the same reason: a resource with nothing but its service and host
        // names costs no extra object and writes no "resource".
        Json rest;
        for (const auto& [key, value] : log.resource->items()) {
            if (key == serviceName && value.is_string()) members.addValue("app", value);
            else if (key == hostName && value.is_string()) members.addValue("host", value);
            else rest[key] = value;
        }
        if (!rest.empty()) members.addValue("resource", rest);
    }
    members.add("time", writtenText(nanosText(recordTime(log, arrivalNanos))));
    if (!log.severityText.empty()) members.add("level", writtenText(levelOfName(log.severityText)));
    else if (auto level = levelOfSeverityNumber(log.severityNumber)) members.add("level", writtenText(*level));
    // Written without quotes, so it stays a JSON number.
    if (log.severityNumber != 0) members.add("severity_number", std::to_string(log.severityNumber));
    if (!log.body.is_null()) members.addValue("message", log.body);
    if (!log.traceId.empty()) members.add("trace_id", writtenText(log.traceId));
    if (!log.spanId.empty()) members.add("span_id", writtenText(log.spanId));
    if (!log.eventName.empty()) members.add("event_name", writtenText(log.eventName));
    if (!log.scope.empty()) members.add("scope", writtenText(log.scope));
    // The depth is gathered while the members are added, so a record that is too deep is refused
    // before its line is sorted and joined.
    if (members.depth() > limits.maxDepth) {
        return invalid("InvalidRecord", "the record nests deeper than " + std::to_string(limits.maxDepth) + " levels");
    }
    // The length can be judged only on the finished line, escapes and replaced bytes included, so
    // this check comes last.
    return withinRecordLimit(members.line(), limits);
}

// A refused record does not stop the batch: its neighbours are still added, and only the count and
// one reason remain of it.
void addOtlpLog(OtlpBatch& batch, const OtlpLog& log, std::int64_t arrivalNanos, const CollectLimits& limits) {
    auto line = otlpRecordLine(log, arrivalNanos, limits);
    if (line) {
        batch.lines.push_back(*std::move(line));
        return;
    }
    // The count is compared before it goes up: the first refusal sees 0 and stores its reason, the
    // second sees 1 and only counts.
    if (batch.rejected++ == 0) batch.rejectedReason = line.error().message;
}

}  // namespace local
