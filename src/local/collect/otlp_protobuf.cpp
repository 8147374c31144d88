// The protobuf encoding of OTLP, read with the messages of otlp_logs.proto.

#include <otlp_logs.pb.h>

#include "local/collect/otlp.h"
#include "local/collect/otlp_batch.h"

namespace local {

namespace {

// Protobuf nests messages without a bound of its own beside its recursion limit; a value deeper
// than this is cut off as null, and the record path's depth check refuses the record.
constexpr int maxValueDepth = 40;

// Gives the raw id bytes the text form the JSON encoding already has: the byte 0xA7 becomes "a7".
// No bytes give "", which the mapping takes as absent.
std::string hexOf(const std::string& bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    // Read as unsigned char because a plain char may be negative from 0x80 up, and the shift would
    // then index before the start of `digits`.
    for (unsigned char c : bytes) {
        hex.push_back(digits[c >> 4]);
        hex.push_back(digits[c & 0x0f]);
    }
    return hex;
}

// Standard Base64 with padding, so that bytes look the same in a record whichever encoding brought
// them: "Man" gives "TWFu", "Ma" gives "TWE=" and "M" gives "TQ==".
std::string base64Of(const std::string& bytes) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    std::size_t i = 0;
    // Written as i + 2 < size rather than i < size - 2, which would wrap round for fewer than two
    // bytes, the size being unsigned.
    for (; i + 2 < bytes.size(); i += 3) {
        unsigned n = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                     static_cast<unsigned char>(bytes[i + 2]);
        // Three bytes make 24 bits, taken six at a time from the top: shifts 18, 12, 6 and 0.
        for (int shift = 18; shift >= 0; shift -= 6) text.push_back(alphabet[(n >> shift) & 63]);
    }
    // One or two bytes can be left. For "M" (0x4D), the top six bits are 19, T, and the low two
    // bits moved up are 16, Q; two signs of padding fill the group.
    if (i < bytes.size()) {
        unsigned n = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        text.push_back(alphabet[(n >> 18) & 63]);
        text.push_back(alphabet[(n >> 12) & 63]);
        text.push_back(i + 1 < bytes.size() ? alphabet[(n >> 6) & 63] : '=');
        text.push_back('=');
    }
    return text;
}

// Declared ahead because keyValues and valueOf call each other.
Json valueOf(const ravix_otlp::AnyValue& value, int depth);

Json keyValues(const google::protobuf::RepeatedPtrField<ravix_otlp::KeyValue>& list, int depth) {
    Json object = Json::object();
    // Values sit one level below their list, hence depth + 1. As in the JSON readers, the last of
    // a repeated key wins.
    for (const auto& pair : list) object[pair.key()] = valueOf(pair.value(), depth + 1);
    return object;
}

Json valueOf(const ravix_otlp::AnyValue& value, int depth) {
    // Stops the recursion itself: a value at depth 41 becomes null and nothing beneath it is
    // visited.
    if (depth > maxValueDepth) return nullptr;
    switch (value.value_case()) {
        case ravix_otlp::AnyValue::kStringValue: return value.string_value();
        case ravix_otlp::AnyValue::kBoolValue: return value.bool_value();
        case ravix_otlp::AnyValue::kIntValue: return value.int_value();
        case ravix_otlp::AnyValue::kDoubleValue: return value.double_value();
        case ravix_otlp::AnyValue::kBytesValue: return base64Of(value.bytes_value());
        case ravix_otlp::AnyValue::kArrayValue: {
            Json list = Json::array();
            for (const auto& inner : value.array_value().values()) list.push_back(valueOf(inner, depth + 1));
            return list;
        }
        // Passes `depth` unchanged because keyValues adds the level itself; adding one here too
        // would count a key-value list as two levels where an array counts as one.
        case ravix_otlp::AnyValue::kKvlistValue: return keyValues(value.kvlist_value().values(), depth);
        // A value with no kind set falls to the null below, as an empty AnyValue does in JSON.
        case ravix_otlp::AnyValue::VALUE_NOT_SET: break;
    }
    return nullptr;
}

std::string serialized(const google::protobuf::MessageLite& message) {
    std::string bytes;
    message.SerializeToString(&bytes);
    return bytes;
}

// Texts sent as protobuf are not checked for UTF-8 on the way in; a reply repeats none unchecked.
std::string validText(std::string_view text) {
    // Dumping replaces the invalid bytes, and parsing the result back removes the quotes and
    // escapes again. Valid text comes out unchanged, while a lone 0xFF byte becomes U+FFFD.
    auto quoted = Json(std::string(text)).dump(-1, ' ', false, Json::error_handler_t::replace);
    return Json::parse(quoted).get<std::string>();
}

}  // namespace

Result<OtlpBatch> readOtlpProtobuf(std::string_view body, std::int64_t arrivalNanos, const CollectLimits& limits) {
    ravix_otlp::ExportLogsServiceRequest request;
    // Nothing has been added to a batch yet when parsing fails, so the refusal leaves no partial
    // result.
    if (!request.ParseFromArray(body.data(), static_cast<int>(body.size()))) {
        return invalid("InvalidOtlp", "the body is not an OTLP protobuf ExportLogsServiceRequest");
    }
    OtlpBatch batch;
    for (const auto& resourceLogs : request.resource_logs()) {
        // Converted once for each resource and shared by pointer with its records, which are
        // mapped before it goes out of scope.
        Json resource = keyValues(resourceLogs.resource().attributes(), 0);
        for (const auto& scopeLogs : resourceLogs.scope_logs()) {
            for (const auto& record : scopeLogs.log_records()) {
                OtlpLog log;
                // A time beyond the signed range turns negative in the cast, and recordTime then
                // tries the next source.
                log.timeNanos = static_cast<std::int64_t>(record.time_unix_nano());
                log.observedNanos = static_cast<std::int64_t>(record.observed_time_unix_nano());
                log.severityNumber = record.severity_number();
                log.severityText = record.severity_text();
                if (record.has_body()) log.body = valueOf(record.body(), 0);
                log.attributes = keyValues(record.attributes(), 0);
                // Ids are bytes in this encoding but hex text in JSON; converting them here lets
                // the mapping treat both alike.
                log.traceId = hexOf(record.trace_id());
                log.spanId = hexOf(record.span_id());
                log.eventName = record.event_name();
                log.resource = &resource;
                log.scope = scopeLogs.scope().name();
                addOtlpLog(batch, log, arrivalNanos, limits);
            }
        }
    }
    return batch;
}

std::string otlpSuccessProtobuf(const OtlpBatch& batch) {
    ravix_otlp::ExportLogsServiceResponse reply;
    // Merely calling mutable_partial_success makes the submessage present, so it is left alone
    // when nothing was refused and the reply serializes to no bytes at all.
    if (batch.rejected > 0) {
        reply.mutable_partial_success()->set_rejected_log_records(batch.rejected);
        reply.mutable_partial_success()->set_error_message(validText(batch.rejectedReason));
    }
    return serialized(reply);
}

std::string otlpStatusProtobuf(int grpcCode, std::string_view message) {
    ravix_otlp::Status status;
    status.set_code(grpcCode);
    // The message may carry text from elsewhere, so it is made valid UTF-8 before it enters a
    // protobuf string field.
    status.set_message(validText(message));
    return serialized(status);
}

}  // namespace local
