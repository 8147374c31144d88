/*
 * Reads JSON log records and keeps the tables that searches use in step with them. parseRecord
 * runs a streaming scanner over one line and yields its time, its words and its member values;
 * storeRecordLines feeds these to a RecordWriter, which derives a key from the time and writes the
 * body, the full-text row and, through a FieldValueWriter, the grouped field values. The stored
 * body is the source of everything else: reindexing and removal parse it again and count on
 * getting the same words. No function here begins or commits a transaction, so after an error the
 * caller has partial writes to roll back.
 */
#include "local/records.h"

#include "local/id_lists.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <ctime>

namespace local {

namespace {

// Records nested deeper than this are refused: nothing a log line holds needs more.
constexpr int maxRecordDepth = 32;

// The result points into the caller's line and lives no longer than it. Carriage returns count as
// blank, so files with CRLF line ends read like the others.
std::string_view trimmedLine(std::string_view line) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    while (!line.empty() && blank(line.front())) line.remove_prefix(1);
    while (!line.empty() && blank(line.back())) line.remove_suffix(1);
    return line;
}

// Checks a time in whole seconds and turns it into milliseconds.
Expected<std::int64_t> secondsToMs(std::int64_t seconds, std::int64_t extraMs) {
    // The fraction counts too: half a second before 1970 is as negative as a whole one.
    if (seconds < 0 || seconds * 1000 + extraMs < 0) return std::string("time must not be negative");
    // Callers cap larger values at one past this limit before they call, so that those reach this
    // message without overflowing the multiplication by 1000.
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
Expected<std::int64_t> fractionalSecondsToMs(std::string_view raw) {
    // The sign must be caught in the text: the integer part of "-0.5" reads as 0, and the minus
    // would be lost.
    if (!raw.empty() && raw.front() == '-') return std::string("time must not be negative");
    auto point = raw.find('.');
    // An exponent shifts the decimal point, so the digits cannot be cut out of the text, and the
    // value goes through a double instead: "1.5e0" gives 1 whole second and 500 ms.
    if (raw.find_first_of("eE") != std::string_view::npos || point == std::string_view::npos) {
        double seconds = 0;
        std::from_chars(raw.data(), raw.data() + raw.size(), seconds);
        // Must come before the cast below, because converting a double that does not fit an
        // integer is undefined. Written as a negation, it also catches a value that compares false
        // with everything.
        if (!(seconds < static_cast<double>(maxPlausibleSeconds) + 1)) return secondsToMs(maxPlausibleSeconds + 1, 0);
        auto whole = static_cast<std::int64_t>(std::floor(seconds));
        return secondsToMs(whole, static_cast<std::int64_t>(std::floor((seconds - whole) * 1000)));
    }
    std::int64_t whole = 0;
    auto integerPart = raw.substr(0, point);
    // Fifteen digits stay below 10^15, so neither the integer nor its product with 1000 in
    // secondsToMs can overflow. Longer parts are reported as too large without being read.
    if (integerPart.size() > 15) return secondsToMs(maxPlausibleSeconds + 1, 0);
    std::from_chars(integerPart.data(), integerPart.data() + integerPart.size(), whole);
    std::int64_t ms = 0;
    auto fraction = raw.substr(point + 1);
    // Takes exactly three digits, with zeros for absent ones: "12.5" runs through 5, 50, 500 and
    // gives 12500 ms, while "12.3456" stops at 345 and gives 12345. Working on digits avoids the
    // rounding of a double, which could turn a fraction into the millisecond below it.
    for (std::size_t i = 0; i < 3; ++i) ms = ms * 10 + (i < fraction.size() ? fraction[i] - '0' : 0);
    return secondsToMs(whole, ms);
}

// Reads a record without building it: checks its shape, finds its time, gathers its words.
class RecordScanner : public nlohmann::json_sax<Json> {
public:
    // Empty until a top-level time member has been read. If the record repeats that member, the
    // last one stands.
    std::optional<std::int64_t> timeMs;
    // String and number values in the order they appear, one space between them. Names, booleans,
    // nulls and the time are left out. Removal depends on this text coming out the same again, so
    // a change to what goes in calls for reindexing the stored records.
    std::string text;
    std::string problem;

    // Nulls and booleans are checked for their place but add neither a word nor a member.
    bool null() override { return scalar(); }
    bool boolean(bool) override { return scalar(); }
    std::vector<MemberValue> members;

    // The member is kept before the time is handled, so the time can be found as a field as well,
    // though it never becomes a word.
    bool number_integer(number_integer_t value) override {
        number(static_cast<double>(value));
        if (atTime()) return setTime(secondsToMs(value, 0));
        return word(std::to_string(value));
    }
    bool number_unsigned(number_unsigned_t value) override {
        number(static_cast<double>(value));
        if (atTime()) {
            // Compared while still unsigned, since a value above the signed range would turn
            // negative in the cast and be reported as such.
            bool tooLarge = value > static_cast<number_unsigned_t>(maxPlausibleSeconds);
            return setTime(secondsToMs(tooLarge ? maxPlausibleSeconds + 1 : static_cast<std::int64_t>(value), 0));
        }
        return word(std::to_string(value));
    }
    bool number_float(number_float_t value, const string_t& raw) override {
        number(value);
        // Uses the number as written, not the parsed double, so that its decimal digits decide the
        // millisecond.
        if (atTime()) return setTime(fractionalSecondsToMs(raw));
        // One spelling for equal numbers: 1.0 and 1 both give the word "1", so a search finds
        // either.
        return word(canonicalNumber(value));
    }
    bool string(string_t& value) override {
        // The value is copied here because the same text is still needed below, as the time or as
        // a word.
        if (auto path = memberPath()) addMember(MemberValue{std::move(*path), false, 0, value});
        if (atTime()) {
            auto ms = parseRfc3339(value);
            if (!ms) return fail("time \"" + value + "\" is not an RFC 3339 date and time");
            // Division truncates toward zero, so a time half a second before 1970 arrives as 0
            // seconds and -500 ms; secondsToMs looks at the sum for this reason.
            return setTime(secondsToMs(*ms / 1000, *ms % 1000));
        }
        return word(value);
    }
    bool binary(binary_t&) override { return fail("binary values are not JSON"); }
    bool start_object(std::size_t) override {
        // The level is pushed before open() raises the depth, and close() takes both back, so the
        // stack and the depth describe the same nesting.
        levels_.push_back({false, {}});
        return open();
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override {
        // Only the outermost value must be an object; arrays inside it are fine.
        if (depth_ == 0) return fail("a record must be a JSON object");
        levels_.push_back({true, {}});
        return open();
    }
    bool end_array() override { return close(); }
    bool key(string_t& name) override {
        // Only a name directly in the record's own object counts. A nested member of the same name
        // is an ordinary value.
        timeNext_ = depth_ == 1 && name == timeMember;
        if (!levels_.empty()) levels_.back().key = name;
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) override {
        // The library's text names the column and what it read; drop its "[json.exception...]" tag.
        std::string what = error.what();
        // Skips the two characters of the tag's end as well; a message without a tag is kept
        // whole.
        auto tag = what.find("] ");
        return fail("not valid JSON: " + (tag == std::string::npos ? what : what.substr(tag + 2)));
    }

private:
    bool atTime() const { return timeNext_ && depth_ == 1; }
    bool open() {
        if (atTime()) return fail("time must be a number of seconds or an RFC 3339 text");
        timeNext_ = false;
        // The record's own object is level 1, so 32 levels pass and the 33rd is refused. Returning
        // false ends the parse there, which bounds the stack for hostile or broken input.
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
        std::string path;
        for (const auto& level : levels_) {
            // {"a":{"b":5}} gives the path "a.b". A name that contains a dot has no path, because
            // {"a.b":5} would otherwise claim the same one; values inside arrays and under empty
            // names have none either. They still add their words to the text.
            if (level.array || level.key.empty() || level.key.find('.') != std::string::npos) return std::nullopt;
            if (!path.empty()) path.push_back('.');
            path += level.key;
        }
        if (path.empty()) return std::nullopt;
        return path;
    }
    void number(double value) {
        // Infinities and NaN have no place in the sorted field values: flush() orders numbers with
        // <, which NaN would break.
        if (!std::isfinite(value)) return;
        if (auto path = memberPath()) addMember(MemberValue{std::move(*path), true, value, {}});
    }
    // Keeps the first value of a path, as a field condition reads the first of repeated members.
    void addMember(MemberValue member) {
        // Looks through the members kept so far, so the work grows with the square of their number
        // in one record.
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
        // The flag is cleared on every value taken, so it cannot carry over to the next one.
        timeNext_ = false;
        if (!text.empty()) text.push_back(' ');
        text.append(value);
        return true;
    }
    bool setTime(Expected<std::int64_t> ms) {
        timeNext_ = false;
        if (!ms) return fail(ms.error());
        timeMs = *ms;
        return true;
    }
    // Returning false makes the parser stop. The first message is kept, since it names the real
    // cause.
    bool fail(std::string message) {
        if (problem.empty()) problem = std::move(message);
        return false;
    }

    // One open object or array. The key is the latest name read in an object and stays empty for
    // an array.
    struct Level {
        bool array;
        std::string key;
    };

    int depth_ = 0;
    // True from reading the time's name until its value; atTime() checks the depth as well.
    bool timeNext_ = false;
    std::vector<Level> levels_;
};

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar.
std::int64_t daysFromCivil(std::int64_t year, unsigned month, unsigned day) {
    // Counts years from March, so January and February belong to the year before and a leap day
    // falls at the end. Traced for 1970-01-01: the year becomes 1969, era 4 with year 369 in it,
    // day 306 of the year and day 135080 of the era; 4 * 146097 + 135080 - 719468 is 0.
    year -= month <= 2;
    std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    auto yearOfEra = static_cast<unsigned>(year - era * 400);
    // Gives the days before a month counted from March without a table: for April, month 1, (153 +
    // 2) / 5 is 31, the length of March.
    unsigned dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + static_cast<std::int64_t>(dayOfEra) - 719468;
}

// The month must be from 1 to 12, as it indexes the table; parseRfc3339 checks that first. 2000 is
// a leap year and 1900 is not.
unsigned daysInMonth(std::int64_t year, unsigned month) {
    static constexpr unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : days[month - 1];
}

}  // namespace

std::string canonicalNumber(double value) {
    // Below 2^53 every integral double is exact, so its integer text is the same number.
    if (std::isfinite(value) && value == std::trunc(value) && std::fabs(value) < 9007199254740992.0) {
        // So 1e3 becomes "1000", and minus zero becomes "0".
        return std::to_string(static_cast<std::int64_t>(value));
    }
    char text[32];
    // Without a format or precision to_chars writes the shortest text that reads back as the same
    // double, and 32 characters hold the longest of them.
    auto end = std::to_chars(text, text + sizeof text, value).ptr;
    return std::string(text, end);
}

// Returns milliseconds since 1970, negative for earlier times; refusing those is left to the
// callers. The date and time sit at fixed positions, and the helpers below answer "no" for a
// position past the end, so a short text needs no length check of its own.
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
    // A space or a lower-case t is accepted between date and time, besides T.
    if (!year || !month || !day || !hour || !minute || !second || !at(4, "-") || !at(7, "-") || !at(10, "Tt ") ||
        !at(13, ":") || !at(16, ":")) {
        return std::nullopt;
    }
    // The order matters: the month is checked before daysInMonth uses it as an index. A leap
    // second, written as 60, is refused.
    if (*month < 1 || *month > 12 || *day < 1 || *day > daysInMonth(*year, *month) || *hour > 23 || *minute > 59 ||
        *second > 59) {
        return std::nullopt;
    }
    std::size_t i = 19;
    std::int64_t ms = 0;
    if (at(i, ".")) {
        std::size_t first = ++i;
        while (at(i, "0123456789")) {
            // Digits after the third are passed over, so the fraction is cut and not rounded.
            if (i - first < 3) ms = ms * 10 + (text[i] - '0');
            ++i;
        }
        // A point with no digit after it is refused.
        if (i == first) return std::nullopt;
        // Fills a short fraction up to milliseconds: ".5" reads as 5 and becomes 50, then 500.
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
        offsetMinutes = (*offsetHour * 60 + *offsetMinute) * (text[i] == '-' ? -1 : 1);
        i += 6;
    } else {
        return std::nullopt;
    }
    // Nothing may follow the zone, not even a blank.
    if (i != text.size()) return std::nullopt;
    std::int64_t seconds = daysFromCivil(*year, *month, *day) * 86400 + *hour * 3600 + *minute * 60 + *second -
                           offsetMinutes * 60;
    return seconds * 1000 + ms;
}

Expected<ParsedRecord> parseRecord(std::string_view line) {
    RecordScanner scanner;
    bool parsed = Json::sax_parse(line.begin(), line.end(), &scanner);
    // The scanner's own message comes first, as it says more than the fallback. Text after the
    // closing brace also fails here, because the parser expects the input to end there.
    if (!parsed) return scanner.problem.empty() ? std::string("not a JSON object") : scanner.problem;
    // A record may have no words at all, but it cannot do without a time, since its key is made
    // from it.
    if (!scanner.timeMs) return "no \"" + std::string(timeMember) + "\" member";
    return ParsedRecord{*scanner.timeMs, std::move(scanner.text), std::move(scanner.members)};
}

namespace {

// has_word_prefix(body, prefix): 1 when a word of the record's full text begins with `prefix`.
void hasWordPrefix(sqlite3_context* context, int, sqlite3_value** arguments) {
    const auto* words = static_cast<const Words*>(sqlite3_user_data(context));
    auto text = [](sqlite3_value* value) {
        // The text must be asked for before the byte count, because sqlite3_value_text may convert
        // the value and the count must belong to the converted form. A NULL becomes an empty view.
        const auto* bytes = reinterpret_cast<const char*>(sqlite3_value_text(value));
        return std::string_view(bytes ? bytes : "", static_cast<std::size_t>(sqlite3_value_bytes(value)));
    };
    const std::string_view prefix = text(arguments[1]);
    auto record = parseRecord(text(arguments[0]));
    bool found = false;
    // A body that cannot be read matches nothing; the query goes on instead of failing.
    if (record) {
        auto onWord = [&](std::string_view word) {
            // Compares bytes, and the prefix is not split or folded here, so it must already have
            // the form the tokenizer gives words, as solePrefix returns it. Returning false stops
            // at the first match.
            found = word.substr(0, prefix.size()) == prefix;
            return !found;
        };
        words->each(record->text, FTS5_TOKENIZE_DOCUMENT, onWord);
    }
    sqlite3_result_int(context, found ? 1 : 0);
}

}  // namespace

Words::Words(sqlite3* handle) {
    fts5_api* api = nullptr;
    sqlite3_stmt* statement = nullptr;
    // FTS5 hands out its interface only this way: the query receives a pointer to `api` and fills
    // it in. If any part fails, `api` stays null and the tokenizer is never created, which the
    // other methods meet through ready().
    if (sqlite3_prepare_v2(handle, "SELECT fts5(?1)", -1, &statement, nullptr) == SQLITE_OK) {
        sqlite3_bind_pointer(statement, 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
        sqlite3_step(statement);
    }
    // Runs whether or not the statement was prepared; finalizing a null statement does nothing.
    sqlite3_finalize(statement);
    void* context = nullptr;
    if (!api || api->xFindTokenizer(api, "unicode61", &context, &methods_) != SQLITE_OK) return;
    // Reset on failure so that the destructor does not delete something that was never made.
    if (methods_.xCreate(context, nullptr, 0, &tokenizer_) != SQLITE_OK) tokenizer_ = nullptr;
}

Words::~Words() {
    if (tokenizer_) methods_.xDelete(tokenizer_);
}

bool Words::anyIn(std::string_view text) const {
    // Without a tokenizer the answer is "maybe", given as true.
    if (!ready()) return true;
    bool found = false;
    auto onWord = [&](std::string_view) {
        found = true;
        return false;
    };
    each(text, FTS5_TOKENIZE_QUERY, onWord);
    return found;
}

std::optional<std::string> Words::solePrefix(std::string_view text) const {
    if (!ready()) return std::nullopt;
    std::vector<std::string> found;
    auto onWord = [&](std::string_view word) {
        found.emplace_back(word);
        // Two words already settle the answer, so the rest of the text is not read.
        return found.size() < 2;
    };
    each(text, FTS5_TOKENIZE_QUERY | FTS5_TOKENIZE_PREFIX, onWord);
    // Text with no word, or with several, such as "disk full", cannot be looked up as the
    // beginning of one word.
    if (found.size() != 1) return std::nullopt;
    return found.front();
}

int registerWordPrefix(sqlite3* handle) {
    auto words = std::make_unique<Words>(handle);
    if (!words->ready()) return SQLITE_ERROR;
    // Ownership passes to SQLite here. It calls the deleter when the function is dropped or
    // replaced, and also when this registration fails, so nothing must be freed on an error.
    return sqlite3_create_function_v2(handle, "has_word_prefix", 2, SQLITE_UTF8 | SQLITE_DETERMINISTIC,
                                      words.release(), hasWordPrefix, nullptr, nullptr,
                                      [](void* words) { delete static_cast<Words*>(words); });
}

// Unit 12 becomes "u12". Insertion and removal must both use this form, as the full-text table
// forgets only what it is given back exactly.
std::string unitToken(std::int64_t unitId) { return std::string("u").append(std::to_string(unitId)); }

Expected<FieldValueWriter> FieldValueWriter::open(Connection& c, std::int64_t unitId) {
    std::vector<Field> fields;
    if (auto ran = c.run("SELECT field_name, position, data_type FROM index_fields WHERE unit_id = ?1"
                         " ORDER BY position",
                         {unitId}, [&](const Row& row) {
                             // Every type other than "double" is treated as text.
                             fields.push_back({row.text(0), row.integer(1), row.view(2) == "double"});
                         }); !ran) {
        return ran.error();
    }
    // The packed ids are bound as text, and the cast stores their bytes as a blob.
    auto number = c.prepare("INSERT INTO field_numbers (unit_id, field, value, first_id, ids)"
                            " VALUES (?1, ?2, ?3, ?4, CAST(?5 AS BLOB))");
    auto text = c.prepare("INSERT INTO field_texts (unit_id, field, value, first_id, ids)"
                          " VALUES (?1, ?2, ?3, ?4, CAST(?5 AS BLOB))");
    for (auto* prepared : {&number, &text}) {
        if (!*prepared) return prepared->error();
    }
    return FieldValueWriter(unitId, std::move(fields), *std::move(number), *std::move(text));
}

// Only gathers values in memory; rows are written by flush(), which must therefore run once more
// after the last record.
Status FieldValueWriter::add(std::int64_t recordId, const ParsedRecord& record) {
    for (const auto& member : record.members) {
        for (std::size_t field = 0; field < fields_.size(); ++field) {
            // The kind must match too: a number under a text field, or a string under a double
            // field, gets no row. The first is not converted, so a search on that field does not
            // find it.
            if (fields_[field].name != member.path || fields_[field].isDouble != member.isNumber) continue;
            waiting_.push_back({field, member.number, member.text, recordId});
        }
    }
    // A bound on what waits in memory, whatever the size of the batch.
    constexpr std::size_t maxWaiting = 200000;
    // Checked after a whole record, so the list may pass the bound by that record's values.
    // Flushing midway can leave one value with several short rows, each with its own first id.
    if (waiting_.size() < maxWaiting) return {};
    return flush();
}

// Sorting brings equal values together with their record ids ascending, which is what lets one row
// stand for many records.
Status FieldValueWriter::flush() {
    std::sort(waiting_.begin(), waiting_.end(), [&](const Waiting& a, const Waiting& b) {
        // fields_ is in position order, so its subscripts sort as the positions do.
        if (a.field != b.field) return a.field < b.field;
        // Text values carry the number 0 and numeric ones an empty text, so within a field only
        // one of these two comparisons decides.
        if (a.number != b.number) return a.number < b.number;
        if (a.text != b.text) return a.text < b.text;
        return a.recordId < b.recordId;
    });
    // One row for each run of records with the same value, cut every maxIds records so that a row
    // stays within its page.
    constexpr std::size_t maxIds = 128;
    auto sameValue = [](const Waiting& a, const Waiting& b) {
        return a.field == b.field && a.number == b.number && a.text == b.text;
    };
    Status inserted;
    std::vector<std::int64_t> ids;
    // Each pass handles one row and starts where the last one ended; the first failed insert ends
    // the loop. A value shared by 300 records makes rows of 128, 128 and 44 ids.
    for (std::size_t start = 0; start < waiting_.size() && inserted;) {
        const Waiting& value = waiting_[start];
        ids.clear();
        std::size_t end = start;
        for (; end < waiting_.size() && ids.size() < maxIds && sameValue(value, waiting_[end]); ++end) {
            // Equal ids are neighbours after the sort, so comparing with the last one keeps an id
            // from appearing twice in a row.
            if (ids.empty() || ids.back() != waiting_[end].recordId) ids.push_back(waiting_[end].recordId);
        }
        const auto& field = fields_[value.field];
        std::string packed = packIds(ids.data(), ids.size());
        inserted =
            field.isDouble
                ? insertNumber_.run({unitId_, field.position, value.number, ids.front(), std::string_view(packed)})
                : insertText_.run({unitId_, field.position, std::string_view(value.text), ids.front(),
                                   std::string_view(packed)});
        start = end;
    }
    // Cleared after a failure as well, so a second flush would write nothing; the caller has to
    // give up the whole batch.
    waiting_.clear();
    return inserted;
}

// Rebuilds the rows from the stored bodies. Deleting first makes it repeatable and covers fields
// that were removed or changed their type.
Status indexFieldValues(Connection& c, std::int64_t unitId) {
    for (const char* sql :
         {"DELETE FROM field_numbers WHERE unit_id = ?1", "DELETE FROM field_texts WHERE unit_id = ?1"}) {
        if (auto ran = c.run(sql, {unitId}); !ran) return ran.error();
    }
    auto opened = FieldValueWriter::open(c, unitId);
    if (!opened) return opened.error();
    auto& values = *opened;
    Status added;
    auto ran = c.run("SELECT id, body FROM records WHERE unit_id = ?1", {unitId}, [&](const Row& row) {
        // The callback cannot end the query, so after a failure it lets the remaining rows pass,
        // and the error is returned below.
        if (!added) return;
        auto parsed = parseRecord(row.view(1));
        if (parsed) added = values.add(row.integer(0), *parsed);
    });
    if (!ran) return ran;
    if (!added) return added;
    // Writes what add() left waiting, which for a small unit is everything.
    return values.flush();
}

// The units are listed first, so the rewriting starts only after that query has ended.
Status indexAllFieldValues(Connection& c) {
    std::vector<std::int64_t> units;
    if (auto ran = c.run("SELECT unit_id FROM unit_indexes", {},
                         [&](const Row& row) { units.push_back(row.integer(0)); }); !ran) {
        return ran.error();
    }
    for (auto unit : units) {
        if (auto done = indexFieldValues(c, unit); !done) return done.error();
    }
    return {};
}

// Only adds full-text rows and removes none, so the table must not yet hold these records. The
// field values are different: they are cleared unit by unit.
Status reindexAllRecords(Connection& c) {
    auto insert = c.prepare("INSERT INTO record_text (rowid, unit, text) VALUES (?1, ?2, ?3)");
    if (!insert) return insert.error();
    auto& insertText = *insert;
    Status inserted;
    // Every stored record was read when it arrived; one that no longer reads (it cannot happen
    // short of damage) keeps no words rather than stopping the upgrade.
    auto ran = c.run("SELECT id, unit_id, body FROM records", {}, [&](const Row& row) {
        if (!inserted) return;
        auto parsed = parseRecord(row.view(2));
        std::string_view text = parsed ? std::string_view(parsed->text) : std::string_view();
        inserted = insertText.run({row.integer(0), unitToken(row.integer(1)), text});
    });
    if (!ran) return ran;
    if (!inserted) return inserted;
    return indexAllFieldValues(c);
}

Expected<RecordWriter> RecordWriter::open(Connection& c, std::int64_t unitId) {
    std::int64_t arrival = 0;
    // One number for the whole writer: every record it adds carries the same arrival.
    if (auto ran = c.run("UPDATE counters SET value = value + 1 WHERE name = 'arrival' RETURNING value", {},
                         [&](const Row& row) { arrival = row.integer(0); }); !ran) {
        return ran.error();
    }
    // Stays -1 for an empty table, where max(id) is NULL, so any time from 1970 on counts as
    // newer. The maximum is taken over all units because they share one range of keys.
    std::int64_t largestKey = -1;
    if (auto ran = c.run("SELECT max(id) FROM records", {}, [&](const Row& row) {
          if (!row.isNull(0)) largestKey = row.integer(0);
        }); !ran) {
        return ran.error();
    }
    auto values = FieldValueWriter::open(c, unitId);
    if (!values) return values.error();
    auto insertRecord = c.prepare("INSERT INTO records (id, unit_id, arrival, body) VALUES (?1, ?2, ?3, ?4)");
    auto insertText = c.prepare("INSERT INTO record_text (rowid, unit, text) VALUES (?1, ?2, ?3)");
    auto lastKey = c.prepare("SELECT max(id) FROM records WHERE id BETWEEN ?1 AND ?2");
    for (auto* prepared : {&insertRecord, &insertText, &lastKey}) {
        if (!*prepared) return prepared->error();
    }
    return RecordWriter(unitId, arrival, largestKey, *std::move(insertRecord), *std::move(insertText),
                        *std::move(lastKey), *std::move(values));
}

// Each millisecond owns a block of 2^sequenceBits keys, so ordering by key is ordering by time.
// Take a block from 100 to 103 for illustration: with a largest key of 99 the record gets 100,
// with 101 it gets 102, and with 103 or more the table must be asked.
Expected<std::int64_t> RecordWriter::nextKey(std::int64_t timeMs) {
    const std::int64_t first = firstKeyOf(timeMs);
    const std::int64_t last = first + (std::int64_t{1} << sequenceBits) - 1;
    if (largestKey_ < first) return first;
    if (largestKey_ < last) return largestKey_ + 1;
    // Reached by a record older than the newest one, or when the newest key ends this block. An
    // empty block gives its first key, otherwise the one after the highest in use.
    std::int64_t key = first;
    if (auto ran = lastKey_.run({first, last}, [&](const Row& row) {
          if (!row.isNull(0)) key = row.integer(0) + 1;
        }); !ran) {
        return ran.error();
    }
    // Going on would take keys that belong to the next millisecond.
    if (key > last) {
        return "more than " + std::to_string(std::int64_t{1} << sequenceBits) + " records in the millisecond " +
               std::to_string(timeMs);
    }
    return key;
}

Status RecordWriter::add(std::string_view body, const ParsedRecord& record) {
    auto key = nextKey(record.timeMs);
    if (!key) return key.error();
    std::int64_t id = *key;
    // The full-text row below uses this same id as its rowid, which ties the two together.
    if (auto ran = insertRecord_.run({id, unitId_, arrival_, body}); !ran) return ran.error();
    if (auto ran = insertText_.run({id, std::string_view(token_), std::string_view(record.text)}); !ran) {
        return ran.error();
    }
    if (auto added = values_.add(id, record); !added) return added.error();
    // A late record gets a key below the largest, so the maximum must not move back. It is updated
    // only once all the inserts worked.
    largestKey_ = std::max(largestKey_, id);
    ++count_;
    return {};
}

// Stops at the first bad line with the earlier ones already inserted, so storing all or nothing
// depends on the caller's transaction.
Result<std::int64_t> storeRecordLines(Connection& c, std::int64_t unitId, const LineSource& next) {
    auto opened = RecordWriter::open(c, unitId);
    if (!opened) return storageFailure(opened.error());
    auto& writer = *opened;
    std::string_view line;
    // Blank lines are skipped but counted, so the number in an error is the line's place in the
    // input.
    for (std::int64_t number = 1; next(line); ++number) {
        line = trimmedLine(line);
        if (line.empty()) continue;
        auto parsed = parseRecord(line);
        if (!parsed) {
            return invalid("InvalidRecord", "line " + std::to_string(number) + ": " + parsed.error(),
                           Json{{"line", number}});
        }
        if (auto added = writer.add(line, *parsed); !added) {
            return invalid("InvalidRecord", "line " + std::to_string(number) + ": " + added.error(),
                           Json{{"line", number}});
        }
    }
    // Field values can still be waiting in memory at this point, so the count is returned only
    // after finish() has succeeded.
    if (auto done = writer.finish(); !done) return storageFailure(done.error());
    return writer.count();
}

// The words are not stored anywhere, so each body is parsed again to recover them. The text must
// equal what was indexed, or the index keeps stale entries.
Status removeUnitRecords(Connection& c, std::int64_t unitId) {
    // A contentless full-text table forgets a row only when told the words it indexed.
    auto forget = c.prepare("INSERT INTO record_text (record_text, rowid, unit, text) VALUES ('delete', ?1, ?2, ?3)");
    if (!forget) return forget.error();
    auto& forgetText = *forget;
    const std::string token = unitToken(unitId);
    Status forgotten;
    auto ran = c.run("SELECT id, body FROM records WHERE unit_id = ?1", {unitId}, [&](const Row& row) {
        if (!forgotten) return;
        auto parsed = parseRecord(row.view(1));
        // An unreadable body gives an empty text, the same as reindexAllRecords stores for it.
        std::string_view text = parsed ? std::string_view(parsed->text) : std::string_view();
        forgotten = forgetText.run({row.integer(0), std::string_view(token), text});
    });
    if (!ran) return ran;
    if (!forgotten) return forgotten;
    // The bodies go last because the step above reads them; once they are gone, the words could no
    // longer be forgotten.
    for (const char* sql : {"DELETE FROM field_numbers WHERE unit_id = ?1",
                            "DELETE FROM field_texts WHERE unit_id = ?1", "DELETE FROM records WHERE unit_id = ?1"}) {
        if (auto ran = c.run(sql, {unitId}); !ran) return ran.error();
    }
    return {};
}

// Whole seconds in UTC: 0 gives "1970-01-01T00:00:00Z". gmtime_r fills a local structure, so
// threads may call this at the same time.
std::string isoTime(std::int64_t seconds) {
    std::time_t when = static_cast<std::time_t>(seconds);
    std::tm fields{};
    gmtime_r(&when, &fields);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &fields);
    return text;
}

}  // namespace local
