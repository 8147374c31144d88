// Text values written as YAML scalars must read back as the same text, in every quoting style.

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>

#include "settings/store.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace {

struct ScalarCase {
    std::string text;
    std::string written;  // yamlScalar(text, 4)
};

// The text of `key` after reading `document`, checking that it came back as text.
std::string readBack(const std::string& document, const std::string& path) {
    settings::Store store;
    if (auto error = store.loadText(document)) {
        ADD_FAILURE() << "not readable: " << *error << "\n" << document;
        return {};
    }
    return store.get(path).value_or("<missing>");
}

const std::vector<ScalarCase> scalarCases = {
    // Plain form would read as null, boolean, number or date: double quotes.
    {"", "\"\""},
    {"123", "\"123\""},
    {"-5", "\"-5\""},
    {"+1", "\"+1\""},
    {"0x1F", "\"0x1F\""},
    {"0o17", "\"0o17\""},
    {"0b101", "\"0b101\""},
    {"012", "\"012\""},
    {"1_000", "\"1_000\""},
    {"1.5", "\"1.5\""},
    {".5", "\".5\""},
    {"1e3", "\"1e3\""},
    {"-.inf", "\"-.inf\""},
    {".NaN", "\".NaN\""},
    {"true", "\"true\""},
    {"FALSE", "\"FALSE\""},
    {"yes", "\"yes\""},
    {"No", "\"No\""},
    {"OFF", "\"OFF\""},
    {"on", "\"on\""},
    {"y", "\"y\""},
    {"N", "\"N\""},
    {"null", "\"null\""},
    {"~", "\"~\""},
    {"2024-01-01", "\"2024-01-01\""},
    {"2024-01-01T10:00:00Z", "\"2024-01-01T10:00:00Z\""},
    // What YAML 1.1 readers alone take for numbers or keys of their own.
    {"1:20", "\"1:20\""},
    {"190:20:30", "\"190:20:30\""},
    {"-1:20.5", "\"-1:20.5\""},
    {"<<", "\"<<\""},
    {"=", "\"=\""},
    {"1.2.3", "\"1.2.3\""},
    {".", "\".\""},
    {"._", "\"._\""},
    {"0b_", "\"0b_\""},
    {"0_7", "\"0_7\""},
    {"0x_", "\"0x_\""},
    // Plain syntax not allowed: single quotes.
    {" lead", "' lead'"},
    {"trail ", "'trail '"},
    {"a: b", "'a: b'"},
    {"a #b", "'a #b'"},
    {"#c", "'#c'"},
    {"-", "'-'"},
    {"- x", "'- x'"},
    {"---", "'---'"},
    {"---x", "'---x'"},
    {"...", "\"...\""},
    {"key:", "'key:'"},
    {"?", "'?'"},
    {"? x", "'? x'"},
    {":", "':'"},
    {": x", "': x'"},
    {"-x:", "'-x:'"},
    {"@x", "'@x'"},
    {"`x", "'`x'"},
    {"*x", "'*x'"},
    {"&x", "'&x'"},
    {"!x", "'!x'"},
    {"%x", "'%x'"},
    {"|x", "'|x'"},
    {">x", "'>x'"},
    {"{x}", "'{x}'"},
    {"[x]", "'[x]'"},
    {"'q'", "'''q'''"},
    {"\"dq\"", "'\"dq\"'"},
    {" it's ", "' it''s '"},
    // Plain is fine.
    {"it's", "it's"},
    {"-x", "-x"},
    {"--flag", "--flag"},
    {"?x", "?x"},
    {":x", ":x"},
    {"-#", "-#"},
    {"-华", "-华"},
    {"a,b", "a,b"},
    {"a[b]{c}", "a[b]{c}"},
    {"a:b", "a:b"},
    {"a#b", "a#b"},
    {"https://x.example/a?b=c", "https://x.example/a?b=c"},
    {"~x", "~x"},
    {"0x", "0x"},
    {"1.2.3a", "1.2.3a"},
    {"0:60", "0:60"},
    {"<<<", "<<<"},
    {"==", "=="},
    {"华东1", "华东1"},
    {"a\"b", "a\"b"},
    {"back\\slash", "back\\slash"},
    {"inner  blanks", "inner  blanks"},
    // Line breaks: literal blocks with the chomping that keeps the final breaks as they are.
    {"line1\nline2", "|-\n    line1\n    line2"},
    {"end\n", "|\n    end"},
    {"two\n\n", "|+\n    two\n"},
    {"\n", "|+\n"},
    {"\n\nx", "|-\n\n\n    x"},
    {" indented\nnext", "|-4\n     indented\n    next"},
    {"\n  late indent\n", "|4\n\n      late indent"},
    {"  \nb", "|-4\n      \n    b"},
    {"trailing blank \nx: y #z", "|-\n    trailing blank \n    x: y #z"},
    {"---\n...", "|-\n    ---\n    ..."},
    // Characters a literal block or single quotes cannot carry: double quotes with escapes.
    {"tab\there", "\"tab\\there\""},
    {"bell\x07", "\"bell\\a\""},
    {"cr\r\nlf", "\"cr\\r\\nlf\""},
    {std::string("nul\0x", 5), "\"nul\\0x\""},
    {"del\x7f", "\"del\\x7F\""},
    {"unit\x1f", "\"unit\\x1F\""},
    {"esc\x1b", "\"esc\\e\""},
    {"nel\xc2\x85", "\"nel\\u0085\""},
    {"ls\xe2\x80\xa8", "\"ls\\u2028\""},
    {"\xef\xbb\xbf" "bom", "\"\\uFEFFbom\""},
    {"q\"and\\\t", "\"q\\\"and\\\\\\t\""},
};

TEST(YamlScalar, WritesEachKindOfTextInItsForm) {
    for (const auto& row : scalarCases) {
        EXPECT_EQ(settings::yamlScalar(row.text, 4), row.written) << "text: " << row.text;
    }
}

TEST(YamlScalar, EveryFormReadsBackAsTheSameText) {
    for (const auto& row : scalarCases) {
        const std::string written = settings::yamlScalar(row.text, 4);
        EXPECT_EQ(readBack("k: " + written + "\n", "k"), row.text) << "written: " << written;
        // Deeper in the layout, after a sibling, as configure writes it.
        EXPECT_EQ(readBack("config:\n    s:\n        a: " + settings::yamlScalar(row.text, 12) +
                               "\n        b: after\n",
                           "config.s.a"),
                  row.text)
            << "text: " << row.text;
    }
}

TEST(YamlScalar, ReadsBackAsTextNotAsItsValue) {
    for (const auto& row : scalarCases) {
        settings::Store store;
        ASSERT_FALSE(store.loadText("k: " + settings::yamlScalar(row.text, 4) + "\n"));
        const auto& entry = std::get<settings::Node::Mapping>(store.root().value).at(0).second;
        EXPECT_TRUE(std::get<settings::Node::Scalar>(entry.value).isText) << "text: " << row.text;
    }
}

// Users read config.yaml from their own scripts: a second, independent reader (YAML 1.1, with
// its older idea of numbers and booleans) must find every value and key as the same text.
TEST(YamlScalar, AnIndependentYaml11ReaderReadsTheSameTexts) {
    settings::Store store;
    std::vector<std::pair<std::string, std::string>> expected;  // key → text
    for (std::size_t i = 0; i < scalarCases.size(); ++i) {
        const std::string key = "v" + std::to_string(i);
        store.set("config." + key, scalarCases[i].text);
        expected.emplace_back(key, scalarCases[i].text);
    }
    for (const char* key : {"<<", "=", "1:20", "yes", "0x_", "190:20:30", "null"}) {
        store.set(std::string("config.") + key, "k");
        expected.emplace_back(key, "k");
    }
    testsupport::TempDir dir;
    ASSERT_TRUE(testsupport::writeFile(dir.path() / "config.yaml", store.toYaml()));
    // One line per entry: the key and the value in hexadecimal UTF-8, or what the value became.
    const char* script = R"(
import sys, yaml
for key, value in yaml.safe_load(open(sys.argv[1], encoding='utf-8'))['config'].items():
    shown = value.encode('utf-8').hex() if isinstance(value, str) else 'not text: %r' % (value,)
    print('%s\t%s' % (key, shown))
)";
    const auto run = testsupport::runProgram("/usr/bin/python3", {"-c", script, "config.yaml"}, dir.path());
    ASSERT_EQ(run.status, 0) << run.err;
    std::map<std::string, std::string> seen;
    std::istringstream lines(run.out);
    for (std::string line; std::getline(lines, line);) {
        const auto tab = line.find('\t');
        seen[line.substr(0, tab)] = line.substr(tab + 1);
    }
    for (const auto& [key, text] : expected) {
        std::string hex;
        for (unsigned char c : text) {
            static const char digits[] = "0123456789abcdef";
            hex += digits[c >> 4];
            hex += digits[c & 15];
        }
        EXPECT_EQ(seen[key], hex) << "key " << key << ", text: " << text;
        EXPECT_EQ(readBack(store.toYaml(), "config." + key), text) << "key " << key;
    }
}

TEST(YamlScalar, KeysOfEveryKindReadBack) {
    for (const auto& row : scalarCases) {
        if (row.text.find('.') != std::string::npos) continue;  // a dot splits the path
        std::string key = row.text;
        for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        settings::Store store;
        store.set("config." + key, "v");
        settings::Store reread;
        ASSERT_FALSE(reread.loadText(store.toYaml())) << store.toYaml();
        EXPECT_EQ(reread.section("config"), (std::map<std::string, std::string>{{key, "v"}}))
            << store.toYaml();
    }
}

TEST(YamlScalar, VeryLongKeysAndValuesReadBack) {
    const std::string longText(3000, 'k');
    settings::Store store;
    store.set("config." + longText + ".ak", longText + ": x");
    store.set("config." + longText + "b", longText);
    settings::Store reread;
    ASSERT_FALSE(reread.loadText(store.toYaml()));
    EXPECT_EQ(reread.get("config." + longText + ".ak"), longText + ": x");
    EXPECT_EQ(reread.get("config." + longText + "b"), longText);
}

// YAML text is Unicode: a byte that is not part of valid UTF-8 is written as \xNN, which
// reads back as the character U+00NN (two bytes in UTF-8). Such a value cannot come back
// byte for byte; everything around it does, and the file stays readable.
TEST(YamlScalar, InvalidUtf8IsEscapedAndReadsBackAsLatin1Characters) {
    const std::string text = "a\xff" "b\xe4\xb8";
    const std::string written = settings::yamlScalar(text, 4);
    EXPECT_EQ(written, "\"a\\xFFb\\xE4\\xB8\"");
    EXPECT_EQ(readBack("k: " + written + "\n", "k"), "a\xc3\xbf" "b\xc3\xa4\xc2\xb8");
}

}  // namespace
