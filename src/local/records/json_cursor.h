#pragma once
// A place in JSON text, and the steps the one-pass readers take through it (a record line, a bulk
// document, an OTLP body): each reads the shapes it expects itself and gives up on anything else,
// so that the general JSON reader, which names every fault, reads the text again.

#include <cstddef>
#include <optional>
#include <string_view>

namespace local {

struct JsonCursor {
    std::string_view text;
    std::size_t at = 0;

    // A number's text as JSON writes it, and its parts.
    struct Number {
        std::string_view text;           // all of it: "-12.5e3"
        std::string_view integerDigits;  // "12"
        bool negative = false;
        bool integral = true;            // neither a fraction nor an exponent
    };

    bool peek(char c) const { return at < text.size() && text[at] == c; }
    bool take(char c) {
        if (!peek(c)) return false;
        ++at;
        return true;
    }
    bool takeWord(std::string_view word) {
        if (text.substr(at, word.size()) != word) return false;
        at += word.size();
        return true;
    }
    void skipBlanks() {
        while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r')) ++at;
    }
    bool atEnd() {
        skipBlanks();
        return at == text.size();
    }
    bool digits() {
        const std::size_t start = at;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
        return at > start;
    }

    // A number, as the JSON grammar has it (no leading zero, digits after a point and in an
    // exponent); nullopt when there is none here.
    std::optional<Number> number() {
        Number number;
        const std::size_t start = at;
        number.negative = take('-');
        const std::size_t firstDigit = at;
        if (take('0')) {
            if (at < text.size() && text[at] >= '0' && text[at] <= '9') return std::nullopt;  // a leading zero
        } else if (!digits()) {
            return std::nullopt;
        }
        number.integerDigits = text.substr(firstDigit, at - firstDigit);
        if (take('.')) {
            number.integral = false;
            if (!digits()) return std::nullopt;
        }
        if (take('e') || take('E')) {
            number.integral = false;
            if (!take('+')) take('-');
            if (!digits()) return std::nullopt;
        }
        number.text = text.substr(start, at - start);
        return number;
    }

    // A quoted text with nothing to decode in it (no escapes, control characters or bytes beyond
    // ASCII): its characters, without the quotes. False for any other text, and for none.
    bool plainText(std::string_view& characters) {
        if (!take('"')) return false;
        const std::size_t start = at;
        for (; at < text.size(); ++at) {
            const auto c = static_cast<unsigned char>(text[at]);
            if (c == '"') {
                characters = text.substr(start, at++ - start);
                return true;
            }
            if (c == '\\' || c < 0x20 || c >= 0x80) return false;
        }
        return false;
    }
};

}  // namespace local
