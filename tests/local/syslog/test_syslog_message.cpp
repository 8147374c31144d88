// Syslog messages to records: each form a sender writes, read into the members a record holds, and
// every record a line that the record path stores.
#include <gtest/gtest.h>

#include "local/records/record.h"
#include "local/syslog/syslog_message.h"

namespace local {
namespace {

// 2026-01-02T03:04:05.678Z, a January day, so that a December stamp is of the year before.
constexpr std::int64_t januaryArrivalMs = 1767323045678;
// Two hours east of UTC, as the server's local zone.
const Arrival arrival{januaryArrivalMs, fixedZone(2 * 3600)};

// The line goes through parseRecord first, so each case also shows that the record can be stored.
// The check is an EXPECT because an ASSERT cannot be used in a function that returns a value; the
// line is therefore parsed and returned even after a failed check.
Json recordOf(std::string_view bytes, const Arrival& at = arrival) {
    auto line = syslogRecordLine(parseSyslogMessage(bytes, at), at.timeMs);
    auto stored = parseRecord(line);
    EXPECT_TRUE(stored.ok()) << line << ": " << (stored.ok() ? "" : stored.error());
    return Json::parse(line);
}

// The bytes are a std::string and not a C string, so that a case can hold a NUL. The expected
// record is compared as a whole, so a member too many fails a case just as a missing one does.
struct MappingCase {
    const char* name;
    std::string bytes;
    Json expected;  // the record, whole
};

TEST(SyslogMessageTest, EachFormReadsIntoItsRecord) {
    // The priority is facility times 8 plus severity: 165 is 20 * 8 + 5, local4 and notice, and 34
    // is 4 * 8 + 2, auth and crit. Fields given as "-" leave no member behind, while message is
    // there even when empty. A parameter given twice becomes an array, and "\n" in structured data
    // stays a backslash and an n, since only the quote, the backslash and the closing bracket are
    // escaped there. BSD stamps take the +02:00 of the arrival's zone.
    const MappingCase cases[] = {
        {"RFC 5424 with everything",
         "<165>1 2003-10-11T22:14:15.003000-07:00 mymachine.example.com evntslog 1234 ID47 "
         R"([exampleSDID@32473 iut="3" eventSource="Application" eventID="1011"][examplePriority@32473 class="high"])"
         " \xEF\xBB\xBF" "An application event log entry...",
         {{"time", "2003-10-11T22:14:15.003000-07:00"}, {"level", "notice"}, {"severity", 5}, {"facility", "local4"},
          {"facilityCode", 20}, {"host", "mymachine.example.com"}, {"app", "evntslog"}, {"procid", "1234"},
          {"msgid", "ID47"}, {"message", "An application event log entry..."},
          {"sd", {{"exampleSDID@32473", {{"iut", "3"}, {"eventSource", "Application"}, {"eventID", "1011"}}},
                  {"examplePriority@32473", {{"class", "high"}}}}}}},
        {"RFC 5424 with nil fields, no message, escapes and a repeated parameter",
         R"(<34>1 2003-10-11T22:14:15Z - - - - [a b="x\"y\]z\\" b="2" c="\n"])",
         {{"time", "2003-10-11T22:14:15Z"}, {"level", "crit"}, {"severity", 2}, {"facility", "auth"},
          {"facilityCode", 4}, {"message", ""}, {"sd", {{"a", {{"b", {"x\"y]z\\", "2"}}, {"c", "\\n"}}}}}}},
        {"RFC 5424 without a stamp gets the arrival time",
         "<14>1 - host app - - - hello",
         {{"time", "2026-01-02T03:04:05.678Z"}, {"level", "info"}, {"severity", 6}, {"facility", "user"},
          {"facilityCode", 1}, {"host", "host"}, {"app", "app"}, {"message", "hello"}}},
        {"RFC 5424 with a stamp past what is kept keeps it beside the arrival time",
         "<14>1 9999-01-01T00:00:00Z host app - - - far",
         {{"time", "2026-01-02T03:04:05.678Z"}, {"stamp", "9999-01-01T00:00:00Z"}, {"level", "info"}, {"severity", 6},
          {"facility", "user"}, {"facilityCode", 1}, {"host", "host"}, {"app", "app"}, {"message", "far"}}},
        {"BSD from logger: host, tag with a process id, the local zone, the year of the arrival",
         "<13>Jan  2 05:00:00 web1 myapp[42]: it works",
         {{"time", "2026-01-02T05:00:00+02:00"}, {"level", "notice"}, {"severity", 5}, {"facility", "user"},
          {"facilityCode", 1}, {"host", "web1"}, {"app", "myapp"}, {"procid", "42"}, {"message", "it works"}}},
        {"BSD stamp of December received in January is of the year before",
         "<30>Dec 31 23:59:58 web1 cron: tick",
         {{"time", "2025-12-31T23:59:58+02:00"}, {"level", "info"}, {"severity", 6}, {"facility", "daemon"},
          {"facilityCode", 3}, {"host", "web1"}, {"app", "cron"}, {"message", "tick"}}},
        {"BSD without a host",
         "<11>Jan 02 05:00:00 sshd[7]: refused",
         {{"time", "2026-01-02T05:00:00+02:00"}, {"level", "err"}, {"severity", 3}, {"facility", "user"},
          {"facilityCode", 1}, {"app", "sshd"}, {"procid", "7"}, {"message", "refused"}}},
        {"BSD without a tag",
         "<13>Jan  2 05:00:00 web1 just text: here",
         {{"time", "2026-01-02T05:00:00+02:00"}, {"level", "notice"}, {"severity", 5}, {"facility", "user"},
          {"facilityCode", 1}, {"host", "web1"}, {"message", "just text: here"}}},
        {"BSD with an RFC 3339 stamp, as rsyslog's precise templates write",
         "<13>2026-01-02T05:00:00.123456+02:00 web1 app: precise",
         {{"time", "2026-01-02T05:00:00.123456+02:00"}, {"level", "notice"}, {"severity", 5}, {"facility", "user"},
          {"facilityCode", 1}, {"host", "web1"}, {"app", "app"}, {"message", "precise"}}},
        {"no stamp: the whole text is the message, at the arrival time",
         "<0>kernel panic",
         {{"time", "2026-01-02T03:04:05.678Z"}, {"level", "emerg"}, {"severity", 0}, {"facility", "kern"},
          {"facilityCode", 0}, {"message", "kernel panic"}}},
        {"no priority: user.notice, as RFC 3164 says, and all of it kept",
         "<999>not a priority",
         {{"time", "2026-01-02T03:04:05.678Z"}, {"level", "notice"}, {"severity", 5}, {"facility", "user"},
          {"facilityCode", 1}, {"message", "<999>not a priority"}}},
        {"broken structured data: not RFC 5424, the text kept whole",
         "<13>1 2003-10-11T22:14:15Z h a - - [unclosed x=\"1\" rest",
         {{"time", "2026-01-02T03:04:05.678Z"}, {"level", "notice"}, {"severity", 5}, {"facility", "user"},
          {"facilityCode", 1}, {"message", "1 2003-10-11T22:14:15Z h a - - [unclosed x=\"1\" rest"}}},
        {"invalid UTF-8 becomes U+FFFD and a NUL is kept",
         std::string("<13>1 - h a - - - bad \xC3\x28 byte and a ") + '\0' + " nul",
         {{"time", "2026-01-02T03:04:05.678Z"}, {"level", "notice"}, {"severity", 5}, {"facility", "user"},
          {"facilityCode", 1}, {"host", "h"}, {"app", "a"},
          {"message", std::string("bad \xEF\xBF\xBD( byte and a ") + '\0' + " nul"}}},
        {"blanks before the text are dropped, as rsyslog leaves one after the structured data",
         "<11>1 2026-01-02T05:00:00.824643+00:00 vm billing 77 - -  invoice 0\n",
         {{"time", "2026-01-02T05:00:00.824643+00:00"}, {"level", "err"}, {"severity", 3}, {"facility", "user"},
          {"facilityCode", 1}, {"host", "vm"}, {"app", "billing"}, {"procid", "77"}, {"message", "invoice 0"}}},
        {"a trailing line break belongs to the framing",
         "<13>1 - h a - - - line\r\n",
         {{"time", "2026-01-02T03:04:05.678Z"}, {"level", "notice"}, {"severity", 5}, {"facility", "user"},
          {"facilityCode", 1}, {"host", "h"}, {"app", "a"}, {"message", "line"}}},
    };
    // The second recordOf is evaluated only when the comparison fails, to print the record that
    // was really made.
    for (const auto& c : cases) EXPECT_EQ(recordOf(c.bytes), c.expected) << c.name << "\n" << recordOf(c.bytes).dump();
}

// A BSD stamp has a month, a day and a time but no year, so the year must come from the arrival.
// The arrivals here lie close to the stamps, at the places where simply taking the arrival's year
// would go wrong.
TEST(SyslogMessageTest, BsdYearIsTheOneNearestTheArrival) {
    struct YearCase {
        const char* stamp;
        std::int64_t arrivalMs;
        const char* time;
    };
    // The second arrival is 2026-12-31T23:59:59Z and its stamp is two seconds later in 2027; read
    // as 2026 it would be almost a year old. The last arrival is 2026-02-28T12:00:00Z, when 29
    // February does not exist. Its expected time has milliseconds and a Z, the form of an arrival
    // time, where a stamp that was read ends in the zone's offset.
    const YearCase cases[] = {
        {"Dec 31 23:59:59", januaryArrivalMs, "2025-12-31T23:59:59+00:00"},   // the year before
        {"Jan  1 00:00:01", 1798761599000, "2027-01-01T00:00:01+00:00"},      // a clock ahead at New Year: the year after
        {"Jun 15 12:00:00", 1781524800000, "2026-06-15T12:00:00+00:00"},      // the year of the arrival
        {"Feb 29 12:00:00", 1709208000000, "2024-02-29T12:00:00+00:00"},      // a leap day in its leap year
        {"Feb 29 12:00:00", 1772280000000, "2026-02-28T12:00:00.000Z"},  // no leap year near: the arrival time
    };
    for (const auto& c : cases) {
        // A zone of offset 0 keeps the clock time of the stamp as it is, so that only the year is
        // under test.
        auto record = recordOf(std::string("<13>") + c.stamp + " h app: x", Arrival{c.arrivalMs, fixedZone(0)});
        EXPECT_EQ(record["time"], std::string(c.time)) << c.stamp;
    }
}

TEST(SyslogMessageTest, SystemZoneReadsTheStampInTheProcessZone) {
    // setenv changes the environment alone; tzset makes the C library take the zone from it. Both
    // act on the whole process, so the variable is removed again at the end, with another tzset.
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
    Arrival summer{1781524800000, systemLocalZone()};  // 2026-06-15T12:00:00Z
    EXPECT_EQ(recordOf("<13>Jun 15 14:00:00 h app: x", summer)["time"], "2026-06-15T14:00:00+02:00");
    // The arrival is in June, at +02:00, yet the January stamp gets +01:00: the offset belongs to
    // the date of the stamp and not to the moment of arrival.
    EXPECT_EQ(recordOf("<13>Jan 15 14:00:00 h app: x", summer)["time"], "2026-01-15T14:00:00+01:00");
    // Either side of the change to summer time, one stamp after the other.
    EXPECT_EQ(recordOf("<13>Mar 29 01:59:59 h app: x", summer)["time"], "2026-03-29T01:59:59+01:00");
    // Berlin's clocks jump from 02:00 to 03:00 on this day, so this stamp is one real second after
    // 01:59:59 although the clock shows an hour more.
    EXPECT_EQ(recordOf("<13>Mar 29 03:00:00 h app: x", summer)["time"], "2026-03-29T03:00:00+02:00");
    // This goes back before the change right after a stamp from behind it. An offset carried over
    // from the stamp before would give +02:00 here.
    EXPECT_EQ(recordOf("<13>Mar 29 01:30:00 h app: x", summer)["time"], "2026-03-29T01:30:00+01:00");
    unsetenv("TZ");
    tzset();
}

TEST(SyslogMessageTest, NamesOfSeveritiesAndFacilities) {
    const char* const severities[] = {"emerg", "alert", "crit", "err", "warning", "notice", "info", "debug"};
    // The index in the list is the severity's number, from 0 for emerg to 7 for debug.
    for (int s = 0; s < 8; ++s) EXPECT_EQ(severityName(s), severities[s]);
    EXPECT_EQ(facilityName(10), "authpriv");
    EXPECT_EQ(facilityName(23), "local7");
}

}  // namespace
}  // namespace local
