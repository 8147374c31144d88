/*
 * Tests request values against the limits in checks.h and returns an empty status or the reason
 * for refusal, usually a phrase such as "must not be empty" that reads on from the parameter's
 * name. JSON types must be settled beforehand, because get_ref throws on a value of another type
 * and checkFields indexes members without looking for them first. Names, alias names and tag keys
 * share checkNameText, and bounded numbers share checkRange. No state is kept between calls, and a
 * check stops at the first problem it meets.
 */
#include "local/api/checks.h"

#include <algorithm>
#include <set>

#include "local/records/record.h"
#include "utf8/utf8.h"

namespace local {

namespace {

// C0, DEL and the C1 controls (U+0080 to U+009F, such as U+0085 NEXT LINE).
bool isControl(char32_t c) { return c < 0x20 || (c >= 0x7f && c <= 0x9f); }

// True when any character of well-formed UTF-8 text is a control character that `allowed` does not let through.
template <class Allowed>
bool holdsControl(std::string_view text, Allowed allowed) {
    // i is a byte offset moved on by the length of each decoded character, so a byte from 0x80 to
    // 0x9f inside a longer character is not mistaken for a C1 control.
    for (std::size_t i = 0; i < text.size();) {
        auto character = utf8::decode(text, i);
        // Length 0 would leave i where it is and loop forever, so it ends the scan and counts as a
        // refusal.
        if (character.length == 0) return true;
        if (isControl(character.code) && !allowed(character.code)) return true;
        i += character.length;
    }
    return false;
}

bool isBlank(unsigned char c) { return c == ' ' || c == '\t'; }

ravix::Status checkNameText(std::string_view text, bool allowEmpty) {
    if (text.empty()) {
        if (allowEmpty) return {};
        return "must not be empty";
    }
    // Counted in characters, not bytes: 64 two-byte letters take 128 bytes and still fit.
    if (utf8::characterCount(text) > maxNameLength) {
        return "is longer than " + std::to_string(maxNameLength) + " characters";
    }
    if (holdsControl(text, [](char32_t) { return false; })) {
        return "must not contain line breaks or other control characters";
    }
    if (text.find(',') != std::string_view::npos) return "must not contain a comma";
    // front and back need a non-empty text, which the first test of this function ensures.
    if (isBlank(text.front()) || isBlank(text.back())) return "must not begin or end with a blank";
    return {};
}

// Both bounds are accepted: with 1 and 3650, the value 3650 passes and 0 gives "must be from 1 to
// 3650".
ravix::Status checkRange(const Json& value, std::int64_t lowest, std::int64_t highest) {
    auto number = value.get<std::int64_t>();
    if (number < lowest || number > highest) {
        return "must be from " + std::to_string(lowest) + " to " + std::to_string(highest);
    }
    return {};
}

// Spelled out as ASCII ranges, so the locale has no say and the bytes of a non-ASCII letter fail.
bool isFieldNameCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
           c == '@' || c == '-';
}

}  // namespace

ravix::Status checkName(const Json& value) {
    return checkNameText(value.get_ref<const std::string&>(), false);
}

ravix::Status checkAliasName(const Json& value) {
    return checkNameText(value.get_ref<const std::string&>(), true);
}

ravix::Status checkDescription(const Json& value) {
    const auto& text = value.get_ref<const std::string&>();
    if (utf8::characterCount(text) > maxDescriptionLength) {
        return "is longer than " + std::to_string(maxDescriptionLength) + " characters";
    }
    bool badControl = holdsControl(text, [](char32_t c) { return c == '\t' || c == '\n' || c == '\r'; });
    if (badControl) return "must not contain control characters other than tab and line breaks";
    return {};
}

ravix::Status checkCode(const Json& value) {
    if (value.get_ref<const std::string&>().empty()) return "must not be empty";
    return {};
}

ravix::Status checkTtlDays(const Json& value) { return checkRange(value, 1, maxTtlDays); }

ravix::Status checkPageNumber(const Json& value) { return checkRange(value, 1, maxPageNumber); }

ravix::Status checkPageSize(const Json& value) { return checkRange(value, 1, maxPageSize); }

ravix::Status checkFields(const Json& value) {
    if (value.empty()) return "must hold at least one field";
    if (value.size() > maxIndexedFields) return "holds more than " + std::to_string(maxIndexedFields) + " fields";
    // The views point into the strings of value, which stays unchanged while the set lives.
    std::set<std::string_view> seen;
    for (std::size_t i = 0; i < value.size(); ++i) {
        const auto& name = value[i]["fieldName"].get_ref<const std::string&>();
        const auto& type = value[i]["dataType"].get_ref<const std::string&>();
        // Entries are counted from 1 in messages, so i = 0 reads "entry 1: ".
        std::string where = "entry " + std::to_string(i + 1) + ": ";
        // size counts bytes, which equals characters here because the permitted ones are all
        // ASCII.
        if (name.empty() || name.size() > maxFieldNameLength ||
            !std::all_of(name.begin(), name.end(), isFieldNameCharacter)) {
            return where + "fieldName \"" + name + "\" must be 1 to " + std::to_string(maxFieldNameLength) +
                   " letters, digits, \"_\", \".\", \"@\" or \"-\"";
        }
        if (type != "double" && type != "text") {
            return where + "dataType \"" + type + "\" must be double or text";
        }
        // insert reports false for a name already held. The comparison is exact, so "Id" and "id"
        // are two fields.
        if (!seen.insert(name).second) return where + "fieldName \"" + name + "\" is given twice";
    }
    return {};
}

ravix::Status checkTags(const Json& value) {
    // An object without members passes, unlike an empty field list.
    if (value.size() > maxTags) return "holds more than " + std::to_string(maxTags) + " tags";
    for (const auto& [key, tagValue] : value.items()) {
        if (auto checked = checkNameText(key, false); !checked) return "tag key \"" + key + "\" " + checked.error();
        if (utf8::characterCount(tagValue.get_ref<const std::string&>()) > 256) {
            return "tag \"" + key + "\" has a value longer than 256 characters";
        }
    }
    return {};
}

ravix::Status checkSeconds(const Json& value) {
    auto seconds = value.get<std::int64_t>();
    if (seconds < 0) return "must not be negative (seconds since 1970), got " + std::to_string(seconds);
    // A present-day time in milliseconds is about a thousand times its value in seconds, so one
    // upper bound tells the two apart. The bound itself still passes.
    if (seconds > maxPlausibleSeconds) {
        return "is " + std::to_string(seconds) + ", which looks like milliseconds; times are whole seconds since 1970";
    }
    return {};
}

ravix::Status checkTimeOrder(std::string_view startName, std::int64_t start, std::string_view endName, std::int64_t end) {
    // Equal times are refused because the end is excluded: 100 to 100 would hold nothing, while
    // 100 to 101 holds second 100.
    if (start < end) return {};
    return std::string(startName) + " " + std::to_string(start) + " must be before " + std::string(endName) + " " +
           std::to_string(end) + " (the range includes its start and excludes its end)";
}

}  // namespace local
