/*
 * Parses JSON text by letting the nlohmann SAX parser drive a Builder, which assembles the value
 * as events arrive. Opening a container places it empty in its parent and pushes its address on
 * open_, later values go into the innermost one, and closing pops it. A syntax error is stored and
 * stops the parse, so parseJsonText can return it as a value.
 */
#include "local/api/json_text.h"

#include <vector>

namespace local {

namespace {

// Builds the value from the parser's events and keeps its first error instead of throwing it.
class Builder final : public nlohmann::json_sax<Json> {
public:
    explicit Builder(Json& root) : root_(root) {}

    bool null() override { return put(nullptr); }
    bool boolean(bool value) override { return put(value); }
    bool number_integer(number_integer_t value) override { return put(value); }
    bool number_unsigned(number_unsigned_t value) override { return put(value); }
    bool number_float(number_float_t value, const string_t&) override { return put(value); }
    bool string(string_t& value) override { return put(std::move(value)); }
    bool binary(binary_t& value) override { return put(Json::binary(std::move(value))); }
    bool start_object(std::size_t) override { return open(Json::object()); }
    bool key(string_t& value) override {
        key_ = std::move(value);
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(Json::array()); }
    bool end_array() override { return close(); }
    // Returning false makes sax_parse stop and return false, which is the signal to read error().
    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& error) override {
        error_ = JsonError{error.what(), position};
        return false;
    }

    const JsonError& error() const { return error_; }

private:
    // Places a value where the parser is: the root, the end of an array, or an object's member.
    Json* place(Json value) {
        if (open_.empty()) {
            root_ = std::move(value);
            return &root_;
        }
        Json& parent = *open_.back();
        if (parent.is_array()) {
            // Growing the array may move its earlier elements, but open_ holds no pointer to them:
            // a sibling container is closed before the next element arrives.
            parent.push_back(std::move(value));
            return &parent.back();
        }
        // A key given twice finds the existing member and overwrites it, so {"a":1,"a":2} yields
        // 2.
        Json& member = parent[key_];
        member = std::move(value);
        return &member;
    }
    bool put(Json value) {
        place(std::move(value));
        return true;
    }
    bool open(Json empty) {
        open_.push_back(place(std::move(empty)));
        return true;
    }
    bool close() {
        open_.pop_back();
        return true;
    }

    Json& root_;
    std::vector<Json*> open_;  // the containers still open, innermost last
    std::string key_;
    JsonError error_;
};

}  // namespace

ravix::Expected<Json, JsonError> parseJsonText(std::string_view text) {
    Json root;
    Builder builder(root);
    // Text after the first complete value is an error too. A half-built root is dropped on
    // failure.
    if (!Json::sax_parse(text, &builder)) return builder.error();
    return root;
}

}  // namespace local
