// The config.yaml writer: every tree it writes reads back as the same tree.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "settings/store.h"
#include "utf8/utf8.h"

namespace {

// Sets path/value pairs taken from the input, split at NUL bytes; pairs that are not valid UTF-8
// are left out, as the writer rightly refuses them.
settings::Store treeFrom(std::string_view input) {
    settings::Store store;
    while (!input.empty()) {
        std::size_t end = input.find('\0');
        std::string_view path = input.substr(0, end);
        input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
        end = input.find('\0');
        std::string_view value = input.substr(0, end);
        input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
        if (utf8::isValid(path) && utf8::isValid(value)) store.set(path, std::string(value));
    }
    return store;
}

// The settings reader refuses a document nested deeper than this (store.cpp); a tree that deep
// is refused by the writer's own read-back check instead of being written.
constexpr std::size_t readerDepthLimit = 256;

std::size_t depthOf(const settings::Node& node) {
    std::size_t deepest = 0;
    if (const auto* items = std::get_if<settings::Node::Sequence>(&node.value)) {
        for (const auto& item : *items) deepest = std::max(deepest, depthOf(item) + 1);
    } else if (const auto* entries = std::get_if<settings::Node::Mapping>(&node.value)) {
        for (const auto& entry : *entries) deepest = std::max(deepest, depthOf(entry.second) + 1);
    }
    return deepest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
    settings::Store store;
    if (data[0] % 2 == 0) {
        store = treeFrom(input);
    } else if (store.loadText(input)) {
        return 0;  // not YAML this program reads
    }
    const std::string written = store.toYaml();
    if (auto entry = store.unwritableEntry(written)) {
        // Only a tree read from a file may hold what cannot be written (bytes that are not UTF-8),
        // and only a tree deeper than the reader takes may fail to read back.
        if (data[0] % 2 == 0 && depthOf(store.root()) <= readerDepthLimit) std::abort();
        return 0;
    }
    settings::Store reread;
    if (reread.loadText(written)) std::abort();
    if (reread.toYaml() != written) std::abort();
    return 0;
}
