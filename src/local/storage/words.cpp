/*
 * Asks SQLite's own FTS5 tokenizer for the words of a text, so that answers given outside the
 * index agree with the index. Words obtains the tokenizer once, and its methods feed text through
 * each, whose callback ends the walk by returning false. registerWordPrefix hands such an object
 * to SQLite for has_word_prefix.
 */
#include "local/storage/words.h"

#include <memory>
#include <vector>

#include "local/records/record.h"

namespace local {

namespace {

// has_word_prefix(body, prefix): 1 when a word of the record's full text begins with `prefix`.
void hasWordPrefix(sqlite3_context* context, int, sqlite3_value** arguments) {
    const auto* words = static_cast<const Words*>(sqlite3_user_data(context));
    auto text = [](sqlite3_value* value) {
        // The text is fetched before its size because sqlite3_value_text may convert the value,
        // which changes the byte count. An SQL NULL reads as an empty text.
        const auto* bytes = reinterpret_cast<const char*>(sqlite3_value_text(value));
        return std::string_view(bytes ? bytes : "", static_cast<std::size_t>(sqlite3_value_bytes(value)));
    };
    const std::string_view prefix = text(arguments[1]);
    auto record = parseRecord(text(arguments[0]));
    bool found = false;
    if (record) {
        auto onWord = [&](std::string_view word) {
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
    // FTS5 hands out its API through a bound pointer. If anything here fails, `api` stays null and
    // the object is left not ready.
    if (sqlite3_prepare_v2(handle, "SELECT fts5(?1)", -1, &statement, nullptr) == SQLITE_OK) {
        sqlite3_bind_pointer(statement, 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
        sqlite3_step(statement);
    }
    sqlite3_finalize(statement);
    void* context = nullptr;
    if (!api || api->xFindTokenizer(api, "unicode61", &context, &methods_) != SQLITE_OK) return;
    if (methods_.xCreate(context, nullptr, 0, &tokenizer_) != SQLITE_OK) tokenizer_ = nullptr;
}

Words::~Words() {
    if (tokenizer_) methods_.xDelete(tokenizer_);
}

bool Words::anyIn(std::string_view text) const {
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
        // A second word already settles the answer: "foo bar baz" stops at "bar" and gives
        // nullopt.
        return found.size() < 2;
    };
    each(text, FTS5_TOKENIZE_QUERY | FTS5_TOKENIZE_PREFIX, onWord);
    if (found.size() != 1) return std::nullopt;
    return found.front();
}

int registerWordPrefix(sqlite3* handle) {
    auto words = std::make_unique<Words>(handle);
    if (!words->ready()) return SQLITE_ERROR;
    // SQLite owns the object from here and deletes it through the last argument, also when the
    // registration fails.
    return sqlite3_create_function_v2(handle, "has_word_prefix", 2, SQLITE_UTF8 | SQLITE_DETERMINISTIC,
                                      words.release(), hasWordPrefix, nullptr, nullptr,
                                      [](void* words) { delete static_cast<Words*>(words); });
}

std::string unitToken(std::int64_t unitId) { return std::string("u").append(std::to_string(unitId)); }

// Unit 12 gives unit : "u12", a quoted phrase limited to the unit column.
std::string unitMatch(std::int64_t unitId) { return "unit : \"" + unitToken(unitId) + "\""; }

}  // namespace local
