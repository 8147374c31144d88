// The settings tree as YAML text: fixed layout, natural key order, scalars that read back unchanged.

#include <algorithm>
#include <cstdio>

#include "settings/scalar.h"
#include "settings/store.h"
#include "utf8/utf8.h"

namespace settings {

namespace {

// Block lines stand this many columns right of their parent, everywhere in the layout.
constexpr int indentStep = 4;
// Readers refuse a "key:" line whose key runs past 1024 characters; stay well below.
constexpr std::size_t longestImplicitKey = 1000;

bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }

// Bytes of non-ASCII characters count as letters: keys in other scripts sort with the words.
bool isLetter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c >= 0x80; }

std::size_t digitRunEnd(std::string_view text, std::size_t pos) {
    while (pos < text.size() && isDigit(text[pos])) ++pos;
    return pos;
}

// Orders two digit runs by value; equal values with more leading zeros come later.
int compareDigitRuns(std::string_view a, std::string_view b) {
    const std::string_view valueA = a.substr(std::min(a.find_first_not_of('0'), a.size()));
    const std::string_view valueB = b.substr(std::min(b.find_first_not_of('0'), b.size()));
    if (valueA.size() != valueB.size()) return valueA.size() < valueB.size() ? -1 : 1;
    if (const int order = valueA.compare(valueB); order != 0) return order;
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return 0;
}

// Characters YAML does not let stand as they are (besides the line feed): they need escapes.
bool mustEscape(char32_t code) {
    return (code < 0x20 && code != '\n') || (code >= 0x7F && code <= 0x9F) || code == 0x2028 ||
           code == 0x2029 || code == 0xFEFF || code == 0xFFFE || code == 0xFFFF;
}

struct TextTraits {
    bool needsEscapes = false;
    bool hasLineBreak = false;
};

TextTraits traitsOf(std::string_view text) {
    TextTraits traits;
    for (std::size_t pos = 0; pos < text.size();) {
        const utf8::Char c = utf8::decode(text, pos);
        if (c.length == 0 || mustEscape(c.code)) traits.needsEscapes = true;
        if (c.code == '\n') traits.hasLineBreak = true;
        pos += std::max<std::size_t>(c.length, 1);
    }
    return traits;
}

void appendHex(std::string& out, const char* prefix, unsigned value, int digits) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%s%0*X", prefix, digits, value);
    out += buffer;
}

void appendEscapedAscii(std::string& out, unsigned char c) {
    switch (c) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\0': out += "\\0"; return;
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\t': out += "\\t"; return;
    case '\n': out += "\\n"; return;
    case '\v': out += "\\v"; return;
    case '\f': out += "\\f"; return;
    case '\r': out += "\\r"; return;
    case 0x1B: out += "\\e"; return;
    default:
        if (c < 0x20 || c == 0x7F) appendHex(out, "\\x", c, 2);
        else out += static_cast<char>(c);
    }
}

// A byte that is not valid UTF-8 is written as \xNN, which a YAML reader takes as the
// character U+00NN: such a text cannot come back byte for byte, but the file stays readable.
std::string doubleQuoted(std::string_view text) {
    std::string out = "\"";
    for (std::size_t pos = 0; pos < text.size();) {
        const utf8::Char c = utf8::decode(text, pos);
        if (c.length == 0) {
            appendHex(out, "\\x", static_cast<unsigned char>(text[pos]), 2);
            ++pos;
            continue;
        }
        if (c.length == 1) appendEscapedAscii(out, static_cast<unsigned char>(c.code));
        else if (mustEscape(c.code)) appendHex(out, "\\u", static_cast<unsigned>(c.code), 4);
        else out.append(text.substr(pos, c.length));
        pos += c.length;
    }
    out += '"';
    return out;
}

std::string singleQuoted(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') out += '\'';
        out += c;
    }
    out += '\'';
    return out;
}

// Whether the text may stand unquoted in block context (line breaks and escapes excluded).
bool plainAllowed(std::string_view text) {
    constexpr std::string_view indicators = ",[]{}#&*!|>'\"%@`";
    if (indicators.find(text.front()) != std::string_view::npos) return false;
    // "-", "?" and ":" open a plain text only when a non-blank character follows them.
    constexpr std::string_view openers = "-?:";
    if (openers.find(text.front()) != std::string_view::npos && (text.size() == 1 || text[1] == ' ')) {
        return false;
    }
    if (text.front() == ' ' || text.back() == ' ' || text.back() == ':') return false;
    // "---" starts and "..." ends a document when a key starting with it stands at the left margin.
    if (text.starts_with("---") || text.starts_with("...")) return false;
    return text.find(": ") == std::string_view::npos && text.find(" #") == std::string_view::npos;
}

// "|" with its chomping indicator ("-" strip, none clip, "+" keep) and, when the first
// line with content begins with a blank, the indentation indicator; then the lines.
std::string literalBlock(std::string_view text, int indent) {
    const bool endsWithBreak = text.back() == '\n';
    const std::string_view content = endsWithBreak ? text.substr(0, text.size() - 1) : text;
    std::string out = "|";
    if (!endsWithBreak) out += '-';
    // Clip drops trailing empty lines, so any text with more than one final break keeps them.
    else if (content.empty() || content.back() == '\n') out += '+';
    const std::size_t firstContent = content.find_first_not_of('\n');
    if (firstContent != std::string_view::npos && content[firstContent] == ' ') {
        out += std::to_string(indentStep);
    }
    for (std::size_t start = 0;;) {
        const std::size_t end = std::min(content.find('\n', start), content.size());
        out += '\n';
        if (end > start) {
            out.append(static_cast<std::size_t>(indent), ' ');
            out.append(content.substr(start, end - start));
        }
        if (end == content.size()) break;
        start = end + 1;
    }
    return out;
}

// Keys cannot be literal blocks: a key with a line break is written double-quoted.
std::string keyScalar(std::string_view key) {
    if (key.find('\n') != std::string_view::npos) return doubleQuoted(key);
    return yamlScalar(key, 0);
}

class Writer {
public:
    explicit Writer(std::string& out) : out_(out) {}

    // Entries at `column`; with `firstInline` the first one continues the current line ("- ").
    void mappingEntries(const Node::Mapping& mapping, int column, bool firstInline) {
        std::vector<const Node::Mapping::value_type*> sorted;
        sorted.reserve(mapping.size());
        for (const auto& entry : mapping) sorted.push_back(&entry);
        std::sort(sorted.begin(), sorted.end(),
                  [](const auto* a, const auto* b) { return naturalLess(a->first, b->first); });
        bool first = true;
        for (const auto* entry : sorted) {
            if (!(first && firstInline)) indentTo(column);
            first = false;
            const std::string key = keyScalar(entry->first);
            if (key.size() > longestImplicitKey) {
                // An explicit key ("? key", then ": value") may be of any length.
                out_ += "? " + key + '\n';
                indentTo(column);
            } else {
                out_ += key;
            }
            out_ += ':';
            valueAfterKey(entry->second, column);
        }
    }

    // Items at `column` as "- item" lines.
    void sequenceItems(const Node::Sequence& items, int column, bool firstInline) {
        bool first = true;
        for (const Node& item : items) {
            if (!(first && firstInline)) indentTo(column);
            first = false;
            out_ += "- ";
            // A nested collection continues on the item's line, two columns in.
            if (isNestedCollection(item)) nestedCollection(item, column + 2, true);
            else leafLine(item, column);
        }
    }

private:
    static bool isNestedCollection(const Node& node) {
        const auto* mapping = std::get_if<Node::Mapping>(&node.value);
        const auto* items = std::get_if<Node::Sequence>(&node.value);
        return (mapping && !mapping->empty()) || (items && !items->empty());
    }

    void nestedCollection(const Node& node, int column, bool firstInline) {
        if (const auto* mapping = std::get_if<Node::Mapping>(&node.value)) {
            mappingEntries(*mapping, column, firstInline);
        } else {
            sequenceItems(std::get<Node::Sequence>(node.value), column, firstInline);
        }
    }

    void valueAfterKey(const Node& value, int keyColumn) {
        if (isNestedCollection(value)) {
            out_ += '\n';
            nestedCollection(value, keyColumn + indentStep, false);
        } else {
            out_ += ' ';
            leafLine(value, keyColumn);
        }
    }

    // A scalar (its block lines indented from `parentColumn`), {} or [], then the line break.
    void leafLine(const Node& node, int parentColumn) {
        if (const auto* scalar = std::get_if<Node::Scalar>(&node.value)) {
            out_ += scalar->isText ? yamlScalar(scalar->text, parentColumn + indentStep)
                                   : scalar->written;
        } else {
            out_ += std::holds_alternative<Node::Mapping>(node.value) ? "{}" : "[]";
        }
        out_ += '\n';
    }

    void indentTo(int column) { out_.append(static_cast<std::size_t>(column), ' '); }

    std::string& out_;
};

}  // namespace

bool naturalLess(std::string_view a, std::string_view b) {
    std::size_t pos = 0;
    while (pos < a.size() && pos < b.size()) {
        const auto ca = static_cast<unsigned char>(a[pos]);
        const auto cb = static_cast<unsigned char>(b[pos]);
        if (isDigit(ca) && isDigit(cb)) {
            const std::size_t endA = digitRunEnd(a, pos);
            const std::size_t endB = digitRunEnd(b, pos);
            const int order = compareDigitRuns(a.substr(pos, endA - pos), b.substr(pos, endB - pos));
            if (order != 0) return order < 0;
            pos = endA;  // equal runs have equal length
            continue;
        }
        if (ca == cb) {
            ++pos;
            continue;
        }
        const bool letterA = isLetter(ca);
        if (letterA != isLetter(cb)) return letterA;
        return ca < cb;
    }
    return a.size() < b.size();  // a key that is a prefix of the other comes first
}

std::string yamlScalar(std::string_view text, int indent) {
    if (text.empty()) return "\"\"";
    const TextTraits traits = traitsOf(text);
    if (traits.needsEscapes) return doubleQuoted(text);
    if (traits.hasLineBreak) return literalBlock(text, indent);
    if (plainReadsAsNonText(text)) return doubleQuoted(text);
    if (!plainAllowed(text)) return singleQuoted(text);
    return std::string(text);
}

namespace {

// A key path for a message: bytes that are not UTF-8 shown as \xNN.
std::string shownPath(std::string_view path) {
    std::string shown;
    for (std::size_t pos = 0; pos < path.size();) {
        const utf8::Char c = utf8::decode(path, pos);
        if (c.length == 0) {
            appendHex(shown, "\\x", static_cast<unsigned char>(path[pos]), 2);
            ++pos;
        } else {
            shown.append(path.substr(pos, c.length));
            pos += c.length;
        }
    }
    return shown;
}

std::string whyNotWritable(std::string_view what, const std::string& path, std::string_view text) {
    const std::string reason = utf8::isValid(text) ? "would not read back unchanged" : "is not valid UTF-8";
    return std::string(what) + shownPath(path) + " " + reason;
}

// Compares what was written (`now`) with what reading it gives (`reread`); describes the
// first entry that differs.
std::optional<std::string> firstDifference(const Node& now, const Node& reread, const std::string& path) {
    if (now.value.index() != reread.value.index()) return whyNotWritable("the value of ", path, "");
    if (const auto* scalar = std::get_if<Node::Scalar>(&now.value)) {
        const auto& back = std::get<Node::Scalar>(reread.value);
        if (scalar->text == back.text && scalar->isText == back.isText) return std::nullopt;
        return whyNotWritable("the value of ", path, scalar->text);
    }
    const auto child = [&path](std::string_view part) {
        return path.empty() ? std::string(part) : path + "." + std::string(part);
    };
    if (const auto* items = std::get_if<Node::Sequence>(&now.value)) {
        const auto& back = std::get<Node::Sequence>(reread.value);
        if (items->size() != back.size()) return whyNotWritable("the value of ", path, "");
        for (std::size_t i = 0; i < items->size(); ++i) {
            if (auto difference = firstDifference((*items)[i], back[i], child(std::to_string(i)))) return difference;
        }
        return std::nullopt;
    }
    const auto& entries = std::get<Node::Mapping>(now.value);
    const auto& back = std::get<Node::Mapping>(reread.value);
    for (const auto& [key, value] : entries) {
        const auto found = std::find_if(back.begin(), back.end(), [&wanted = key](const auto& entry) { return entry.first == wanted; });
        if (found == back.end()) return whyNotWritable("the key ", child(key), key);
        if (auto difference = firstDifference(value, found->second, child(key))) return difference;
    }
    if (entries.size() != back.size()) return whyNotWritable("the value of ", path, "");
    return std::nullopt;
}

}  // namespace

std::optional<std::string> Store::unwritableEntry(std::string_view written) const {
    Store reread;
    if (auto error = reread.loadText(written)) return "the settings would not read back: " + *error;
    return firstDifference(root_, reread.root_, "");
}

std::string Store::toYaml() const {
    const auto* mapping = std::get_if<Node::Mapping>(&root_.value);
    if (mapping == nullptr || mapping->empty()) return "{}\n";
    std::string out;
    Writer(out).mappingEntries(*mapping, 0, false);
    return out;
}

}  // namespace settings
