#include "settings/store.h"

#include <exception>

#include <yaml-cpp/yaml.h>

#include "settings/scalar.h"
#include "settings/utf8.h"

namespace settings {

namespace {

// An alias may point back at its own anchor or repeat a large subtree many times; these
// bounds turn such documents into an error instead of endless work.
constexpr int maxDepth = 256;
constexpr std::size_t maxNodes = 100000;

// A placeholder entry, filled in right after it is made.
Node emptyNode() { return Node{Node::Scalar{}}; }

std::string where(const YAML::Node& node) {
    const YAML::Mark mark = node.Mark();
    return "line " + std::to_string(mark.line + 1) + ", column " + std::to_string(mark.column + 1);
}

// The value stored under `key`, or null; const-ness follows the mapping.
template <typename Mapping>
auto findEntry(Mapping& mapping, std::string_view key) -> decltype(&mapping.front().second) {
    for (auto& [name, value] : mapping) {
        if (name == key) return &value;
    }
    return nullptr;
}

// Calls `visit` with each dot-separated part of `path`, lower-cased; stops when it returns false.
template <typename Visit>
void forEachPart(std::string_view path, Visit visit) {
    while (true) {
        const std::size_t dot = path.find('.');
        if (!visit(lowerKey(path.substr(0, dot)), dot == std::string_view::npos)) return;
        if (dot == std::string_view::npos) return;
        path.remove_prefix(dot + 1);
    }
}

const Node* findPath(const Node& root, std::string_view path) {
    const Node* node = &root;
    forEachPart(path, [&node](const std::string& part, bool) {
        const auto* mapping = std::get_if<Node::Mapping>(&node->value);
        node = mapping ? findEntry(*mapping, part) : nullptr;
        return node != nullptr;
    });
    return node;
}

// Turns yaml-cpp's node graph into our tree, resolving plain scalars as this program reads them.
class Converter {
public:
    std::optional<std::string> convert(const YAML::Node& in, Node& out, int depth) {
        if (depth > maxDepth) return where(in) + ": nested deeper than 256 levels";
        if (++nodes_ > maxNodes) return "the document holds more than 100000 values";
        switch (in.Type()) {
        case YAML::NodeType::Sequence:
            return convertSequence(in, out, depth);
        case YAML::NodeType::Map:
            return convertMapping(in, out, depth);
        case YAML::NodeType::Scalar:
            out.value = scalar(in);
            return std::nullopt;
        default:  // null (~, null, an empty value); undefined does not occur in a loaded document
            out.value = resolvePlain("");
            return std::nullopt;
        }
    }

private:
    static Node::Scalar scalar(const YAML::Node& in) {
        // Only untagged plain scalars are resolved ("?"); quoted ones ("!") and explicitly
        // tagged ones keep their text.
        if (in.Tag() == "?") return resolvePlain(in.Scalar());
        return Node::Scalar{in.Scalar(), true, ""};
    }

    std::optional<std::string> convertSequence(const YAML::Node& in, Node& out, int depth) {
        Node::Sequence items;
        items.reserve(in.size());
        for (const auto& item : in) {
            if (auto error = convert(item, items.emplace_back(emptyNode()), depth + 1)) return error;
        }
        out.value = std::move(items);
        return std::nullopt;
    }

    std::optional<std::string> convertMapping(const YAML::Node& in, Node& out, int depth) {
        Node::Mapping entries;
        entries.reserve(in.size());
        for (const auto& entry : in) {
            if (!entry.first.IsScalar() && !entry.first.IsNull()) {
                return where(entry.first) + ": a mapping key must be a single value";
            }
            // A key that differs only in case from an earlier one replaces it.
            std::string key = lowerKey(entry.first.IsScalar() ? entry.first.Scalar() : "");
            Node* slot = findEntry(entries, key);
            if (slot == nullptr) slot = &entries.emplace_back(std::move(key), emptyNode()).second;
            if (auto error = convert(entry.second, *slot, depth + 1)) return error;
        }
        out.value = std::move(entries);
        return std::nullopt;
    }

    std::size_t nodes_ = 0;
};

}  // namespace

std::optional<std::string> Store::loadText(std::string_view yaml) {
    root_ = Node{Node::Mapping{}};
    Node loaded{Node::Mapping{}};
    try {
        const YAML::Node document = YAML::Load(std::string(yaml));
        if (document.IsNull()) return std::nullopt;  // empty text or only comments
        if (!document.IsMap()) return "expected a mapping at the top of the document";
        if (auto error = Converter{}.convert(document, loaded, 0)) return error;
    } catch (const std::exception& error) {
        return std::string(error.what());
    }
    root_ = std::move(loaded);
    return std::nullopt;
}

std::optional<std::string> Store::get(std::string_view path) const {
    const Node* node = findPath(root_, path);
    if (node == nullptr) return std::nullopt;
    const auto* scalar = std::get_if<Node::Scalar>(&node->value);
    if (scalar == nullptr) return std::nullopt;
    return scalar->text;
}

std::map<std::string, std::string> Store::section(std::string_view path) const {
    std::map<std::string, std::string> values;
    const Node* node = findPath(root_, path);
    const auto* mapping = node ? std::get_if<Node::Mapping>(&node->value) : nullptr;
    if (mapping == nullptr) return values;
    for (const auto& [key, value] : *mapping) {
        if (const auto* scalar = std::get_if<Node::Scalar>(&value.value)) {
            values.emplace(key, scalar->text);
        }
    }
    return values;
}

void Store::set(std::string_view path, std::string value) {
    Node* node = &root_;
    forEachPart(path, [&node, &value](std::string key, bool last) {
        if (!std::holds_alternative<Node::Mapping>(node->value)) node->value = Node::Mapping{};
        auto& mapping = std::get<Node::Mapping>(node->value);
        Node* child = findEntry(mapping, key);
        if (child == nullptr) child = &mapping.emplace_back(std::move(key), emptyNode()).second;
        if (last) child->value = Node::Scalar{std::move(value), true, ""};
        node = child;
        return true;
    });
}

}  // namespace settings
