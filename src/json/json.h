#pragma once
// The JSON request body encoder: compact, members in ascending byte order, fixed escaping.

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

namespace json {

struct Value;
using Array = std::vector<Value>;
// std::map orders text keys by unsigned byte, which is the member order on the wire.
using Object = std::map<std::string, Value>;

// A JSON value of a request body: text, signed 64-bit integer, boolean, list or text-keyed map.
struct Value {
    std::variant<std::string, std::int64_t, bool, Array, Object> data;

    Value(std::string text) : data(std::move(text)) {}
    Value(const char* text) : data(std::string(text)) {}
    Value(std::int64_t number) : data(number) {}
    Value(int number) : data(std::int64_t{number}) {}
    Value(bool flag) : data(flag) {}
    Value(Array list) : data(std::move(list)) {}
    Value(Object members) : data(std::move(members)) {}
};

// Encodes a value compactly (no white space).
std::string encode(const Value& value);
// Appends the JSON string form of `text` (quotes included) to `out`.
void appendString(std::string& out, std::string_view text);

}  // namespace json
