// The common shape of a bulk document, read in one pass: a flat object of plain members becomes its
// record line without a JSON value being built and written back. The line is the one the general
// path (bulkRecord, then recordLine) makes, byte for byte: members in name order, the last of a
// repeated name kept, numbers written as the JSON writer writes them.

#include <algorithm>
#include <charconv>
#include <cmath>

#include "local/collect/bulk.h"
#include "local/records/json_cursor.h"
#include "local/records/record.h"

namespace local {

namespace {

// One member of a flat document: its name and its value as the record line writes it.
struct FlatMember {
    std::string_view name;
    std::string_view text;   // the value's JSON text, unchanged from the document...
    std::string rewritten;   // ...or, when not empty, the text it is written as instead
    enum class Kind { Text, Number, Other } kind = Kind::Other;
    double number = 0;       // a number's value

    std::string_view written() const { return rewritten.empty() ? text : std::string_view(rewritten); }
    // A text's characters, without its quotes (plain: nothing in it is escaped).
    std::string_view unquoted() const { return text.substr(1, text.size() - 2); }
};

// Reads a flat object whose names and texts are plain (no escapes, control characters or bytes
// beyond ASCII), its numbers integers of up to 18 digits or finite decimals; anything else makes it
// give up, and the general reader takes the document.
class FlatDocumentReader {
public:
    explicit FlatDocumentReader(std::string_view line) : in_{line} {}

    bool read(std::vector<FlatMember>& members) {
        members.clear();
        in_.skipBlanks();
        if (!in_.take('{')) return false;
        in_.skipBlanks();
        if (in_.take('}')) return in_.atEnd();
        do {
            FlatMember member;
            in_.skipBlanks();
            if (!in_.plainText(member.name)) return false;
            in_.skipBlanks();
            if (!in_.take(':')) return false;
            in_.skipBlanks();
            if (!value(member)) return false;
            members.push_back(std::move(member));
            in_.skipBlanks();
        } while (in_.take(','));
        return in_.take('}') && in_.atEnd();
    }

private:
    bool value(FlatMember& member) {
        const std::size_t start = in_.at;
        if (in_.peek('"')) {
            member.kind = FlatMember::Kind::Text;
            std::string_view characters;
            if (!in_.plainText(characters)) return false;
            member.text = in_.text.substr(start, in_.at - start);
            return true;
        }
        if (in_.takeWord("true") || in_.takeWord("false") || in_.takeWord("null")) {
            member.text = in_.text.substr(start, in_.at - start);
            return true;
        }
        return number(member);
    }

    // A number as the JSON reader takes it; a decimal or exponent is written back as the writer
    // writes that double ("1.50" as "1.5"), an integer stays as it was sent.
    bool number(FlatMember& member) {
        auto number = in_.number();
        // "-0" too is left: the reader keeps it as the integer 0.
        if (!number || (number->integral && (number->integerDigits.size() > 18 ||
                                              (number->negative && number->integerDigits == "0")))) {
            return false;
        }
        member.kind = FlatMember::Kind::Number;
        member.text = number->text;
        const char* end = member.text.data() + member.text.size();
        if (number->integral) {
            std::int64_t value = 0;
            std::from_chars(member.text.data(), end, value);
            member.number = static_cast<double>(value);
            return true;
        }
        auto [stop, error] = std::from_chars(member.text.data(), end, member.number);
        if (error != std::errc() || stop != end || !std::isfinite(member.number)) return false;
        member.rewritten = Json(member.number).dump();
        return true;
    }

    JsonCursor in_;
};

// The members in name order, the last of each name kept, as a JSON object holds them.
void orderByName(std::vector<FlatMember>& members) {
    std::stable_sort(members.begin(), members.end(),
                     [](const FlatMember& a, const FlatMember& b) { return a.name < b.name; });
    auto kept = members.begin();
    for (auto at = members.begin(); at != members.end(); ++at) {
        if (std::next(at) != members.end() && std::next(at)->name == at->name) continue;
        if (kept != at) *kept = std::move(*at);
        ++kept;
    }
    members.erase(kept, members.end());
}

FlatMember* memberNamed(std::vector<FlatMember>& members, std::string_view name) {
    auto found = std::find_if(members.begin(), members.end(), [&](const FlatMember& m) { return m.name == name; });
    return found == members.end() ? nullptr : &*found;
}

std::string quotedText(std::string_view text) { return "\"" + std::string(text) + "\""; }

// The record's time as bulkRecord chooses it, as JSON text: "@timestamp", else a usable "time" of
// its own, else the arrival; a "time" it had that is not the record's becomes "time_original".
std::string recordTimeText(std::vector<FlatMember>& members, std::int64_t arrivalNanos,
                           std::optional<std::string>& original) {
    std::optional<std::string> time;
    if (const FlatMember* stamp = memberNamed(members, "@timestamp")) {
        if (stamp->kind == FlatMember::Kind::Text && usableTimeText(stamp->unquoted())) time = std::string(stamp->text);
        if (stamp->kind == FlatMember::Kind::Number) {
            if (auto text = bulkTimeOfMillis(stamp->number)) time = quotedText(*text);
        }
    }
    if (const FlatMember* own = memberNamed(members, timeMember)) {
        bool usable = own->kind == FlatMember::Kind::Text ? usableTimeText(own->unquoted())
                                                          : own->kind == FlatMember::Kind::Number &&
                                                                usableTimeValue(Json(own->number));
        if (!time && usable) time = std::string(own->written());
        else original = std::string(own->written());
    }
    return time ? *std::move(time) : quotedText(nanosText(arrivalNanos));
}

// Sets a member's written text, adding the member where the document had none.
void put(std::vector<FlatMember>& members, std::string_view name, std::string text) {
    if (FlatMember* member = memberNamed(members, name)) {
        member->rewritten = std::move(text);
        return;
    }
    FlatMember added;
    added.name = name;
    added.rewritten = std::move(text);
    members.insert(std::upper_bound(members.begin(), members.end(), added,
                                    [](const FlatMember& a, const FlatMember& b) { return a.name < b.name; }),
                   std::move(added));
}

}  // namespace

std::optional<Result<std::string>> flatBulkRecordLine(std::string_view document, std::int64_t arrivalNanos,
                                                      const CollectLimits& limits) {
    // Kept from one document to the next: a body's documents mostly have the same few members.
    thread_local std::vector<FlatMember> members;
    if (limits.maxDepth < 1 || !FlatDocumentReader(document).read(members)) return std::nullopt;
    orderByName(members);
    std::optional<std::string> original;
    std::string time = recordTimeText(members, arrivalNanos, original);
    if (original) put(members, "time_original", *std::move(original));
    put(members, timeMember, std::move(time));
    if (FlatMember* level = memberNamed(members, "level"); level && level->kind == FlatMember::Kind::Text) {
        level->rewritten = quotedText(levelOfName(level->unquoted()));
    }
    std::string line;
    line.reserve(document.size() + 64);
    line.push_back('{');
    for (const auto& member : members) {
        if (line.size() > 1) line.push_back(',');
        line.append("\"").append(member.name).append("\":").append(member.written());
    }
    line.push_back('}');
    return withinRecordLimit(std::move(line), limits);
}

}  // namespace local
