#pragma once
// The words of the full-text index as its own tokenizer makes them, asked directly: whether a text
// holds any, the one word a prefix makes, has_word_prefix() for SQL, and the token that marks a
// unit's records.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "local/storage/db.h"

namespace local {

// The default tokenizer of the full-text table, asked directly: the words it makes of a text are
// the words the index holds, folded as it folds them. One serves one thread.
class Words {
public:
    explicit Words(sqlite3* handle);
    ~Words();
    Words(const Words&) = delete;
    Words& operator=(const Words&) = delete;

    // False when SQLite offers no tokenizer; then every text reads as holding words.
    bool ready() const { return tokenizer_ != nullptr; }

    // True when the index keeps at least one word of `text` (letters and digits of any script make
    // words; symbols, emoji and punctuation are dropped).
    bool anyIn(std::string_view text) const;

    // The one word the index makes of `text` as a prefix in a query, folded as it folds words ("Ab"
    // gives "ab"); nullopt when it makes none or several.
    std::optional<std::string> solePrefix(std::string_view text) const;

    // Calls onWord(word) for each word of `text` until it returns false; `flags` says whether the
    // text is a record's (FTS5_TOKENIZE_DOCUMENT) or a query's.
    template <class OnWord>
    void each(std::string_view text, int flags, OnWord& onWord) const {
        methods_.xTokenize(tokenizer_, &onWord, flags, text.data(), static_cast<int>(text.size()),
                           [](void* context, int, const char* word, int size, int, int) {
                               auto& call = *static_cast<OnWord*>(context);
                               return call(std::string_view(word, static_cast<std::size_t>(size))) ? SQLITE_OK
                                                                                                    : SQLITE_DONE;
                           });
    }

private:
    fts5_tokenizer methods_{};
    Fts5Tokenizer* tokenizer_ = nullptr;
};

// Adds has_word_prefix(body, prefix) to a connection: 1 when a word of the stored record's full
// text begins with `prefix` (a folded word), the records a prefix search of the index finds.
int registerWordPrefix(sqlite3* handle);

// The full-text token carried by every record of a unit.
std::string unitToken(std::int64_t unitId);
// The full-text query that matches every record of a unit: its token in the unit column.
std::string unitMatch(std::int64_t unitId);

}  // namespace local
