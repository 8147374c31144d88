// The settings tree: reading YAML, dotted case-insensitive paths, setting entries, the written layout.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "settings/store.h"

namespace {

using settings::Node;
using settings::Store;

// Loads YAML text into a Store and checks the resulting tree, the lookups by dotted path and the
// text written back. Loading resolves scalars and lowers the case of keys; get and section then
// read from that tree, set changes it, and toYaml prints it in a fixed layout whose key order the
// naturalLess test pins down. Many tests go through loaded, which records a failure when the text
// is refused, while the tests for broken input call loadText directly because a returned error is
// what they expect.
Store loaded(const std::string& yaml) {
    Store store;
    const auto error = store.loadText(yaml);
    // The error is dereferenced only when the expectation fails, which is exactly when it holds a
    // value.
    EXPECT_FALSE(error) << *error;
    return store;
}

// One scalar seen three ways: as read, as resolved in the tree, and as written back. isText
// separates a string from a null, boolean or number with the same characters.
struct ResolveCase {
    std::string value;  // as it stands after "k: "
    std::string text;
    bool isText;
    std::string written;  // how it is written back (toYaml of the one entry, after "k: ")
};

TEST(SettingsStore, ResolvesPlainScalarsAndKeepsQuotedOnesAsText) {
    // Numbers are normalised to decimal: 0x1F is 16 + 15 = 31 and 0o17 is 8 + 7 = 15, while 0123
    // counts as decimal 123. Words such as yes and off, as well as dates, stay text, but are
    // written in quotes so that another reader does not take them for something else.
    const std::vector<ResolveCase> cases = {
        {"~", "", false, "null"},
        {"", "", false, "null"},
        {"null", "", false, "null"},
        {"NULL", "", false, "null"},
        {"true", "true", false, "true"},
        {"True", "true", false, "true"},
        {"FALSE", "false", false, "false"},
        {"0x1F", "31", false, "31"},
        {"0o17", "15", false, "15"},
        {"-12", "-12", false, "-12"},
        {"+7", "7", false, "7"},
        {"-0", "0", false, "0"},
        {"1_000", "1000", false, "1000"},
        {"0123", "123", false, "123"},
        {"-9223372036854775808", "-9223372036854775808", false, "-9223372036854775808"},
        {"18446744073709551615", "18446744073709551615", false, "18446744073709551615"},
        // Too large for 64 bits: a float, kept as written.
        {"99999999999999999999", "99999999999999999999", false, "99999999999999999999"},
        {"1.5", "1.5", false, "1.5"},
        {"-1.5e+3", "-1.5e+3", false, "-1.5e+3"},
        {".inf", ".inf", false, ".inf"},
        {"-.Inf", "-.Inf", false, "-.Inf"},
        {".nan", ".nan", false, ".nan"},
        {"yes", "yes", true, "\"yes\""},
        {"off", "off", true, "\"off\""},
        {"0b101", "0b101", true, "\"0b101\""},
        {"2024-01-01", "2024-01-01", true, "\"2024-01-01\""},
        {"'123'", "123", true, "\"123\""},
        {"\"true\"", "true", true, "\"true\""},
        {"!!str 5", "5", true, "\"5\""},
        {"|\n  a\n", "a\n", true, "|\n    a"},
        {"plain text", "plain text", true, "plain text"},
    };
    for (const auto& row : cases) {
        Store store = loaded("k: " + row.value + "\n");
        // std::get throws if the tree has another shape, so a wrong node kind fails the test here.
        const auto& entries = std::get<Node::Mapping>(store.root().value);
        ASSERT_EQ(entries.size(), 1u) << row.value;
        const auto& scalar = std::get<Node::Scalar>(entries[0].second.value);
        EXPECT_EQ(scalar.text, row.text) << row.value;
        EXPECT_EQ(scalar.isText, row.isText) << row.value;
        EXPECT_EQ(store.toYaml(), "k: " + row.written + "\n") << row.value;
        // A null entry gives an empty string, not a missing value.
        EXPECT_EQ(store.get("k"), row.text) << row.value;
    }
}

TEST(SettingsStore, EmptyDocumentsGiveAnEmptyTree) {
    // A document with only a comment, a null or a bare document marker counts as an empty mapping
    // and not as an error.
    for (const std::string yaml : {"", "# only a comment\n", "~\n", "---\n", "\n\n"}) {
        Store store = loaded(yaml);
        EXPECT_EQ(store.toYaml(), "{}\n") << yaml;
        EXPECT_TRUE(std::get<Node::Mapping>(store.root().value).empty()) << yaml;
    }
}

TEST(SettingsStore, RefusesBrokenDocumentsAndKeepsTheTreeEmpty) {
    // The alias points to the list that contains it, so following it would never end.
    const auto cycle = "k: &a [*a]\n";
    std::string aliasBomb = "a: &a [x,x,x,x,x,x,x,x,x,x]\n";
    // Each level lists the previous one ten times: a holds 10 items, b stands for 100, and f for
    // 1,000,000 once expanded. The text itself stays tiny, so the refusal cannot rest on its
    // length.
    for (char level = 'b'; level <= 'f'; ++level) {
        aliasBomb += std::string(1, level) + ": &" + level + " [";
        // The comma goes before every alias but the first, giving "*a,*a" and so on.
        for (int i = 0; i < 10; ++i) aliasBomb += std::string(i ? ",*" : "*") + char(level - 1);
        aliasBomb += "]\n";
    }
    const std::vector<std::string> broken = {
        "config:\n  a: b\n c: d\n",   // bad indentation
        "k: 'a' b\n",
        "k: *unknown\n",
        "just a scalar\n",
        "- a\n- b\n",
        "[a]: 1\n",                    // a key that is not a single value
        cycle,
        aliasBomb,
    };
    for (const auto& yaml : broken) {
        Store store;
        // Filled beforehand, so the check below shows that a failed load empties the tree instead
        // of keeping what was there.
        store.set("config.old.ak", "x");
        const auto error = store.loadText(yaml);
        ASSERT_TRUE(error.has_value()) << yaml;
        EXPECT_FALSE(error->empty()) << yaml;
        EXPECT_EQ(store.toYaml(), "{}\n") << yaml;
    }
}

TEST(SettingsStore, PathsIgnoreCaseAndLaterKeysWinOnCollision) {
    Store store = loaded("Config:\n  HuaDong1:\n    AK: first\n    ak: second\n    Region_ID: 7\n");
    // AK and ak become the same key after lowering, and the later value replaces the earlier one.
    EXPECT_EQ(store.get("config.huadong1.ak"), "second");
    EXPECT_EQ(store.get("CONFIG.HuaDong1.Ak"), "second");
    EXPECT_EQ(store.get("config.huadong1.region_id"), "7");
    // The names in a section come back in lower case, whatever the file used.
    EXPECT_EQ(store.section("config.HUADONG1"),
              (std::map<std::string, std::string>{{"ak", "second"}, {"region_id", "7"}}));
}

TEST(SettingsStore, LettersBeyondAsciiIgnoreCaseToo) {
    // Keys read from the file, set, and looked up all go to lower case, in every script.
    Store store = loaded("CONFIG:\n  ÜBUNG-Москва:\n    AK: read\n");
    EXPECT_EQ(store.get("config.übung-москва.ak"), "read");
    EXPECT_EQ(store.get("Config.ÜBUNG-МОСКВА.ak"), "read");
    store.set("config.ÅRE-ΣΩ.sk", "set");
    EXPECT_EQ(store.get("config.åre-σω.sk"), "set");
    // The keys are written in lower case too, and å (U+00E5) sorts before ü (U+00FC).
    EXPECT_EQ(store.toYaml(),
              "config:\n"
              "    åre-σω:\n"
              "        sk: set\n"
              "    übung-москва:\n"
              "        ak: read\n");
    // A byte that is not UTF-8 is kept as it is.
    store.set("config.bad\xC3X.sk", "raw");
    EXPECT_EQ(store.get("config.bad\xC3x.sk"), "raw");
}

TEST(SettingsStore, GetAndSectionGiveTextOnlyWhereTheShapeFits) {
    Store store = loaded(
        "config:\n"
        "  s:\n"
        "    ak: x\n"
        "    n: ~\n"
        "    b: on\n"
        "    t: TRUE\n"
        "    list: [1, 2]\n"
        "    sub: {a: 1}\n"
        "  scalar: 5\n");
    EXPECT_EQ(store.get("config.s.ak"), "x");
    // A null entry exists and reads as empty text, whereas the missing key below gives no value,
    // so callers can tell the two apart.
    EXPECT_EQ(store.get("config.s.n"), "");
    EXPECT_EQ(store.get("config.s.missing"), std::nullopt);
    EXPECT_EQ(store.get("config.s"), std::nullopt);        // a mapping
    EXPECT_EQ(store.get("config.s.list"), std::nullopt);   // a sequence
    // A path that goes on below a scalar finds nothing and does not fail.
    EXPECT_EQ(store.get("config.scalar.deeper"), std::nullopt);
    // Only single values are listed: list and sub are left out, the null appears as empty text,
    // and TRUE has become true while on stays as written.
    EXPECT_EQ(store.section("config.s"),
              (std::map<std::string, std::string>{{"ak", "x"}, {"b", "on"}, {"n", ""}, {"t", "true"}}));
    EXPECT_TRUE(store.section("config.scalar").empty());
    EXPECT_TRUE(store.section("config.nothing").empty());
}

TEST(SettingsStore, SetCreatesReplacesAndLowerCases) {
    Store store = loaded("config:\n  other:\n    ak: keep\nname: scalar\n");
    store.set("Config.HuaDong1.AK", "A");
    store.set("config.huadong1.ak", "B");        // replaces
    // The old value "scalar" is lost, since one node cannot be both a value and a mapping.
    store.set("name.inner", "made a mapping");   // a scalar in the way becomes a mapping
    EXPECT_EQ(store.get("config.huadong1.ak"), "B");
    EXPECT_EQ(store.get("config.other.ak"), "keep");
    EXPECT_EQ(store.get("name.inner"), "made a mapping");
    EXPECT_EQ(store.toYaml(),
              "config:\n"
              "    huadong1:\n"
              "        ak: B\n"
              "    other:\n"
              "        ak: keep\n"
              "name:\n"
              "    inner: made a mapping\n");
}

TEST(SettingsStore, OneConfiguredSectionHasTheFixedLayout) {
    Store store;
    store.set("config.huadong1.ak", "A");
    // The keys are set with sk ahead of endpoint and region_id but written in sorted order, so the
    // layout does not depend on the order of the calls.
    store.set("config.huadong1.sk", "S");
    store.set("config.huadong1.endpoint", "https://x");
    store.set("config.huadong1.region_id", "R");
    EXPECT_EQ(store.toYaml(),
              "config:\n    huadong1:\n        ak: A\n        endpoint: https://x\n"
              "        region_id: R\n        sk: S\n");
}

TEST(SettingsStore, WritesEveryShapeInBlockLayoutAndReadsItBack) {
    // Flow style, mixed case, unsorted keys and a hex number go in together; none of these forms
    // survives in the expected output.
    Store store = loaded(
        "z: [a, 'b c', {x: 1, y: [], w: {}}, [1, [2]], \"l1\\nl2\"]\n"
        "config: {huadong10: {ak: t}, huadong2: {ak: \" s\"}, HuaDong1: {AK: 0x10, Sk: null}}\n"
        "empty_map: {}\n"
        "empty_list: []\n"
        "flag: yes\n"
        "text: |\n  keep\n   this\n");
    // huadong2 comes before huadong10 because the digits compare as numbers. Quotes remain where
    // plain text would read back differently, as with the leading space in ' s', and 0x10 becomes
    // 16.
    const std::string expected =
        "config:\n"
        "    huadong1:\n"
        "        ak: 16\n"
        "        sk: null\n"
        "    huadong2:\n"
        "        ak: ' s'\n"
        "    huadong10:\n"
        "        ak: t\n"
        "empty_list: []\n"
        "empty_map: {}\n"
        "flag: \"yes\"\n"
        "text: |\n"
        "    keep\n"
        "     this\n"
        "z:\n"
        "    - a\n"
        "    - b c\n"
        "    - w: {}\n"
        "      x: 1\n"
        "      \"y\": []\n"   // y is a boolean word to YAML 1.1 readers
        "    - - 1\n"
        "      - - 2\n"
        "    - |-\n"
        "        l1\n"
        "        l2\n";
    EXPECT_EQ(store.toYaml(), expected);
    // Written text reads back to the same tree, so writing again changes nothing.
    EXPECT_EQ(loaded(expected).toYaml(), expected);
}

TEST(SettingsStore, NaturalOrderOfKeys) {
    // Each key sorts before the next one.
    const std::vector<std::string> ordered = {
        "",       "B",        "a",          "ab",       "a1",        "a01",
        "a2",     "a10",      "a_",         "huadong",  "huadong2",  "huadong10",
        "k2x",    "k99999999999999999999",  "k100000000000000000000",  "v1.9",
        "v1.10",  "z",        "华东",       "华东1",    "_",
    };
    // Every pair is compared in both directions, not just neighbours, so a rule that breaks down
    // between distant keys is noticed as well.
    for (std::size_t i = 0; i < ordered.size(); ++i) {
        // A key must not sort before itself; sorting and ordered containers rely on such a strict
        // order.
        EXPECT_FALSE(settings::naturalLess(ordered[i], ordered[i])) << ordered[i];
        for (std::size_t j = i + 1; j < ordered.size(); ++j) {
            EXPECT_TRUE(settings::naturalLess(ordered[i], ordered[j])) << ordered[i] << " < " << ordered[j];
            EXPECT_FALSE(settings::naturalLess(ordered[j], ordered[i])) << ordered[j] << " !< " << ordered[i];
        }
    }
    // Letters come before any other character, and digit runs tie-break on leading zeros.
    EXPECT_TRUE(settings::naturalLess("ab", "a1"));
    // The numbers are equal, so the run with fewer leading zeros wins at once, before c and b are
    // compared.
    EXPECT_TRUE(settings::naturalLess("a1c", "a01b"));
    // Neither character is a letter or a digit, and the hyphen (0x2D) has the lower code than the
    // underscore (0x5F).
    EXPECT_TRUE(settings::naturalLess("x-y", "x_y"));
}

}  // namespace
