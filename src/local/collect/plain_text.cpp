/*
 * Turns one line of text into a record by trying three stamp readers in a fixed order, RFC 3339,
 * syslog, then common log format, and falls back to the load time when none gives a usable one.
 * Each reader returns nothing on a mismatch, so a malformed stamp passes the line on to the next
 * reader instead of failing it. An RFC 3339 stamp is kept as text, while the other two become UTC
 * seconds that must pass usableSeconds before they are formatted.
 */
#include "local/collect/plain_text.h"

#include <ctime>
#include <optional>

#include "local/records/record.h"

namespace local {

namespace {

constexpr std::string_view monthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::int64_t secondsPerDay = 86400;
// A common log format stamp lies within the first fields of its line.
constexpr std::size_t clfSearchBytes = 256;

// Gives 1 to 12. The match is exact, case included, so "oct" is no month and its stamp is refused.
std::optional<int> monthOf(std::string_view name) {
    for (int i = 0; i < 12; ++i) {
        if (monthNames[i] == name) return i + 1;
    }
    return std::nullopt;
}

// Decimal digits at [from, from + count) of text, with a blank allowed in front (a padded day).
std::optional<int> number(std::string_view text, std::size_t from, std::size_t count) {
    if (from + count > text.size()) return std::nullopt;
    int value = 0;
    bool seen = false;
    for (std::size_t i = from; i < from + count; ++i) {
        char c = text[i];
        // Blanks count only before the first digit: " 5" gives 5, while "5 " and "1 2" are
        // refused. A field of blanks alone leaves `seen` false and is refused at the end.
        if (c == ' ' && !seen) continue;
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
        seen = true;
    }
    if (!seen) return std::nullopt;
    return value;
}

// timegm reads the fields as UTC whatever zone the process runs in; mktime would apply the local
// one.
std::int64_t utcSeconds(int year, int month, int day, int hour, int minute, int second) {
    std::tm fields{};
    fields.tm_year = year - 1900;
    fields.tm_mon = month - 1;
    fields.tm_mday = day;
    fields.tm_hour = hour;
    fields.tm_min = minute;
    fields.tm_sec = second;
    return timegm(&fields);
}

// A leading RFC 3339 stamp ("2024-05-01T10:40:00Z", or with a blank for the T), as written.
std::optional<std::string> leadingRfc3339(std::string_view line) {
    // A blank at index 10 parts date from time, so the search for the stamp's end starts behind
    // it; from 0 it would cut the stamp down to its date. With no further blank, the whole line is
    // the candidate.
    std::size_t end = line.find(' ', line.size() > 10 && line[10] == ' ' ? 11 : 0);
    std::string_view stamp = line.substr(0, end);
    if (usableTimeText(stamp)) return std::string(stamp);
    return std::nullopt;
}

// A leading syslog stamp "Mmm dd hh:mm:ss", in the year that puts it nearest before the load time.
std::optional<std::int64_t> leadingSyslog(std::string_view line, std::int64_t loadSeconds) {
    // The length is tested first because the fixed indexes after it would otherwise read past the
    // end; "May  1 10:40:00" is exactly 15 characters.
    if (line.size() < 15 || line[3] != ' ' || line[6] != ' ' || line[9] != ':' || line[12] != ':') return std::nullopt;
    auto month = monthOf(line.substr(0, 3));
    auto day = number(line, 4, 2), hour = number(line, 7, 2), minute = number(line, 10, 2), second = number(line, 13, 2);
    if (!month || !day || !hour || !minute || !second || *day < 1 || *day > 31 || *hour > 23 || *minute > 59 ||
        *second > 59) {
        return std::nullopt;
    }
    std::time_t load = static_cast<std::time_t>(loadSeconds);
    std::tm now{};
    gmtime_r(&load, &now);
    int year = now.tm_year + 1900;
    std::int64_t seconds = utcSeconds(year, *month, *day, *hour, *minute, *second);
    // "Dec 31 23:59:00" loaded on 1 January 2025 first reads as the end of 2025, far ahead, and so
    // becomes 2024. A stamp only hours ahead of the load time keeps the load year.
    if (seconds > loadSeconds + secondsPerDay) seconds = utcSeconds(year - 1, *month, *day, *hour, *minute, *second);
    return seconds;
}

// A common log format stamp "[10/Oct/2024:13:55:36 -0700]" among the first fields.
std::optional<std::int64_t> commonLogStamp(std::string_view line) {
    auto open = line.substr(0, clfSearchBytes).find('[');
    // With its brackets the stamp is 28 characters, so the closing one sits 27 after the opening
    // one. Only the first bracket in the searched part is tried.
    if (open == std::string_view::npos || open + 28 > line.size() || line[open + 27] != ']') return std::nullopt;
    std::string_view s = line.substr(open + 1, 26);
    if (s[2] != '/' || s[6] != '/' || s[11] != ':' || s[14] != ':' || s[17] != ':' || s[20] != ' ' ||
        (s[21] != '+' && s[21] != '-')) {
        return std::nullopt;
    }
    auto month = monthOf(s.substr(3, 3));
    auto day = number(s, 0, 2), year = number(s, 7, 4), hour = number(s, 12, 2), minute = number(s, 15, 2),
         second = number(s, 18, 2), zoneHours = number(s, 22, 2), zoneMinutes = number(s, 24, 2);
    if (!month || !day || !year || !hour || !minute || !second || !zoneHours || !zoneMinutes || *day < 1 ||
        *day > 31 || *hour > 23 || *minute > 59 || *second > 59) {
        return std::nullopt;
    }
    // The zone says how far the written time is ahead of UTC, so it is subtracted: -0700 gives
    // -25200 seconds, and 13:55:36 becomes 20:55:36 UTC.
    std::int64_t offset = (*zoneHours * 60 + *zoneMinutes) * 60 * (s[21] == '-' ? -1 : 1);
    return utcSeconds(*year, *month, *day, *hour, *minute, *second) - offset;
}

// The limit is in milliseconds, hence the factor. A time before 1970 is refused too.
bool usableSeconds(std::int64_t seconds) { return seconds >= 0 && seconds * 1000 < recordTimeLimitMs; }

}  // namespace

Json plainTextRecord(std::string_view line, std::int64_t loadNanos) {
    Json time;
    if (auto stamp = leadingRfc3339(line)) {
        time = *stamp;
    } else if (auto seconds = leadingSyslog(line, loadNanos / 1000000000); seconds && usableSeconds(*seconds)) {
        time = isoTime(*seconds);
    } else if (auto clf = commonLogStamp(line); clf && usableSeconds(*clf)) {
        time = isoTime(*clf);
    } else {
        time = nanosText(loadNanos);
    }
    return Json{{std::string(timeMember), std::move(time)}, {"message", std::string(line)}};
}

}  // namespace local
