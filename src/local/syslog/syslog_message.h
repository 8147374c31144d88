#pragma once
// Syslog messages, read from the bytes of one frame or datagram and turned into the record that a
// log unit stores: RFC 5424, and the older BSD form (RFC 3164) whose stamp has no year and no zone.
// Pure: the arrival time and the server's local zone come in as values.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "local/core/failure.h"

namespace local {

// A date and time without a zone, as a BSD stamp gives it (the year added by the reader).
struct CivilTime {
    int year = 1970, month = 1, day = 1, hour = 0, minute = 0, second = 0;
};

// Seconds since 1970 of a civil time in the server's local zone; nullopt when it does not exist there.
using LocalZone = std::function<std::optional<std::int64_t>(const CivilTime&)>;
// The zone of this process (TZ, else /etc/localtime).
LocalZone systemLocalZone();
// A zone a fixed number of seconds east of UTC, for tests.
LocalZone fixedZone(int secondsEastOfUtc);

// What a message is read against: when it arrived, and the zone a stamp without one is read in.
struct Arrival {
    std::int64_t timeMs = 0;
    LocalZone zone;
};

enum class SyslogFormat { Rfc5424, Bsd };

// One message, its fields as sent; empty texts are fields the message did not carry.
struct SyslogMessage {
    SyslogFormat format = SyslogFormat::Bsd;
    int facility = 1;  // user, as RFC 3164 says a message without a priority is
    int severity = 5;  // notice
    std::string timeText;          // RFC 3339, as the record shows it; empty: no usable stamp
    std::optional<std::int64_t> timeMs;
    std::string host, app, procId, msgId;
    Json structuredData = Json::object();  // SD-ID -> {PARAM-NAME: value, or [values] when repeated}
    std::string message;
};

// Reads one message. It never fails: a message whose header cannot be read keeps all its text as
// the message and the arrival time, so that nothing a client sends is lost.
SyslogMessage parseSyslogMessage(std::string_view bytes, const Arrival& arrival);

// The record of a message: one line of JSON with its "time" (the message's own stamp, else the
// arrival time), "level" (severity name), "severity" (its number), "facility" (name),
// "facilityCode", and "host", "app", "procid", "msgid", "message" and "sd" where the message has
// them. Bytes that are not UTF-8 become U+FFFD; a NUL is kept, escaped as \u0000.
std::string syslogRecordLine(const SyslogMessage& message, std::int64_t arrivalMs);

// The names of the eight severities and of the facilities (RFC 5424, table 1 and 2).
std::string_view severityName(int severity);
std::string_view facilityName(int facility);

}  // namespace local
