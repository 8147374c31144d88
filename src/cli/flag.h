#pragma once
// Flags of the command-line framework: declaration, current value and parsing of values.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cli {

// The three value types a flag can hold.
enum class FlagType { Text, Int64, Bool };

// One flag: its declaration and, after parsing, its value.
struct Flag {
    std::string name;
    char shorthand = 0;             // 0 when the flag has no shorthand
    FlagType type = FlagType::Text;
    std::string usage;
    std::string defaultText;        // the default as shown in help ("", "-1", "true", "json")
    bool required = false;

    std::string text;               // current value of a text flag
    std::int64_t integer = 0;       // current value of an integer flag
    bool boolean = false;           // current value of a boolean flag
    bool changed = false;           // given on the command line

    // Sets the value from command-line text; on rejection returns the parser's own text.
    std::optional<std::string> set(std::string_view value);
    // Puts the default value back and forgets that the flag was given.
    void reset();
    // The value as text: the text itself, an integer in decimal, "true" or "false".
    std::string valueText() const;
    // True when the default is the zero value of the type (then help shows no "(default ...)").
    bool defaultIsZero() const;
};

// Flags in registration order; names and shorthands are unique within a set.
class FlagSet {
public:
    Flag& addText(std::string name, char shorthand, std::string defaultValue, std::string usage);
    Flag& addInt64(std::string name, char shorthand, std::int64_t defaultValue, std::string usage);
    Flag& addBool(std::string name, char shorthand, bool defaultValue, std::string usage);

    Flag* find(std::string_view name) const;
    Flag* findShorthand(char shorthand) const;
    const std::vector<std::unique_ptr<Flag>>& all() const { return flags_; }

private:
    Flag& add(Flag flag);
    std::vector<std::unique_ptr<Flag>> flags_;
};

// A flag holding its default value, as the framework declares it.
Flag makeFlag(std::string name, char shorthand, FlagType type, std::string usage, std::string defaultText);

// Integer syntax of the command line: sign, 0x/0o/0b/leading-0 prefixes, underscores between digits.
// On rejection returns the parser's text, e.g. strconv.ParseInt: parsing "x": invalid syntax.
std::optional<std::string> parseInt64(std::string_view text, std::int64_t& out);
// Boolean words: 1 t T TRUE true True 0 f F FALSE false False.
std::optional<std::string> parseBool(std::string_view text, bool& out);
// Double-quoted text with backslash escapes for special characters.
std::string quote(std::string_view text);

}  // namespace cli
