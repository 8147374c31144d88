#include "local/syslog/syslog_message.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <ctime>
#include <limits>

#include "local/records/record.h"
#include "utf8/utf8.h"

namespace local {

namespace {

constexpr std::array<std::string_view, 8> severityNames = {"emerg", "alert", "crit", "err",
                                                           "warning", "notice", "info", "debug"};
constexpr std::array<std::string_view, 24> facilityNames = {
    "kern",   "user",   "mail",   "daemon", "auth",   "syslog", "lpr",    "news",
    "uucp",   "cron",   "authpriv", "ftp",  "ntp",    "security", "console", "clock",
    "local0", "local1", "local2", "local3", "local4", "local5", "local6", "local7"};
constexpr std::array<std::string_view, 12> monthNames = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// What is left of the bytes as a reader walks through them.
struct Cursor {
    std::string_view rest;

    bool take(char c) {
        if (rest.empty() || rest.front() != c) return false;
        rest.remove_prefix(1);
        return true;
    }
    // The text up to the next blank (or the end), which is taken too.
    std::string_view word() {
        auto end = rest.find(' ');
        auto text = rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        return text;
    }
};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// "<PRI>": facility * 8 + severity, 0 to 191, written without leading zeros.
std::optional<int> readPriority(Cursor& at) {
    Cursor tried = at;
    if (!tried.take('<')) return std::nullopt;
    int value = 0, digits = 0;
    while (!tried.rest.empty() && isDigit(tried.rest.front()) && digits < 4) {
        if (digits == 1 && value == 0) return std::nullopt;
        value = value * 10 + (tried.rest.front() - '0');
        tried.rest.remove_prefix(1);
        ++digits;
    }
    if (digits == 0 || digits > 3 || value > 191 || !tried.take('>')) return std::nullopt;
    at = tried;
    return value;
}

// A stamp's time if the server keeps records of it.
std::optional<std::int64_t> keptTime(std::optional<std::int64_t> ms) {
    if (!ms || *ms < 0 || *ms >= recordTimeLimitMs) return std::nullopt;
    return ms;
}

// A header field of RFC 5424: "-" for none, else printable US-ASCII up to `limit` characters.
std::optional<std::string> headerField(Cursor& at, std::size_t limit) {
    auto text = at.word();
    if (text == "-") return std::string();
    if (text.empty() || text.size() > limit) return std::nullopt;
    for (char c : text) {
        if (c < 33 || c > 126) return std::nullopt;
    }
    return std::string(text);
}

// A name in structured data (SD-ID or PARAM-NAME): printable US-ASCII but '=', ' ', ']', '"'.
std::optional<std::string> sdName(Cursor& at) {
    std::size_t length = 0;
    while (length < at.rest.size() && length < 32) {
        char c = at.rest[length];
        if (c < 33 || c > 126 || c == '=' || c == ']' || c == '"') break;
        ++length;
    }
    if (length == 0) return std::nullopt;
    std::string name(at.rest.substr(0, length));
    at.rest.remove_prefix(length);
    return name;
}

// A PARAM-VALUE between quotes, its escapes \" \\ \] undone (any other backslash kept as sent).
std::optional<std::string> sdValue(Cursor& at) {
    if (!at.take('"')) return std::nullopt;
    std::string value;
    for (std::size_t i = 0; i < at.rest.size(); ++i) {
        char c = at.rest[i];
        if (c == '"') {
            at.rest.remove_prefix(i + 1);
            return value;
        }
        if (c == '\\' && i + 1 < at.rest.size() && std::string_view("\"\\]").find(at.rest[i + 1]) != std::string_view::npos) {
            c = at.rest[++i];
        }
        value += c;
    }
    return std::nullopt;
}

// A parameter given twice in one element keeps every value, in order, as a list.
void addParameter(Json& element, const std::string& name, std::string value) {
    if (!element.contains(name)) {
        element[name] = std::move(value);
        return;
    }
    Json& held = element[name];
    if (!held.is_array()) held = Json::array({held});
    held.push_back(std::move(value));
}

// STRUCTURED-DATA: "-", or one or more [SD-ID PARAM="VALUE" ...]. An SD-ID given twice (which the
// format forbids) adds its parameters to the first.
std::optional<Json> structuredData(Cursor& at) {
    Json data = Json::object();
    if (at.take('-')) return data;
    if (at.rest.empty() || at.rest.front() != '[') return std::nullopt;
    while (at.take('[')) {
        auto id = sdName(at);
        if (!id) return std::nullopt;
        Json& element = data[*id];
        if (element.is_null()) element = Json::object();
        while (at.take(' ')) {
            auto name = sdName(at);
            if (!name || !at.take('=')) return std::nullopt;
            auto value = sdValue(at);
            if (!value) return std::nullopt;
            addParameter(element, *name, *std::move(value));
        }
        if (!at.take(']')) return std::nullopt;
    }
    return data;
}

// The MSG part: a UTF-8 byte order mark at its start says the text is UTF-8 and is not kept, nor
// are blanks before the text (rsyslog, for one, keeps the blank that followed a BSD tag).
std::string messageText(std::string_view text) {
    constexpr std::string_view bom = "\xEF\xBB\xBF";
    if (text.substr(0, bom.size()) == bom) text.remove_prefix(bom.size());
    text.remove_prefix(std::min(text.find_first_not_of(' '), text.size()));
    return std::string(text);
}

// The header after "<PRI>1 "; false when it is not RFC 5424, leaving `message` as it was.
bool readRfc5424(Cursor at, SyslogMessage& message) {
    auto stamp = at.word();
    auto host = headerField(at, 255), app = headerField(at, 48), procId = headerField(at, 128),
         msgId = headerField(at, 32);
    if (stamp.empty() || !host || !app || !procId || !msgId) return false;
    auto data = structuredData(at);
    if (!data || !(at.rest.empty() || at.take(' '))) return false;
    message.format = SyslogFormat::Rfc5424;
    if (stamp != "-") {
        message.timeText = stamp;
        message.timeMs = keptTime(parseRfc3339(stamp));
    }
    message.host = *std::move(host);
    message.app = *std::move(app);
    message.procId = *std::move(procId);
    message.msgId = *std::move(msgId);
    message.structuredData = *std::move(data);
    message.message = messageText(at.rest);
    return true;
}

// Seconds since 1970 of a civil time read as UTC.
std::int64_t secondsAsUtc(const CivilTime& civil) {
    return daysFromCivil(civil.year, static_cast<unsigned>(civil.month), static_cast<unsigned>(civil.day)) * 86400 +
           civil.hour * 3600 + civil.minute * 60 + civil.second;
}

// "2024-05-01T12:00:00+02:00", to the second, with the zone's offset.
std::string localTimeText(const CivilTime& civil, std::int64_t utcSeconds) {
    std::int64_t offsetMinutes = (secondsAsUtc(civil) - utcSeconds) / 60;
    char sign = offsetMinutes < 0 ? '-' : '+';
    if (offsetMinutes < 0) offsetMinutes = -offsetMinutes;
    char text[40];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d%c%02d:%02d", civil.year, civil.month, civil.day,
                  civil.hour, civil.minute, civil.second, sign, static_cast<int>(offsetMinutes / 60),
                  static_cast<int>(offsetMinutes % 60));
    return text;
}

// "Mmm dd hh:mm:ss" (the day blank- or zero-padded), the year left at 0.
std::optional<CivilTime> readBsdStamp(Cursor& at) {
    std::string_view text = at.rest.substr(0, 15);
    if (text.size() < 15 || text[3] != ' ' || text[6] != ' ' || text[9] != ':' || text[12] != ':') return std::nullopt;
    CivilTime civil;
    civil.month = 0;
    for (std::size_t i = 0; i < monthNames.size(); ++i) {
        if (text.substr(0, 3) == monthNames[i]) civil.month = static_cast<int>(i) + 1;
    }
    auto twoDigits = [&](std::size_t from, bool blankAllowed) -> std::optional<int> {
        char high = text[from], low = text[from + 1];
        if (!isDigit(low) || !(isDigit(high) || (blankAllowed && high == ' '))) return std::nullopt;
        return (high == ' ' ? 0 : high - '0') * 10 + (low - '0');
    };
    auto day = twoDigits(4, true), hour = twoDigits(7, false), minute = twoDigits(10, false),
         second = twoDigits(13, false);
    if (civil.month == 0 || !day || !hour || !minute || !second || *day < 1 || *day > 31 || *hour > 23 ||
        *minute > 59 || *second > 60) {
        return std::nullopt;
    }
    civil.day = *day;
    civil.hour = *hour;
    civil.minute = *minute;
    civil.second = *second == 60 ? 59 : *second;  // a leap second is kept within its minute
    at.rest.remove_prefix(15);
    return civil;
}

// A BSD stamp names no year: of the year before, of and after the arrival, the one whose time lies
// nearest the arrival (a December stamp that arrives in January is of the year before).
void placeBsdStamp(CivilTime civil, const Arrival& arrival, SyslogMessage& message) {
    std::int64_t arrivalSeconds = arrival.timeMs / 1000;
    std::time_t now = static_cast<std::time_t>(arrivalSeconds);
    std::tm fields{};
    gmtime_r(&now, &fields);
    std::optional<std::int64_t> best;
    CivilTime bestCivil = civil;
    for (int year = fields.tm_year + 1900 - 1; year <= fields.tm_year + 1900 + 1; ++year) {
        civil.year = year;
        if (civil.day > static_cast<int>(daysInMonth(year, static_cast<unsigned>(civil.month)))) continue;
        auto seconds = arrival.zone ? arrival.zone(civil) : std::nullopt;
        if (!seconds) continue;
        auto distance = [&](std::int64_t s) { return s > arrivalSeconds ? s - arrivalSeconds : arrivalSeconds - s; };
        if (!best || distance(*seconds) < distance(*best)) {
            best = seconds;
            bestCivil = civil;
        }
    }
    if (!best || !keptTime(*best * 1000)) return;
    message.timeMs = *best * 1000;
    message.timeText = localTimeText(bestCivil, *best);
}

// The TAG of a BSD message: the program's name, a process id in brackets, then ':'. Nothing is
// taken when the word is not shaped like one.
bool readTag(Cursor& at, SyslogMessage& message) {
    auto end = at.rest.find_first_of("[: ");
    if (end == 0 || end == std::string_view::npos || at.rest[end] == ' ') return false;
    Cursor tried{at.rest.substr(end)};
    std::string procId;
    if (tried.take('[')) {
        auto close = tried.rest.find(']');
        if (close == std::string_view::npos || tried.rest.substr(0, close).find(' ') != std::string_view::npos) return false;
        procId = tried.rest.substr(0, close);
        tried.rest.remove_prefix(close + 1);
    }
    if (!tried.take(':') && procId.empty()) return false;
    message.app = at.rest.substr(0, end);
    message.procId = std::move(procId);
    tried.take(' ');
    at = tried;
    return true;
}

// The BSD form: an optional stamp (BSD, or RFC 3339 as some senders write), HOSTNAME, TAG, text.
// Without a stamp the whole text is the message, as RFC 3164 reads it.
void readBsd(Cursor at, const Arrival& arrival, SyslogMessage& message) {
    message.format = SyslogFormat::Bsd;
    bool stamped = false;
    if (auto civil = readBsdStamp(at)) {
        placeBsdStamp(*civil, arrival, message);
        stamped = at.take(' ');
    } else if (at.rest.size() > 4 && isDigit(at.rest[0]) && at.rest[4] == '-') {
        Cursor tried = at;
        auto stamp = tried.word();
        if (auto ms = keptTime(parseRfc3339(stamp))) {
            message.timeMs = ms;
            message.timeText = stamp;
            at = tried;
            stamped = true;
        }
    }
    if (stamped && !readTag(at, message)) {
        Cursor tried = at;
        auto host = tried.word();
        if (!host.empty() && host.find(':') == std::string_view::npos) {
            message.host = host;
            at = tried;
            readTag(at, message);
        }
    }
    message.message = messageText(at.rest);
}

// "2024-05-01T12:00:00.250Z": the arrival, to the millisecond it is known to.
std::string utcTimeText(std::int64_t ms) {
    std::string text = isoTime(ms / 1000);
    char fraction[8];
    std::snprintf(fraction, sizeof fraction, ".%03d", static_cast<int>(ms % 1000));
    return text.insert(text.size() - 1, fraction);
}

// Appends a JSON text: quotes, backslashes and control characters escaped, each byte that is not
// part of valid UTF-8 written as U+FFFD (a record line must be UTF-8), a NUL as \u0000.
void appendJsonText(std::string& out, std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    out += '"';
    for (std::size_t at = 0; at < text.size();) {
        auto byte = static_cast<unsigned char>(text[at]);
        if (byte >= 0x80) {
            auto c = utf8::decode(text, at);
            if (c.length == 0) {
                out += "\xEF\xBF\xBD";
                ++at;
            } else {
                out.append(text.substr(at, c.length));
                at += c.length;
            }
            continue;
        }
        if (byte == '"' || byte == '\\') {
            out += '\\';
            out += static_cast<char>(byte);
        } else if (byte == '\n') {
            out += "\\n";
        } else if (byte == '\r') {
            out += "\\r";
        } else if (byte == '\t') {
            out += "\\t";
        } else if (byte < 0x20) {
            out += "\\u00";
            out += hex[byte >> 4];
            out += hex[byte & 15];
        } else {
            out += static_cast<char>(byte);
        }
        ++at;
    }
    out += '"';
}

// Appends ,"name":"value" (without the comma for the first member).
void appendMember(std::string& out, std::string_view name, std::string_view value) {
    if (out.size() > 1) out += ',';
    out += '"';
    out += name;
    out += "\":";
    appendJsonText(out, value);
}

}  // namespace

std::string_view severityName(int severity) {
    return severity >= 0 && severity < 8 ? severityNames[static_cast<std::size_t>(severity)] : "";
}

std::string_view facilityName(int facility) {
    return facility >= 0 && facility < 24 ? facilityNames[static_cast<std::size_t>(facility)] : "";
}

LocalZone systemLocalZone() {
    return [](const CivilTime& civil) -> std::optional<std::int64_t> {
        // mktime takes a lock and looks at the zone's file on every call; a zone's offset holds for
        // a whole hour (changes fall on the hour), so each thread asks once an hour of stamps.
        thread_local std::int64_t cachedHour = std::numeric_limits<std::int64_t>::min();
        thread_local std::optional<std::int64_t> cachedOffset;
        std::int64_t asUtc = secondsAsUtc(civil);
        std::int64_t hour = asUtc / 3600 - (asUtc % 3600 < 0 ? 1 : 0);
        if (hour != cachedHour) {
            std::tm fields{};
            fields.tm_year = civil.year - 1900;
            fields.tm_mon = civil.month - 1;
            fields.tm_mday = civil.day;
            fields.tm_hour = civil.hour;
            fields.tm_isdst = -1;  // the zone's rules say whether summer time applies
            std::time_t seconds = std::mktime(&fields);
            bool failed = seconds == static_cast<std::time_t>(-1) && fields.tm_year != 69;
            cachedOffset = failed ? std::nullopt : std::optional<std::int64_t>(hour * 3600 - seconds);
            cachedHour = hour;
        }
        if (!cachedOffset) return std::nullopt;
        return asUtc - *cachedOffset;
    };
}

LocalZone fixedZone(int secondsEastOfUtc) {
    return [secondsEastOfUtc](const CivilTime& civil) -> std::optional<std::int64_t> {
        return secondsAsUtc(civil) - secondsEastOfUtc;
    };
}

SyslogMessage parseSyslogMessage(std::string_view bytes, const Arrival& arrival) {
    SyslogMessage message;
    // A trailing line break belongs to the framing some senders add, not to the text.
    while (!bytes.empty() && (bytes.back() == '\n' || bytes.back() == '\r')) bytes.remove_suffix(1);
    Cursor at{bytes};
    if (auto priority = readPriority(at)) {
        message.facility = *priority / 8;
        message.severity = *priority % 8;
    }
    Cursor afterVersion = at;
    if (afterVersion.take('1') && afterVersion.take(' ') && readRfc5424(afterVersion, message)) return message;
    readBsd(at, arrival, message);
    return message;
}

std::string syslogRecordLine(const SyslogMessage& message, std::int64_t arrivalMs) {
    // Written by hand, the time first: a listener makes one for every message it reads.
    std::string line;
    line.reserve(160 + message.message.size());
    line += "{";
    if (message.timeMs) {
        appendMember(line, "time", message.timeText);
    } else {
        appendMember(line, "time", utcTimeText(arrivalMs));
        if (!message.timeText.empty()) appendMember(line, "stamp", message.timeText);
    }
    appendMember(line, "level", severityName(message.severity));
    line += ",\"severity\":" + std::to_string(message.severity);
    appendMember(line, "facility", facilityName(message.facility));
    line += ",\"facilityCode\":" + std::to_string(message.facility);
    const std::pair<std::string_view, const std::string*> texts[] = {
        {"host", &message.host}, {"app", &message.app}, {"procid", &message.procId}, {"msgid", &message.msgId}};
    for (const auto& [name, value] : texts) {
        if (!value->empty()) appendMember(line, name, *value);
    }
    appendMember(line, "message", message.message);
    if (!message.structuredData.empty()) {
        line += ",\"sd\":";
        line += message.structuredData.dump(-1, ' ', false, Json::error_handler_t::replace);
    }
    line += "}";
    return line;
}

}  // namespace local
