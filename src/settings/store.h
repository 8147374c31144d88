#pragma once
// The settings tree over "config.yaml": case-insensitive dotted key paths, values as text.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace settings {

// One node of the tree: a scalar, a sequence or a mapping (keys lower-cased).
struct Node {
    struct Scalar {
        std::string text;       // the value handed out ("31" for 0x1F, "true", "" for null)
        bool isText = true;     // false for numbers, booleans and null read from the file
        std::string written;    // how a non-text scalar is written back (e.g. 31, true, null)
    };
    using Sequence = std::vector<Node>;
    using Mapping = std::vector<std::pair<std::string, Node>>;
    std::variant<Scalar, Sequence, Mapping> value;
};

// The whole settings tree of one run.
class Store {
public:
    // Replaces the tree with the parsed YAML text; on failure returns the parse error and keeps it empty.
    std::optional<std::string> loadText(std::string_view yaml);
    // Text value at a dotted path (case-insensitive); nullopt when missing or not a scalar.
    std::optional<std::string> get(std::string_view path) const;
    // The mapping at a dotted path with every scalar value as text; empty when missing or not a mapping.
    std::map<std::string, std::string> section(std::string_view path) const;
    // Sets a text value, lower-casing the path and creating missing mappings.
    void set(std::string_view path, std::string value);
    // The whole tree as YAML in the fixed layout (four-space indent, natural key order).
    std::string toYaml() const;
    // The first entry that `written` (this tree's toYaml()) does not give back unchanged (a key
    // or value that is not valid UTF-8, say), described as "the value of config.prod.ak is not
    // valid UTF-8"; nullopt when every entry reads back as it stands.
    std::optional<std::string> unwritableEntry(std::string_view written) const;

    const Node& root() const { return root_; }

private:
    Node root_{Node::Mapping{}};
};

// Natural order of keys: letters by code and before other characters, digit runs by value.
bool naturalLess(std::string_view a, std::string_view b);
// The YAML scalar form of a text value that reads back as the same text. A literal block's
// lines are indented by `indent`, which stands four columns right of the block's parent as
// everywhere in the written layout.
std::string yamlScalar(std::string_view text, int indent);

}  // namespace settings
