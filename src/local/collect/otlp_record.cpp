// The one mapping of an OTLP log record, whichever encoding it came in, and its batch of lines.

#include <array>
#include <string_view>

#include "local/collect/otlp.h"
#include "local/collect/otlp_batch.h"
#include "local/records/record.h"

namespace local {

namespace {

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
    return name == "attributes";
}

std::int64_t recordTime(const OtlpLog& log, std::int64_t arrivalNanos) {
    if (log.timeNanos > 0 && usableNanos(log.timeNanos)) return log.timeNanos;
    if (log.observedNanos > 0 && usableNanos(log.observedNanos)) return log.observedNanos;
    return arrivalNanos;
}

void putResource(Json& record, const Json& resource) {
    Json rest = Json::object();
    for (const auto& [key, value] : resource.items()) {
        if (key == serviceName && value.is_string()) record["app"] = value;
        else if (key == hostName && value.is_string()) record["host"] = value;
        else rest[key] = value;
    }
    if (!rest.empty()) record["resource"] = std::move(rest);
}

}  // namespace

Json otlpRecord(const OtlpLog& log, std::int64_t arrivalNanos) {
    Json record = Json::object();
    Json taken = Json::object();
    for (const auto& [key, value] : log.attributes.items()) {
        if (isOwnMember(key)) taken[key] = value;
        else record[key] = value;
    }
    if (!taken.empty()) record["attributes"] = std::move(taken);
    if (log.resource) putResource(record, *log.resource);
    record["time"] = nanosText(recordTime(log, arrivalNanos));
    if (!log.severityText.empty()) record["level"] = levelOfName(log.severityText);
    else if (auto level = levelOfSeverityNumber(log.severityNumber)) record["level"] = *level;
    if (log.severityNumber != 0) record["severity_number"] = log.severityNumber;
    if (!log.body.is_null()) record["message"] = log.body;
    if (!log.traceId.empty()) record["trace_id"] = log.traceId;
    if (!log.spanId.empty()) record["span_id"] = log.spanId;
    if (!log.eventName.empty()) record["event_name"] = log.eventName;
    if (!log.scope.empty()) record["scope"] = log.scope;
    return record;
}

void addOtlpLog(OtlpBatch& batch, const OtlpLog& log, std::int64_t arrivalNanos, const CollectLimits& limits) {
    auto line = recordLine(otlpRecord(log, arrivalNanos), limits);
    if (line) {
        batch.lines.push_back(*std::move(line));
        return;
    }
    if (batch.rejected++ == 0) batch.rejectedReason = line.error().message;
}

}  // namespace local
