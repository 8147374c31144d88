#include "json/json.h"

#include <array>
#include <charconv>

#include "utf8/utf8.h"

namespace json {

namespace {

constexpr char kLowerHex[] = "0123456789abcdef";

// For each ASCII byte: 0 when copied as is, otherwise the letter after "\" ('u' for \u00XX).
constexpr std::array<char, 128> kAsciiEscape = [] {
    std::array<char, 128> table{};
    for (int c = 0; c < 0x20; ++c) table[c] = 'u';
    table['"'] = '"';
    table['\\'] = '\\';
    table['\n'] = 'n';
    table['\r'] = 'r';
    table['\t'] = 't';
    // Kept out of the body so it can never be read as markup.
    table['<'] = 'u';
    table['>'] = 'u';
    table['&'] = 'u';
    return table;
}();

// Bytes copied as they are without a further look: ASCII that needs no escape.
constexpr std::array<bool, 256> kPlainByte = [] {
    std::array<bool, 256> table{};
    for (int c = 0; c < 128; ++c) table[c] = kAsciiEscape[c] == 0;
    return table;
}();

// U+2028 and U+2029 are valid JSON but end a line in JavaScript, so they are escaped.
bool isLineOrParagraphSeparator(std::string_view text, std::size_t i) {
    return text[i] == '\xe2' && text[i + 1] == '\x80' && (text[i + 2] == '\xa8' || text[i + 2] == '\xa9');
}

void appendAsciiEscape(std::string& out, unsigned char c) {
    const char letter = kAsciiEscape[c];
    if (letter != 'u') {
        const char escape[2] = {'\\', letter};
        out.append(escape, 2);
        return;
    }
    const char escape[6] = {'\\', 'u', '0', '0', kLowerHex[c >> 4], kLowerHex[c & 0x0f]};
    out.append(escape, 6);
}

void appendValue(std::string& out, const Value& value);

void appendInteger(std::string& out, std::int64_t number) {
    char digits[24];
    const auto result = std::to_chars(digits, digits + sizeof digits, number);
    out.append(digits, result.ptr);
}

void appendArray(std::string& out, const Array& list) {
    out.push_back('[');
    bool first = true;
    for (const auto& item : list) {
        if (!first) out.push_back(',');
        first = false;
        appendValue(out, item);
    }
    out.push_back(']');
}

void appendObject(std::string& out, const Object& members) {
    out.push_back('{');
    bool first = true;
    for (const auto& [name, member] : members) {
        if (!first) out.push_back(',');
        first = false;
        appendString(out, name);
        out.push_back(':');
        appendValue(out, member);
    }
    out.push_back('}');
}

struct ValueAppender {
    std::string& out;
    void operator()(const std::string& text) const { appendString(out, text); }
    void operator()(std::int64_t number) const { appendInteger(out, number); }
    void operator()(bool flag) const { out.append(flag ? "true" : "false"); }
    void operator()(const Array& list) const { appendArray(out, list); }
    void operator()(const Object& members) const { appendObject(out, members); }
};

void appendValue(std::string& out, const Value& value) { std::visit(ValueAppender{out}, value.data); }

}  // namespace

void appendString(std::string& out, std::string_view text) {
    out.reserve(out.size() + text.size() + 2);
    out.push_back('"');
    // Bytes that need no escape are copied in runs; `runStart` marks where the current run began.
    std::size_t runStart = 0;
    std::size_t i = 0;
    const auto flushRun = [&] { out.append(text.data() + runStart, i - runStart); };
    while (true) {
        while (i < text.size() && kPlainByte[static_cast<unsigned char>(text[i])]) ++i;
        if (i == text.size()) break;
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            flushRun();
            appendAsciiEscape(out, c);
            runStart = ++i;
            continue;
        }
        const std::size_t length = utf8::decode(text, i).length;
        if (length == 0) {
            // A byte that starts no valid sequence stands alone; the next byte is looked at afresh.
            flushRun();
            out.append("\\ufffd");
            runStart = ++i;
        } else if (length == 3 && isLineOrParagraphSeparator(text, i)) {
            flushRun();
            out.append(text[i + 2] == '\xa8' ? "\\u2028" : "\\u2029");
            runStart = i += 3;
        } else {
            i += length;
        }
    }
    flushRun();
    out.push_back('"');
}

std::string encode(const Value& value) {
    std::string out;
    appendValue(out, value);
    return out;
}

}  // namespace json
