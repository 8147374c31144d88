// JSON request bodies: compact form, member order and the exact string escaping.
#include "json/json.h"

#include <gtest/gtest.h>

#include <limits>

namespace {

// Checks the exact bytes the JSON writer produces, because equal values must give equal text.
// quoted collects what json::appendString writes for one string, and the string table compares it
// with the expected escapes. The encode tests then cover scalars, the order of members and the
// escaping of their names.
std::string quoted(std::string_view text) {
    std::string out;
    json::appendString(out, text);
    return out;
}

TEST(JsonString, EscapesTableOfTexts) {
    const struct {
        const char* name;
        // A string_view can carry a NUL byte: the control bytes are given with their length of 5,
        // since a plain literal would end at the first \x00.
        std::string_view text;
        std::string_view encoded;
    } cases[] = {
        {"empty", "", R"("")"},
        {"plain", "web logs", R"("web logs")"},
        {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
        {"short escapes", "\n\r\t", R"("\n\r\t")"},
        {"other control bytes", std::string_view("\x00\x01\x08\x0c\x1f", 5), R"("\u0000\u0001\u0008\u000c\u001f")"},
        {"markup characters", "<a>&b", R"("\u003ca\u003e\u0026b")"},
        {"DEL and slash unchanged", "\x7f/", "\"\x7f/\""},
        {"valid multi-byte unchanged", "\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80", "\"\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80\""},
        {"highest code point unchanged", "\xf4\x8f\xbf\xbf", "\"\xf4\x8f\xbf\xbf\""},
        {"line and paragraph separators", "a\xe2\x80\xa8" "b\xe2\x80\xa9", R"("a\u2028b\u2029")"},
        {"neighbour of the separators unchanged", "\xe2\x80\xaa", "\"\xe2\x80\xaa\""},
        {"lone 0xff", "a\xff" "b", R"("a\ufffdb")"},
        {"lone continuation byte", "\x80", R"("\ufffd")"},
        {"truncated at end", "\xe4\xb8", R"("\ufffd\ufffd")"},
        {"truncated before ASCII", "\xe4\xb8" "a", R"("\ufffd\ufffda")"},
        {"surrogate", "\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
        {"overlong two bytes", "\xc0\xaf", R"("\ufffd\ufffd")"},
        {"overlong three bytes", "\xe0\x80\xaf", R"("\ufffd\ufffd\ufffd")"},
        {"above U+10FFFF", "\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
        {"invalid lead then valid character", "\xf5\xc3\xa9", "\"\\ufffd\xc3\xa9\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(quoted(c.text), c.encoded) << c.name;
    }
}

TEST(JsonString, AppendsAfterExistingText) {
    std::string out = "x:";
    // appendString must add to the buffer and leave "x:" in place, so that a caller can build a
    // longer text in it.
    json::appendString(out, "<");
    EXPECT_EQ(out, R"(x:"\u003c")");
}

TEST(JsonEncode, WritesScalarsCompactly) {
    const struct {
        // Each kind must keep its own type: true must not become 1, nor the literal "t" a bool.
        // The 64-bit limits would lose digits if they passed through a double.
        json::Value value;
        std::string_view encoded;
    } cases[] = {
        {0, "0"},
        {-42, "-42"},
        {std::numeric_limits<std::int64_t>::max(), "9223372036854775807"},
        {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
        {true, "true"},
        {false, "false"},
        {"t", R"("t")"},
        {json::Array{}, "[]"},
        {json::Object{}, "{}"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(json::encode(c.value), c.encoded);
    }
}

TEST(JsonEncode, OrdersMembersByByteAtEveryLevelWithoutWhiteSpace) {
    // The members are given out of order on purpose, at both levels. Z (0x5a) sorts before f
    // (0x66), while the array keeps its order: the object, -1, "x y".
    const json::Value body = json::Object{
        {"projectName", "web"},
        {"pageSize", 10},
        {"\xc3\xa9", 1},
        {"Z", true},
        {"fields", json::Array{json::Object{{"name", "a"}, {"fieldType", "text"}}, -1, "x y"}},
        {"nested", json::Object{{"b", json::Array{}}, {"a", false}}},
    };
    // "\xc3\xa9" starts with a byte above 0x7f, so it comes after every ASCII name.
    EXPECT_EQ(json::encode(body), R"({"Z":true,"fields":[{"fieldType":"text","name":"a"},-1,"x y"],)"
                                  R"("nested":{"a":false,"b":[]},"pageSize":10,"projectName":"web",)"
                                  "\"\xc3\xa9\":1}");
}

TEST(JsonEncode, EscapesMemberNamesLikeValues) {
    EXPECT_EQ(json::encode(json::Object{{"a<b", "\n"}}), R"({"a\u003cb":"\n"})");
}

}  // namespace
