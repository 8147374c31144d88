#include "local/collect/bulk.h"

#include <algorithm>
#include <cmath>

#include "local/records/json_cursor.h"
#include "local/records/record.h"

namespace local {

namespace {

// A line of the body, without a carriage return at its end.
std::string_view nextLine(std::string_view& body) {
    auto end = body.find('\n');
    std::string_view line = body.substr(0, end);
    body = end == std::string_view::npos ? std::string_view() : body.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

bool blank(std::string_view line) { return line.find_first_not_of(" \t") == std::string_view::npos; }

// The next line that is not blank; false at the end of the body.
bool nextContentLine(std::string_view& body, std::string_view& line) {
    while (!body.empty()) {
        line = nextLine(body);
        if (!blank(line)) return true;
    }
    return false;
}

void refuse(BulkItem& item, int status, std::string type, std::string reason) {
    item.status = status;
    item.errorType = std::move(type);
    item.reason = std::move(reason);
    item.line.clear();
}

// What an action line asks: its action, and the unit its metadata's "_index" names when that is a text.
struct ActionLine {
    std::string action;
    std::optional<std::string> index;
};

// The action line of most shippers that name the unit, {"ACTION":{"_index":"...",...}}, its
// metadata flat (plain names, texts without escapes, numbers, true, false, null), read without the
// JSON reader; nullopt for any other line, which the JSON reader takes.
std::optional<ActionLine> flatActionLine(std::string_view line) {
    JsonCursor in{line};
    ActionLine read;
    std::string_view action;
    in.skipBlanks();
    if (!in.take('{')) return std::nullopt;
    in.skipBlanks();
    if (!in.plainText(action)) return std::nullopt;
    in.skipBlanks();
    if (!in.take(':')) return std::nullopt;
    in.skipBlanks();
    if (!in.take('{')) return std::nullopt;
    in.skipBlanks();
    if (!in.take('}')) {
        do {
            std::string_view name, text;
            in.skipBlanks();
            if (!in.plainText(name)) return std::nullopt;
            in.skipBlanks();
            if (!in.take(':')) return std::nullopt;
            in.skipBlanks();
            const bool isText = in.peek('"');
            if (isText ? !in.plainText(text)
                       : !(in.takeWord("true") || in.takeWord("false") || in.takeWord("null") || in.number())) {
                return std::nullopt;
            }
            // The last "_index" counts, as a JSON object keeps the last of a repeated member.
            if (name == "_index") read.index = isText ? std::optional<std::string>(text) : std::nullopt;
            in.skipBlanks();
        } while (in.take(','));
        if (!in.take('}')) return std::nullopt;
    }
    in.skipBlanks();
    if (!in.take('}') || !in.atEnd()) return std::nullopt;
    read.action = action;
    return read;
}

// The action of an action line and its unit; an error when the line is no action at all.
Result<ActionLine> readAction(std::string_view line, std::size_t number) {
    // The action lines of most shippers carry no metadata, or little: they need no JSON reader.
    for (std::string_view bare : {R"({"index":{}})", R"({"create":{}})"}) {
        if (line == bare) return ActionLine{std::string(bare.substr(2, bare.size() - 7)), std::nullopt};
    }
    if (auto flat = flatActionLine(line)) return *std::move(flat);
    auto parsed = parseBounded(line, 4);
    auto malformed = [&](const std::string& why) {
        return invalid("MalformedBulk", "line " + std::to_string(number) + " should be an action " +
                                            "({\"index\":{...}} or {\"create\":{...}}): " + why,
                       Json{{"line", number}});
    };
    if (!parsed) return malformed(parsed.error().message);
    if (!parsed->is_object() || parsed->size() != 1) return malformed("it is not an object of one member");
    auto member = parsed->begin();
    if (!member->is_object()) return malformed("the action's metadata is not an object");
    ActionLine read{member.key(), std::nullopt};
    if (auto index = member->find("_index"); index != member->end() && index->is_string()) {
        read.index = index->get<std::string>();
    }
    return read;
}

// Whether an action comes with a document line after it.
bool takesDocument(std::string_view action) { return action != "delete"; }

// A document line made into a record line, or the item refused.
void readDocument(BulkItem& item, std::string_view line, std::int64_t arrivalNanos, const CollectLimits& limits) {
    if (line.size() > limits.maxRecordBytes) {
        return refuse(item, 413, "document_too_large",
                      "the document is " + std::to_string(line.size()) + " bytes, more than the limit of " +
                          std::to_string(limits.maxRecordBytes) + " (--max-record-bytes)");
    }
    if (auto flat = flatBulkRecordLine(line, arrivalNanos, limits)) {
        if (*flat) {
            item.line = **std::move(flat);
            return;
        }
        return refuse(item, 400, "mapper_parsing_exception", flat->error().message);
    }
    auto document = parseBounded(line, limits.maxDepth);
    if (!document) return refuse(item, 400, "mapper_parsing_exception", "the document is refused: " + document.error().message);
    if (!document->is_object()) {
        return refuse(item, 400, "mapper_parsing_exception", "the document is not a JSON object");
    }
    auto record = recordLine(bulkRecord(*std::move(document), arrivalNanos), limits);
    if (!record) return refuse(item, 400, "mapper_parsing_exception", record.error().message);
    item.line = *std::move(record);
}

}  // namespace

std::optional<std::string> bulkTimeOfMillis(double ms) {
    if (!std::isfinite(ms) || ms < 0 || ms >= static_cast<double>(recordTimeLimitMs)) return std::nullopt;
    return nanosText(static_cast<std::int64_t>(std::llround(ms * 1000.0)) * 1000);
}

Json bulkRecord(Json document, std::int64_t arrivalNanos) {
    std::optional<Json> time;
    auto stamp = document.find("@timestamp");
    if (stamp != document.end()) {
        if (stamp->is_string() && usableTimeText(stamp->get_ref<const std::string&>())) time = *stamp;
        if (stamp->is_number()) {
            if (auto text = bulkTimeOfMillis(stamp->get<double>())) time = *text;
        }
    }
    auto own = document.find(std::string(timeMember));
    if (own != document.end()) {
        if (!time && usableTimeValue(*own)) {
            time = *own;
        } else {
            document["time_original"] = *own;
        }
    }
    document[std::string(timeMember)] = time ? *std::move(time) : Json(nanosText(arrivalNanos));
    if (auto level = document.find("level"); level != document.end() && level->is_string()) {
        *level = levelOfName(level->get_ref<const std::string&>());
    }
    return document;
}

Result<std::vector<BulkItem>> readBulk(std::string_view body, std::string_view pathIndex, std::int64_t arrivalNanos,
                                       const CollectLimits& limits) {
    std::vector<BulkItem> items;
    // Two lines an item: sized once, the items are not moved again as they grow in number (up to a
    // bound, as blank lines make no item).
    constexpr std::size_t reservedItems = 65536;
    items.reserve(std::min(static_cast<std::size_t>(std::count(body.begin(), body.end(), '\n')) / 2 + 1, reservedItems));
    std::string_view rest = body;
    std::size_t number = 0;
    std::string_view line;
    while (nextContentLine(rest, line)) {
        ++number;
        auto action = readAction(line, number);
        if (!action) return std::move(action.error());
        BulkItem item;
        item.action = std::move(action->action);
        item.index = action->index ? *std::move(action->index) : std::string(pathIndex);
        if (takesDocument(item.action)) {
            std::string_view document;
            if (!nextContentLine(rest, document)) {
                return invalid("MalformedBulk", "the body ends after the action on line " + std::to_string(number) +
                                                    ", without its document",
                               Json{{"line", number}});
            }
            ++number;
            if (item.action == "index" || item.action == "create") readDocument(item, document, arrivalNanos, limits);
        }
        if (item.action != "index" && item.action != "create") {
            refuse(item, 400, "action_request_validation_exception",
                   "the action \"" + item.action + "\" is not taken: records are only added (index or create)");
        } else if (item.status == 0 && item.index.empty()) {
            refuse(item, 400, "action_request_validation_exception",
                   "no index: name the log unit in the action's _index or in the path /{unit}/_bulk");
        }
        items.push_back(std::move(item));
    }
    if (items.empty()) return invalid("MissingBody", "the bulk body holds no action");
    return items;
}

}  // namespace local
