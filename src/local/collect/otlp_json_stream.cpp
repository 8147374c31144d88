// OTLP's JSON encoding read as it streams by: each log record is taken from the body's text into
// its plain form (OtlpLog) without the whole request being built as one JSON value first. Only
// attribute and body values become JSON values, as the mapping needs them.
//
// It reads what senders send: every member of the shape it expects, each at most once, of the type
// OTLP gives it. Anything else (a member of another type, a repeated member, a body that is not
// JSON) makes it give up, and the general reader, which knows every tolerated oddity and names
// every fault, reads the body again.

#include <charconv>
#include <cstdint>
#include <vector>

#include "local/collect/otlp.h"
#include "local/collect/otlp_batch.h"
#include "local/records/json_cursor.h"

namespace local {

namespace {

class OtlpJsonReader {
public:
    explicit OtlpJsonReader(std::string_view body) : in_{body} {}

    bool request(OtlpBatch& batch, std::int64_t arrivalNanos, const CollectLimits& limits) {
        Seen seen = 0;
        bool read = object([&](std::string_view name) {
            if (name != "resourceLogs") return skip();
            return once(seen, 0) && arrayOrNull([&] { return resourceLogs(batch, arrivalNanos, limits); });
        });
        return read && atEnd();
    }

private:
    // Which of an object's expected members came already: each may come once.
    using Seen = std::uint32_t;
    static bool once(Seen& seen, int member) {
        if (seen & (Seen{1} << member)) return false;
        seen |= Seen{1} << member;
        return true;
    }

    // One resource's logs, mapped once the whole object is read: its resource may come after them.
    bool resourceLogs(OtlpBatch& batch, std::int64_t arrivalNanos, const CollectLimits& limits) {
        Json resource = Json::object();
        std::vector<OtlpLog> logs;
        Seen seen = 0;
        bool read = object([&](std::string_view name) {
            if (name == "resource") {
                return once(seen, 0) && objectOrNull([&](std::string_view inner) {
                           if (inner != "attributes") return skip();
                           return keyValues(resource);
                       });
            }
            if (name == "scopeLogs") return once(seen, 1) && arrayOrNull([&] { return scopeLogs(logs); });
            return skip();
        });
        if (!read) return false;
        for (auto& log : logs) {
            log.resource = &resource;
            addOtlpLog(batch, log, arrivalNanos, limits);
        }
        return true;
    }

    bool scopeLogs(std::vector<OtlpLog>& logs) {
        const std::size_t first = logs.size();
        std::string scope;
        Seen seen = 0;
        bool read = object([&](std::string_view name) {
            if (name == "scope") {
                return once(seen, 0) && objectOrNull([&](std::string_view inner) {
                           return inner == "name" ? text(scope) : skip();
                       });
            }
            if (name == "logRecords") {
                return once(seen, 1) && arrayOrNull([&] { return logRecord(logs.emplace_back()); });
            }
            return skip();
        });
        for (std::size_t i = first; i < logs.size(); ++i) logs[i].scope = scope;
        return read;
    }

    bool logRecord(OtlpLog& log) {
        Seen seen = 0;
        return object([&](std::string_view name) {
            if (name == "timeUnixNano") return once(seen, 0) && integer(log.timeNanos);
            if (name == "observedTimeUnixNano") return once(seen, 1) && integer(log.observedNanos);
            if (name == "severityNumber") return once(seen, 2) && integer(log.severityNumber);
            if (name == "severityText") return once(seen, 3) && text(log.severityText);
            if (name == "body") return once(seen, 4) && anyValue(log.body);
            if (name == "attributes") return once(seen, 5) && keyValues(log.attributes);
            if (name == "traceId") return once(seen, 6) && text(log.traceId);
            if (name == "spanId") return once(seen, 7) && text(log.spanId);
            if (name == "eventName") return once(seen, 8) && text(log.eventName);
            return skip();
        });
    }

    // A list of key-value pairs into `object`, the last of a repeated key kept.
    bool keyValues(Json& into) {
        return arrayOrNull([&] {
            std::string key;
            Json value;
            Seen seen = 0;
            bool read = object([&](std::string_view name) {
                if (name == "key") return once(seen, 0) && text(key);
                if (name == "value") return once(seen, 1) && anyValue(value);
                return skip();
            });
            if (read) into[key] = std::move(value);
            return read;
        });
    }

    // An AnyValue: of several members, the one the general reader prefers, in this order.
    bool anyValue(Json& out) {
        if (takeNull()) return true;
        enum { String, Bool, Int, Double, Bytes, Array, Kvlist, Kinds };
        static constexpr std::string_view names[Kinds] = {"stringValue", "boolValue",  "intValue",   "doubleValue",
                                                          "bytesValue",  "arrayValue", "kvlistValue"};
        Json values[Kinds];
        Seen seen = 0;
        bool read = object([&](std::string_view name) {
            for (int kind = 0; kind < Kinds; ++kind) {
                if (name != names[kind]) continue;
                if (!once(seen, kind)) return false;
                if (kind == Int) {
                    std::int64_t number = 0;
                    if (!integer(number)) return false;
                    values[kind] = number;
                    return true;
                }
                if (kind == Array) return listValue(values[kind]);
                if (kind == Kvlist) return kvlistValue(values[kind]);
                return scalar(values[kind]);
            }
            return skip();
        });
        if (!read) return false;
        for (int kind = 0; kind < Kinds; ++kind) {
            if (seen & (Seen{1} << kind)) {
                out = std::move(values[kind]);
                return true;
            }
        }
        out = nullptr;  // an empty AnyValue
        return true;
    }
    bool listValue(Json& out) {
        out = Json::array();
        Seen seen = 0;
        return object([&](std::string_view name) {
            if (name != "values") return skip();
            return once(seen, 0) && arrayOrNull([&] { return anyValue(out.emplace_back()); });
        });
    }
    bool kvlistValue(Json& out) {
        out = Json::object();
        Seen seen = 0;
        return object([&](std::string_view name) {
            if (name != "values") return skip();
            return once(seen, 0) && keyValues(out);
        });
    }

    // A 64-bit integer as a number or decimal text, as OTLP writes them; absent when null.
    bool integer(std::int64_t& out) {
        if (takeNull()) return true;
        if (peek('"')) {
            std::string digits;
            if (!text(digits)) return false;
            std::uint64_t number = 0;
            auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
            out = static_cast<std::int64_t>(number);
            return error == std::errc() && end == digits.data() + digits.size();
        }
        Json number;
        if (!scalar(number)) return false;
        if (number.is_number_integer()) out = number.get<std::int64_t>();
        else if (number.is_number_unsigned()) out = static_cast<std::int64_t>(number.get<std::uint64_t>());
        return number.is_number_integer() || number.is_number_unsigned();
    }
    // A text; absent ("") when null.
    bool text(std::string& out) {
        if (takeNull()) return true;
        return string(out);
    }
    // A text, number, true, false or null as the JSON reader makes it.
    bool scalar(Json& out) {
        if (peek('"')) {
            std::string value;
            if (!string(value)) return false;
            out = std::move(value);
            return true;
        }
        const std::size_t start = in_.at;
        if (!skipScalar()) return false;
        const std::string_view token = in_.text.substr(start, in_.at - start);
        if (plainInteger(token, out)) return true;
        out = Json::parse(token, nullptr, false);
        return !out.is_discarded();
    }
    // An integer of up to 18 digits, read without the JSON reader; as it reads them, a negative
    // one signed and any other unsigned.
    static bool plainInteger(std::string_view token, Json& out) {
        const bool negative = !token.empty() && token.front() == '-';
        std::string_view digits = token.substr(negative ? 1 : 0);
        if (digits.empty() || digits.size() > 18 || (digits.size() > 1 && digits.front() == '0')) return false;
        std::uint64_t magnitude = 0;
        for (char c : digits) {
            if (c < '0' || c > '9') return false;
            magnitude = magnitude * 10 + static_cast<unsigned>(c - '0');
        }
        if (negative) out = -static_cast<std::int64_t>(magnitude);
        else out = magnitude;
        return true;
    }

    // An object, each member's value read by `member` (given its name).
    template <class Member>
    bool object(Member&& member) {
        skipBlanks();
        if (!take('{')) return false;
        skipBlanks();
        if (take('}')) return true;
        do {
            skipBlanks();
            std::string decoded;  // a name with escapes, decoded; most are read in place
            std::string_view name;
            if (!memberName(name, decoded)) return false;
            skipBlanks();
            if (!take(':')) return false;
            skipBlanks();
            if (!member(name)) return false;
            skipBlanks();
        } while (take(','));
        return take('}');
    }
    template <class Member>
    bool objectOrNull(Member&& member) { return takeNull() || object(std::forward<Member>(member)); }
    template <class Element>
    bool arrayOrNull(Element&& element) {
        skipBlanks();
        if (takeNull()) return true;
        if (!take('[')) return false;
        skipBlanks();
        if (take(']')) return true;
        do {
            skipBlanks();
            if (!element()) return false;
            skipBlanks();
        } while (take(','));
        return take(']');
    }

    // Any value, checked as JSON and left.
    bool skip() {
        skipBlanks();
        if (peek('{')) return object([&](std::string_view) { return skip(); });
        if (peek('[')) return arrayOrNull([&] { return skip(); });
        if (peek('"')) return string(skipped_);
        return skipScalar();
    }
    // A number, true, false or null, checked as the JSON grammar has them.
    bool skipScalar() {
        return in_.takeWord("true") || in_.takeWord("false") || in_.takeWord("null") || in_.number().has_value();
    }

    // A JSON text, its escapes decoded.
    bool string(std::string& out) {
        std::string_view view;
        if (!textView(view, out)) return false;
        if (view.data() != out.data()) out.assign(view);
        return true;
    }
    // A member's name: in place in the body when plain, else decoded into `decoded`.
    bool memberName(std::string_view& name, std::string& decoded) { return textView(name, decoded); }

    // A JSON text: `view` of it in place in the body when it is plain; one with escapes or bytes
    // beyond ASCII is read by the JSON reader, which also checks its UTF-8, into `decoded` (and
    // `view` shows that).
    bool textView(std::string_view& view, std::string& decoded) {
        const std::size_t start = in_.at;
        if (in_.plainText(view)) return true;
        in_.at = start;
        if (!take('"')) return false;
        while (in_.at < in_.text.size() && in_.text[in_.at] != '"') in_.at += in_.text[in_.at] == '\\' ? 2 : 1;
        if (!take('"')) return false;
        Json parsed = Json::parse(in_.text.substr(start, in_.at - start), nullptr, false);
        if (!parsed.is_string()) return false;
        decoded = std::move(parsed.get_ref<std::string&>());
        view = decoded;
        return true;
    }

    bool takeNull() {
        in_.skipBlanks();
        return in_.takeWord("null");
    }
    bool peek(char c) const { return in_.peek(c); }
    bool take(char c) { return in_.take(c); }
    void skipBlanks() { in_.skipBlanks(); }
    bool atEnd() { return in_.atEnd(); }

    JsonCursor in_;
    std::string skipped_;
};

}  // namespace

std::optional<OtlpBatch> readOtlpJsonAsItStreams(std::string_view body, std::int64_t arrivalNanos,
                                                const CollectLimits& limits) {
    // Three levels of envelope above each log record's own nesting, as the general reader allows;
    // checked first, so that the reader's recursion is bounded.
    if (nestsDeeperThan(body, limits.maxDepth + 8)) return std::nullopt;
    OtlpBatch batch;
    if (!OtlpJsonReader(body).request(batch, arrivalNanos, limits)) return std::nullopt;
    return batch;
}

}  // namespace local
