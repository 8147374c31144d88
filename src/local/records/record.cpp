#include "local/records/record.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <ctime>

#include "local/records/json_cursor.h"

namespace local {

namespace {

// Records nested deeper than this are refused: nothing a log line holds needs more.
constexpr int maxRecordDepth = 32;

// Checks a time in whole seconds and turns it into milliseconds.
ravix::Expected<std::int64_t> secondsToMs(std::int64_t seconds, std::int64_t extraMs) {
    // The fraction counts too: half a second before 1970 is as negative as a whole one.
    if (seconds < 0 || seconds * 1000 + extraMs < 0) return std::string("time must not be negative");
    if (seconds > maxPlausibleSeconds) {
        return "time " + std::to_string(seconds) +
               " looks like milliseconds; times are seconds since 1970 (a fraction is allowed)";
    }
    std::int64_t ms = seconds * 1000 + extraMs;
    if (ms >= recordTimeLimitMs) return "time " + std::to_string(seconds) + " is later than this server keeps";
    return ms;
}

// A number of seconds written with a fraction or an exponent, in milliseconds (the fraction cut to
// whole milliseconds).
ravix::Expected<std::int64_t> fractionalSecondsToMs(std::string_view raw) {
    if (!raw.empty() && raw.front() == '-') return std::string("time must not be negative");
    auto point = raw.find('.');
    if (raw.find_first_of("eE") != std::string_view::npos || point == std::string_view::npos) {
        double seconds = 0;
        std::from_chars(raw.data(), raw.data() + raw.size(), seconds);
        if (!(seconds < static_cast<double>(maxPlausibleSeconds) + 1)) return secondsToMs(maxPlausibleSeconds + 1, 0);
        auto whole = static_cast<std::int64_t>(std::floor(seconds));
        return secondsToMs(whole, static_cast<std::int64_t>(std::floor((seconds - whole) * 1000)));
    }
    std::int64_t whole = 0;
    auto integerPart = raw.substr(0, point);
    if (integerPart.size() > 15) return secondsToMs(maxPlausibleSeconds + 1, 0);
    std::from_chars(integerPart.data(), integerPart.data() + integerPart.size(), whole);
    std::int64_t ms = 0;
    auto fraction = raw.substr(point + 1);
    for (std::size_t i = 0; i < 3; ++i) ms = ms * 10 + (i < fraction.size() ? fraction[i] - '0' : 0);
    return secondsToMs(whole, ms);
}

// Reads a record without building it: checks its shape, finds its time, gathers its words.
class RecordScanner : public nlohmann::json_sax<Json> {
public:
    RecordScanner() { members.reserve(expectedMembers); }

    std::optional<std::int64_t> timeMs;
    std::string text;
    std::string problem;

    bool null() override { return scalar(); }
    bool boolean(bool) override { return scalar(); }
    std::vector<MemberValue> members;

    bool number_integer(number_integer_t value) override {
        number(static_cast<double>(value));
        if (atTime()) return setTime(secondsToMs(value, 0));
        return word(std::to_string(value));
    }
    bool number_unsigned(number_unsigned_t value) override {
        number(static_cast<double>(value));
        if (atTime()) {
            bool tooLarge = value > static_cast<number_unsigned_t>(maxPlausibleSeconds);
            return setTime(secondsToMs(tooLarge ? maxPlausibleSeconds + 1 : static_cast<std::int64_t>(value), 0));
        }
        return word(std::to_string(value));
    }
    bool number_float(number_float_t value, const string_t& raw) override {
        number(value);
        if (atTime()) return setTime(fractionalSecondsToMs(raw));
        return word(canonicalNumber(value));
    }
    bool string(string_t& value) override {
        if (auto path = memberPath()) addMember(MemberValue{std::move(*path), false, 0, value});
        if (atTime()) {
            auto ms = parseRfc3339(value);
            if (!ms) return fail("time \"" + value + "\" is not an RFC 3339 date and time");
            return setTime(secondsToMs(*ms / 1000, *ms % 1000));
        }
        return word(value);
    }
    bool binary(binary_t&) override { return fail("binary values are not JSON"); }
    bool start_object(std::size_t) override {
        levels_.push_back({false, {}});
        return open();
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override {
        if (depth_ == 0) return fail("a record must be a JSON object");
        levels_.push_back({true, {}});
        return open();
    }
    bool end_array() override { return close(); }
    bool key(string_t& name) override {
        timeNext_ = depth_ == 1 && name == timeMember;
        if (!levels_.empty()) levels_.back().key = name;
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) override {
        // The library's text names the column and what it read; drop its "[json.exception...]" tag.
        std::string what = error.what();
        auto tag = what.find("] ");
        return fail("not valid JSON: " + (tag == std::string::npos ? what : what.substr(tag + 2)));
    }

private:
    bool atTime() const { return timeNext_ && depth_ == 1; }
    bool open() {
        if (atTime()) return fail("time must be a number of seconds or an RFC 3339 text");
        timeNext_ = false;
        if (++depth_ > maxRecordDepth) return fail("nested deeper than " + std::to_string(maxRecordDepth) + " levels");
        return true;
    }
    bool close() {
        --depth_;
        if (!levels_.empty()) levels_.pop_back();
        return true;
    }
    // The dotted path of the current value when objects alone lead to it (as a field name reads it).
    std::optional<std::string> memberPath() const {
        // A member of the record itself, the common case, is its key.
        if (levels_.size() == 1) {
            const auto& level = levels_.front();
            if (level.array || level.key.empty() || level.key.find('.') != std::string::npos) return std::nullopt;
            return level.key;
        }
        std::string path;
        for (const auto& level : levels_) {
            if (level.array || level.key.empty() || level.key.find('.') != std::string::npos) return std::nullopt;
            if (!path.empty()) path.push_back('.');
            path += level.key;
        }
        if (path.empty()) return std::nullopt;
        return path;
    }
    void number(double value) {
        if (!std::isfinite(value)) return;
        if (auto path = memberPath()) addMember(MemberValue{std::move(*path), true, value, {}});
    }
    // Keeps the first value of a path, as a field condition reads the first of repeated members.
    void addMember(MemberValue&& member) {
        for (const auto& known : members) {
            if (known.path == member.path) return;
        }
        members.push_back(std::move(member));
    }
    bool scalar() {
        if (depth_ == 0) return fail("a record must be a JSON object");
        if (atTime()) return fail("time must be a number of seconds or an RFC 3339 text");
        return true;
    }
    bool word(std::string_view value) {
        if (depth_ == 0) return fail("a record must be a JSON object");
        timeNext_ = false;
        if (!text.empty()) text.push_back(' ');
        text.append(value);
        return true;
    }
    bool setTime(ravix::Expected<std::int64_t> ms) {
        timeNext_ = false;
        if (!ms) return fail(ms.error());
        timeMs = *ms;
        return true;
    }
    bool fail(std::string message) {
        if (problem.empty()) problem = std::move(message);
        return false;
    }

    struct Level {
        bool array;
        std::string key;
    };
    // Members a log line usually has at most: room for them is made once.
    static constexpr std::size_t expectedMembers = 8;

    int depth_ = 0;
    bool timeNext_ = false;
    std::vector<Level> levels_;
};

}  // namespace

std::int64_t daysFromCivil(std::int64_t year, unsigned month, unsigned day) {
    year -= month <= 2;
    std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    auto yearOfEra = static_cast<unsigned>(year - era * 400);
    unsigned dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + static_cast<std::int64_t>(dayOfEra) - 719468;
}

unsigned daysInMonth(std::int64_t year, unsigned month) {
    static constexpr unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : days[month - 1];
}

std::string canonicalNumber(double value) {
    // Below 2^53 every integral double is exact, so its integer text is the same number.
    if (std::isfinite(value) && value == std::trunc(value) && std::fabs(value) < 9007199254740992.0) {
        return std::to_string(static_cast<std::int64_t>(value));
    }
    char text[32];
    auto end = std::to_chars(text, text + sizeof text, value).ptr;
    return std::string(text, end);
}

std::optional<std::int64_t> parseRfc3339(std::string_view text) {
    auto digits = [&](std::size_t from, std::size_t count) -> std::optional<unsigned> {
        if (from + count > text.size()) return std::nullopt;
        unsigned value = 0;
        for (std::size_t i = from; i < from + count; ++i) {
            if (text[i] < '0' || text[i] > '9') return std::nullopt;
            value = value * 10 + static_cast<unsigned>(text[i] - '0');
        }
        return value;
    };
    auto at = [&](std::size_t i, std::string_view allowed) {
        return i < text.size() && allowed.find(text[i]) != std::string_view::npos;
    };
    auto year = digits(0, 4), month = digits(5, 2), day = digits(8, 2);
    auto hour = digits(11, 2), minute = digits(14, 2), second = digits(17, 2);
    if (!year || !month || !day || !hour || !minute || !second || !at(4, "-") || !at(7, "-") || !at(10, "Tt ") ||
        !at(13, ":") || !at(16, ":")) {
        return std::nullopt;
    }
    if (*month < 1 || *month > 12 || *day < 1 || *day > daysInMonth(*year, *month) || *hour > 23 || *minute > 59 ||
        *second > 59) {
        return std::nullopt;
    }
    std::size_t i = 19;
    std::int64_t ms = 0;
    if (at(i, ".")) {
        std::size_t first = ++i;
        while (at(i, "0123456789")) {
            if (i - first < 3) ms = ms * 10 + (text[i] - '0');
            ++i;
        }
        if (i == first) return std::nullopt;
        for (std::size_t kept = i - first; kept < 3; ++kept) ms *= 10;
    }
    std::int64_t offsetMinutes = 0;
    if (at(i, "Zz")) {
        ++i;
    } else if (at(i, "+-")) {
        auto offsetHour = digits(i + 1, 2), offsetMinute = digits(i + 4, 2);
        if (!offsetHour || !offsetMinute || !at(i + 3, ":") || *offsetHour > 23 || *offsetMinute > 59) {
            return std::nullopt;
        }
        // Signed before the sign is applied: the digits are unsigned.
        offsetMinutes = static_cast<std::int64_t>(*offsetHour * 60 + *offsetMinute) * (text[i] == '-' ? -1 : 1);
        i += 6;
    } else {
        return std::nullopt;
    }
    if (i != text.size()) return std::nullopt;
    std::int64_t seconds = daysFromCivil(*year, *month, *day) * 86400 + *hour * 3600 + *minute * 60 + *second -
                           offsetMinutes * 60;
    return seconds * 1000 + ms;
}

namespace {

ravix::Expected<ParsedRecord> recordOf(RecordScanner& scanner) {
    if (!scanner.timeMs) return "no \"" + std::string(timeMember) + "\" member";
    return ParsedRecord{*scanner.timeMs, std::move(scanner.text), std::move(scanner.members)};
}

// Reads the common shape of a log line, one object of plain members (texts without escapes or
// bytes beyond ASCII, numbers, true, false, null), and hands what it reads to the same scanner the
// general reader feeds, so both make the same record. Anything else, including every fault, makes
// it give up (false) and the general reader starts over: its messages are the ones users see.
class FlatRecordReader {
public:
    FlatRecordReader(std::string_view line, RecordScanner& scanner) : in_{line}, scanner_(scanner) {}

    bool read() {
        in_.skipBlanks();
        if (!in_.take('{')) return false;
        if (!scanner_.start_object(0)) return false;
        in_.skipBlanks();
        if (in_.take('}')) return scanner_.end_object() && in_.atEnd();
        do {
            in_.skipBlanks();
            if (!plainText(key_) || !scanner_.key(key_)) return false;
            in_.skipBlanks();
            if (!in_.take(':')) return false;
            in_.skipBlanks();
            if (!value()) return false;
            in_.skipBlanks();
        } while (in_.take(','));
        return in_.take('}') && scanner_.end_object() && in_.atEnd();
    }

private:
    bool value() {
        if (in_.peek('"')) return plainText(text_) && scanner_.string(text_);
        if (in_.takeWord("true")) return scanner_.boolean(true);
        if (in_.takeWord("false")) return scanner_.boolean(false);
        if (in_.takeWord("null")) return scanner_.null();
        return number();
    }

    // A JSON number as the general reader reads it: integers of up to 18 digits exactly, others as
    // doubles with their text; longer integers are left to the general reader.
    bool number() {
        auto number = in_.number();
        if (!number) return false;
        const std::string_view raw = number->text;
        if (!number->integral) {
            double value = 0;
            auto [end, error] = std::from_chars(raw.data(), raw.data() + raw.size(), value);
            if (error != std::errc() || end != raw.data() + raw.size()) return false;
            raw_.assign(raw);
            return scanner_.number_float(value, raw_);
        }
        if (number->integerDigits.size() > 18) return false;
        std::uint64_t magnitude = 0;
        for (char digit : number->integerDigits) magnitude = magnitude * 10 + static_cast<unsigned>(digit - '0');
        if (number->negative) return scanner_.number_integer(-static_cast<std::int64_t>(magnitude));
        return scanner_.number_unsigned(magnitude);
    }

    // A text without escapes, control characters or bytes beyond ASCII, into `out`.
    bool plainText(std::string& out) {
        std::string_view characters;
        if (!in_.plainText(characters)) return false;
        out.assign(characters);
        return true;
    }

    JsonCursor in_;
    RecordScanner& scanner_;
    std::string key_, text_, raw_;
};

}  // namespace

ravix::Expected<ParsedRecord> parseRecordInFull(std::string_view line) {
    RecordScanner scanner;
    bool parsed = Json::sax_parse(line.begin(), line.end(), &scanner);
    if (!parsed) return scanner.problem.empty() ? std::string("not a JSON object") : scanner.problem;
    return recordOf(scanner);
}

ravix::Expected<ParsedRecord> parseRecord(std::string_view line) {
    RecordScanner scanner;
    if (FlatRecordReader(line, scanner).read()) return recordOf(scanner);
    return parseRecordInFull(line);
}

std::string isoTime(std::int64_t seconds) {
    std::time_t when = static_cast<std::time_t>(seconds);
    std::tm fields{};
    gmtime_r(&when, &fields);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &fields);
    return text;
}

}  // namespace local
