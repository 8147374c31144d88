/*
 * Matches a request to a route and turns its query or body into one JSON object of parameters.
 * Router::find picks the route; readParams then converts or type-checks what the client sent,
 * refuses names the route does not declare, and finally looks for required parameters and runs
 * each parameter's own check. That order matters, since the checks and the getters of Call read
 * values by type without testing it. Failures are returned as values whose messages tell the
 * client what the operation takes.
 */
#include "local/api/routes.h"

#include <algorithm>
#include <charconv>

#include "local/api/checks.h"
#include "local/api/json_text.h"
#include "local/collect/collected.h"
#include "utf8/utf8.h"

namespace local {

namespace {

// Deeper bodies are refused before parsing: no operation needs more than three levels.
constexpr int maxBodyDepth = 16;

Failure missingParameter(std::string_view name) {
    return invalid("MissingParameter", "the parameter " + std::string(name) + " is required");
}

// The problem continues the sentence begun by the name: "size" with "must not be empty" gives
// "size must not be empty".
Failure invalidParameter(std::string_view name, const std::string& problem) {
    return badParameter(std::string(name) + " " + problem);
}

std::string parameterNames(const Route& route) {
    std::string names;
    for (const auto& param : route.params) {
        if (!names.empty()) names += ", ";
        names += param.name;
    }
    return names.empty() ? "none" : names;
}

// where is the noun for the place the name was found, such as "query parameter" or "member".
Failure unknownParameter(const Route& route, std::string_view name, std::string_view where) {
    return invalid("UnknownParameter",
                   "unknown " + std::string(where) + " \"" + std::string(name) + "\"; " + std::string(route.path) +
                       " takes: " + parameterNames(route));
}

// The pointer leads into route.params and is good only while that route stays in place; it is null
// for an undeclared name.
const Param* paramNamed(const Route& route, std::string_view name) {
    auto it = std::find_if(route.params.begin(), route.params.end(),
                           [&](const Param& param) { return param.name == name; });
    return it == route.params.end() ? nullptr : &*it;
}

bool tooDeep(std::string_view body) { return nestsDeeperThan(body, maxBodyDepth); }

// Exactly two members, both named here, leaves no room for a third. checkFields relies on this
// when it reads both as strings without asking.
bool isFieldEntry(const Json& entry) {
    return entry.is_object() && entry.size() == 2 && entry.contains("fieldName") && entry.contains("dataType") &&
           entry["fieldName"].is_string() && entry["dataType"].is_string();
}

// Whether a body member has the JSON type of its parameter; the name of the type it must have when not.
ravix::Expected<void, std::string_view> checkType(const Param& param, const Json& value) {
    switch (param.type) {
        case ParamType::Text:
            if (value.is_string()) return {};
            return "a string";
        case ParamType::Integer:
            // True for signed and unsigned integers but not for floats, so 5 passes and 5.0 is
            // refused.
            if (value.is_number_integer()) return {};
            return "an integer";
        case ParamType::Boolean:
            if (value.is_boolean()) return {};
            return "true or false";
        case ParamType::FieldList:
            // all_of holds for an empty array, so [] passes as a type and is left to the
            // parameter's check.
            if (value.is_array() && std::all_of(value.begin(), value.end(), isFieldEntry)) return {};
            return "an array of {\"dataType\": string, \"fieldName\": string} objects";
        case ParamType::TagMap:
            // Iterating an object visits its member values, and an empty object passes.
            if (value.is_object() && std::all_of(value.begin(), value.end(),
                                                 [](const Json& tag) { return tag.is_string(); })) {
                return {};
            }
            return "an object of string values";
    }
    return "a known type";
}

// A query value converted to the parameter's type; refused when it does not read as one.
Result<Json> fromQueryText(const Param& param, const std::string& text) {
    switch (param.type) {
        case ParamType::Text:
            // A query value does not go through the JSON parser, which refuses malformed UTF-8
            // itself, so it is tested here.
            if (!utf8::isValid(text)) return invalidParameter(param.name, "is not valid UTF-8");
            return Json(text);
        case ParamType::Integer: {
            std::int64_t number = 0;
            auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
            // The whole text must be consumed: "12x" stops at the x and is refused. So are a
            // leading blank or plus sign, which from_chars does not skip, and a number outside 64
            // bits, which sets error.
            if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
                return invalidParameter(param.name, "must be a decimal integer, got \"" + text + "\"");
            }
            return Json(number);
        }
        case ParamType::Boolean:
            if (text == "true" || text == "false") return Json(text == "true");
            return invalidParameter(param.name, "must be true or false, got \"" + text + "\"");
        case ParamType::FieldList:
        case ParamType::TagMap:
            break;
    }
    return invalidParameter(param.name, "cannot be given in a query");
}

Result<Json> paramsFromQuery(const Route& route, const orla::QueryPairs& query) {
    Json params = Json::object();
    for (const auto& [key, text] : query) {
        const Param* param = paramNamed(route, key);
        if (!param) return unknownParameter(route, key, "query parameter");
        // Accepted keys are already in params, so a second one is caught even when it repeats the
        // same value.
        if (params.contains(key)) {
            return invalid("DuplicateParameter", "the query parameter " + key + " is given twice");
        }
        auto converted = fromQueryText(*param, text);
        if (!converted) return std::move(converted.error());
        // Stored with its real JSON type, so the code after this need not know whether a parameter
        // came from a query or a body.
        params[key] = *std::move(converted);
    }
    return params;
}

Result<Json> paramsFromBody(const Route& route, std::string_view body) {
    // An empty body stands for no parameters only where the route declares none. With optional
    // parameters alone the client still has to send {}.
    if (body.empty() && route.params.empty()) return Json::object();
    if (body.empty()) {
        return invalid("MissingBody", "the request body must be a JSON object; " + std::string(route.path) +
                                               " takes: " + parameterNames(route));
    }
    // Works on the raw text, so no value is built for a body that is refused.
    if (tooDeep(body)) {
        return invalid("InvalidJson", "the request body nests deeper than " + std::to_string(maxBodyDepth) +
                                               " levels");
    }
    auto parsed = parseJsonText(body);
    if (!parsed) {
        return invalid("InvalidJson", "the request body is not valid JSON: " + parsed.error().message,
                       Json{{"byte", parsed.error().byte}});
    }
    Json params = *std::move(parsed);
    if (!params.is_object()) return invalid("InvalidJson", "the request body must be a JSON object");
    for (const auto& [key, value] : params.items()) {
        const Param* param = paramNamed(route, key);
        if (!param) return unknownParameter(route, key, "member");
        // null is not the same as absent: a null for a text parameter gives "must be a string, got
        // null".
        if (auto typed = checkType(*param, value); !typed) {
            return invalid("InvalidParameter",
                           key + " must be " + std::string(typed.error()) + ", got " + value.type_name());
        }
    }
    return params;
}

}  // namespace

// An absent parameter reads as empty text; use optionalText where the two differ. The view points
// into params and must not outlive it.
std::string_view Call::text(std::string_view name) const {
    auto it = params.find(name);
    return it == params.end() ? std::string_view{} : std::string_view(it->get_ref<const std::string&>());
}

// Keeps "not given" apart from "given as empty", which matters for an alias name, where empty text
// clears it.
std::optional<std::string_view> Call::optionalText(std::string_view name) const {
    auto it = params.find(name);
    if (it == params.end()) return std::nullopt;
    return std::string_view(it->get_ref<const std::string&>());
}

std::optional<std::int64_t> Call::integer(std::string_view name) const {
    auto it = params.find(name);
    if (it == params.end()) return std::nullopt;
    return it->get<std::int64_t>();
}

// Absent reads as false.
bool Call::boolean(std::string_view name) const {
    auto it = params.find(name);
    return it != params.end() && it->get<bool>();
}

const Json& Call::value(std::string_view name) const {
    // Static, because the function returns a reference that has to outlive the call. Callers see
    // null for an absent parameter.
    static const Json absent;
    auto it = params.find(name);
    return it == params.end() ? absent : *it;
}

Result<Json> readParams(const Route& route, const orla::QueryPairs& query, std::string_view body) {
    // An operation whose body is Lines takes its parameters from the query even when it is no GET,
    // and its body is not looked at here.
    bool fromQuery = route.method == "GET" || route.body == BodyKind::Lines;
    // Parameters come from one place only, so a query on an operation that reads its body is
    // refused by its first key instead of being ignored.
    if (!fromQuery && !query.empty()) {
        return unknownParameter(route, query.front().first, "query parameter (this POST operation reads its body)");
    }
    auto params = fromQuery ? paramsFromQuery(route, query) : paramsFromBody(route, body);
    if (!params) return params;
    // Goes by the route's declaration, not the client's order, so of several missing or wrong
    // parameters the first declared is reported.
    for (const auto& param : route.params) {
        auto it = params->find(param.name);
        if (it == params->end()) {
            if (param.required) return missingParameter(param.name);
            continue;
        }
        // A parameter without a check is accepted on its type alone. By now the type is settled,
        // so the check may read the value directly.
        if (param.check) {
            if (auto checked = param.check(*it); !checked) return invalidParameter(param.name, checked.error());
        }
    }
    return params;
}

// Add all groups before the first find, which hands out pointers into routes_ that later growth
// could invalidate.
void Router::add(std::vector<Route> routes) {
    for (auto& route : routes) routes_.push_back(std::move(route));
}

Result<const Route*> Router::find(std::string_view method, std::string_view path) const {
    // HEAD reads like GET without a body, as HTTP has it.
    std::string_view wanted = method == "HEAD" ? "GET" : method;
    const Route* samePath = nullptr;
    for (const auto& route : routes_) {
        // A path on its own is not enough: the search goes on after a method mismatch, since a
        // later route may have the same path with the wanted method.
        if (route.path != path) continue;
        if (route.method == wanted) return &route;
        samePath = &route;
    }
    // The path exists under another method, so the answer is 405 with "allow" in the details, from
    // which the front makes the Allow header. The message quotes the method as sent, so HEAD is
    // not reported as GET.
    if (samePath) {
        return notAllowed("MethodNotAllowed",
                       std::string(path) + " takes " + std::string(samePath->method) + ", not " + std::string(method),
                       Json{{"allow", samePath->method}});
    }
    return notFound("NotFound", "no operation has the path " + std::string(path));
}

// The order of the groups matters only if two routes share both method and path, where find
// returns the one added first.
Router serviceRouter() {
    Router router;
    router.add(projectRoutes());
    router.add(unitRoutes());
    router.add(indexRoutes());
    router.add(instanceRoutes());
    router.add(logRoutes());
    router.add(downloadRoutes());
    router.add(consoleRoutes());
    return router;
}

}  // namespace local
