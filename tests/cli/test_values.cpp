// Flag values from command-line text, and the quoting used in the framework's messages.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "cli/flag.h"
#include "cli/quote.h"

namespace {

// The prefix picks the base, and a bare leading zero means octal: `017` is 8 + 7 = 15. An
// underscore may stand between digits or right after a prefix, as in `0x_1f`. The last rows reach
// both ends of the 64-bit range, where the negative side goes one further than the positive.
TEST(ParseInt64, AcceptsSignsBasePrefixesAndUnderscoresBetweenDigits) {
    const struct {
        const char* text;
        std::int64_t value;
    } cases[] = {
        {"0", 0},          {"-0", 0},         {"+42", 42},      {"-17", -17},     {"0x1F", 31},
        {"0X1f", 31},      {"-0x10", -16},    {"0b101", 5},     {"0B1", 1},       {"0o17", 15},
        {"0O17", 15},      {"017", 15},       {"1_000", 1000},  {"0x_1f", 31},    {"0_7", 7},
        {"0b1_0", 2},
        {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
        {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
        {"-0x8000000000000000", std::numeric_limits<std::int64_t>::min()},
    };
    for (const auto& c : cases) {
        // Starts at a value that no row expects, so a parser that reports success without storing
        // anything fails, even for the rows that expect 0.
        std::int64_t value = 12345;
        EXPECT_EQ(cli::parseInt64(c.text, value), std::nullopt) << c.text;
        EXPECT_EQ(value, c.value) << c.text;
    }
}

// `08` fails because its leading zero selects octal, which has no digit 8. The range rows begin
// one step beyond the limits: 9223372036854775807 is accepted, the next number is not.
TEST(ParseInt64, RejectsBadSyntaxAndValuesOutsideInt64) {
    const struct {
        std::string text;
        const char* reason;
    } cases[] = {
        {"", "invalid syntax"},      {"+", "invalid syntax"},     {"-", "invalid syntax"},
        {"_1", "invalid syntax"},    {"1_", "invalid syntax"},    {"1__0", "invalid syntax"},
        {"0x", "invalid syntax"},    {"0b", "invalid syntax"},    {"0x_", "invalid syntax"},
        {"08", "invalid syntax"},    {"0b2", "invalid syntax"},   {"0xg", "invalid syntax"},
        {"1.5", "invalid syntax"},   {" 1", "invalid syntax"},    {"1e3", "invalid syntax"},
        {"--1", "invalid syntax"},   {"+-1", "invalid syntax"},   {"abc", "invalid syntax"},
        {"\xef\xbc\x91", "invalid syntax"},  // a full-width digit one
        {"9223372036854775808", "value out of range"},
        {"-9223372036854775809", "value out of range"},
        {"18446744073709551616", "value out of range"},
        {"0x8000000000000000", "value out of range"},
        // Overflow is found before the bad character that follows it.
        {"99999999999999999999x", "value out of range"},
    };
    for (const auto& c : cases) {
        std::int64_t value = 7;
        EXPECT_EQ(cli::parseInt64(c.text, value),
                  "strconv.ParseInt: parsing " + cli::quote(c.text) + ": " + c.reason)
            << c.text;
        EXPECT_EQ(value, 7) << "a rejected text leaves the value alone: " << c.text;
    }
    // Spells out the whole message, whereas the loop builds its expected text with `cli::quote`
    // and would not notice a mistake made there.
    std::int64_t value = 0;
    EXPECT_EQ(cli::parseInt64("\x01", value), R"(strconv.ParseInt: parsing "\x01": invalid syntax)");
}

// Capitals count only in the listed forms, so `TRue` is refused, and blanks around a word are not
// trimmed.
TEST(ParseBool, AcceptsExactlyTheTwelveWords) {
    for (const char* word : {"1", "t", "T", "TRUE", "true", "True"}) {
        // Each loop starts from the opposite of the expected result, so success without an
        // assignment would show.
        bool value = false;
        EXPECT_EQ(cli::parseBool(word, value), std::nullopt) << word;
        EXPECT_TRUE(value) << word;
    }
    for (const char* word : {"0", "f", "F", "FALSE", "false", "False"}) {
        bool value = true;
        EXPECT_EQ(cli::parseBool(word, value), std::nullopt) << word;
        EXPECT_FALSE(value) << word;
    }
    for (const char* word : {"", "yes", "TRue", "2", " true", "true "}) {
        bool value = true;
        EXPECT_EQ(cli::parseBool(word, value),
                  "strconv.ParseBool: parsing " + cli::quote(word) + ": invalid syntax")
            << word;
    }
}

TEST(Flag, ResetRestoresTheDefaultAndShowsValuesAsText) {
    cli::FlagSet flags;
    // These references are used to the end of the test, after more flags have been added, so the
    // set must keep its flags at fixed addresses.
    cli::Flag& page = flags.addInt64("page", 'p', -1, "page");
    cli::Flag& full = flags.addBool("full", 0, true, "full");
    cli::Flag& format = flags.addText("format", 0, "json", "format");
    EXPECT_EQ(page.valueText(), "-1");
    EXPECT_EQ(full.valueText(), "true");
    EXPECT_EQ(format.valueText(), "json");

    // Values are shown in a normal form and not as typed: `0x10` is stored as 16 and shown as
    // "16", `F` as "false".
    EXPECT_EQ(page.set("0x10"), std::nullopt);
    EXPECT_EQ(full.set("F"), std::nullopt);
    EXPECT_EQ(format.set(""), std::nullopt);
    // Marked by hand, so that the check after `reset` proves that it clears the marks along with
    // the values.
    page.changed = full.changed = format.changed = true;
    EXPECT_EQ(page.valueText(), "16");
    EXPECT_EQ(full.valueText(), "false");
    EXPECT_EQ(format.valueText(), "");

    for (cli::Flag* flag : {&page, &full, &format}) flag->reset();
    EXPECT_EQ(page.integer, -1);
    EXPECT_TRUE(full.boolean);
    EXPECT_EQ(format.text, "json");
    EXPECT_FALSE(page.changed || full.changed || format.changed);

    // The zero value depends on the type: 0, false or the empty text. A default of -1 is therefore
    // not zero, which is why the usage of `list` prints it.
    EXPECT_FALSE(page.defaultIsZero() || full.defaultIsZero() || format.defaultIsZero());
    EXPECT_TRUE(flags.addInt64("zero", 0, 0, "").defaultIsZero());
    EXPECT_TRUE(flags.addBool("off", 0, false, "").defaultIsZero());
    EXPECT_TRUE(flags.addText("empty", 0, "", "").defaultIsZero());
    EXPECT_EQ(flags.findShorthand('p'), &page);
    // `full` and `format` were added with shorthand 0, so a plain comparison would find one of
    // them; 0 has to mean that there is no shorthand.
    EXPECT_EQ(flags.findShorthand(0), nullptr);
}

TEST(Quote, EscapesWhatCannotBeShownAndKeepsPrintableUtf8) {
    // The row with a NUL byte gives its length, 4, since the text would otherwise end at that
    // byte. The literal in the `a\xff` row is split because `b` would be read as another hex
    // digit.
    const struct {
        std::string text;
        std::string quoted;
    } cases[] = {
        {"", R"("")"},
        {"it's", R"("it's")"},
        {R"(a"b\c)", R"("a\"b\\c")"},
        {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
        {std::string("\x00\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
        {"\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80 \xe2\x80\x98,\xe2\x80\x99", "\"\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80 \xe2\x80\x98,\xe2\x80\x99\""},
        {"\xc2\x85\xc2\xa0\xc2\xad", R"("\u0085\u00a0\u00ad")"},
        {"\xe2\x80\xa8\xe2\x80\xa9\xef\xbb\xbf", R"("\u2028\u2029\ufeff")"},
        {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},              // U+FFFD itself is printable
        {"\xf3\xa0\x80\x81", R"("\U000e0001")"},           // a format character above U+FFFF
        {"\xf0\xb0\x80\x80", "\"\xf0\xb0\x80\x80\""},      // a recent CJK ideograph
        {"a\xff" "b", R"("a\xffb")"},
        {"\xc3", R"("\xc3")"},                             // cut short
        {"\xc0\x80", R"("\xc0\x80")"},                     // overlong
        {"\xed\xa0\x80", R"("\xed\xa0\x80")"},             // surrogate
        {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},     // above U+10FFFF
    };
    for (const auto& c : cases) EXPECT_EQ(cli::quote(c.text), c.quoted) << c.quoted;
}

// Only the surrounding kind of quote is escaped: a double quote stands bare here, just as the
// apostrophe does in `quote`.
TEST(Quote, CharactersInSingleQuotes) {
    EXPECT_EQ(cli::quoteChar('x'), "'x'");
    EXPECT_EQ(cli::quoteChar('\''), R"('\'')");
    EXPECT_EQ(cli::quoteChar('"'), "'\"'");
    EXPECT_EQ(cli::quoteChar('\\'), R"('\\')");
    EXPECT_EQ(cli::quoteChar('\n'), R"('\n')");
    EXPECT_EQ(cli::quoteChar(0x01), R"('\x01')");
    EXPECT_EQ(cli::quoteChar(0xe9), "'\xc3\xa9'");  // the byte read as U+00E9
    EXPECT_EQ(cli::quoteChar(0x85), R"('\u0085')");
}

// A back-quoted word has no escapes, so a word with a back quote, a line break, an invalid byte or
// U+FEFF falls back to double quotes. A tab is allowed to stand as it is.
TEST(Quote, WordListsUseBackQuotesWhereTheyShowTheWordExactly) {
    EXPECT_EQ(cli::quoteWords({}), "[]");
    // The empty word still gets its pair of quotes, so it remains visible in the list.
    EXPECT_EQ(cli::quoteWords({"nosuch", "b c", ""}), "[`nosuch` `b c` ``]");
    EXPECT_EQ(cli::quoteWords({"x`y", "t\tab", "\xc3\xa9"}), "[\"x`y\" `t\tab` `\xc3\xa9`]");
    EXPECT_EQ(cli::quoteWords({"a\nb", "\x7f", "\xff", "\xef\xbb\xbf"}),
              R"(["a\nb" "\x7f" "\xff" "\ufeff"])");
}

}  // namespace
