#pragma once
// The one reply envelope of the stand-in service and the result type that carries a refusal.

#include <string>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

namespace local {

using Json = nlohmann::json;

// One reply: HTTP status, service code ("OK" or an error code), message and data.
struct Reply {
    int status = 200;
    std::string code = "OK";
    std::string message = "success";
    Json data = nullptr;
};

// A successful reply carrying `data`.
Reply ok(Json data);
// A refusal with its HTTP status, error code and message; `details` goes into "data".
Reply failure(int status, std::string code, std::string message, Json details = nullptr);

// Common refusals, named after the condition they report.
Reply badParameter(std::string message);
Reply notFound(std::string code, std::string message);
Reply conflict(std::string code, std::string message);
Reply storageFailure(std::string_view detail);

// The envelope text {"code","message","requestId","data"} of a reply; invalid UTF-8 is replaced.
std::string renderEnvelope(const Reply& reply, std::string_view requestId);

// Either a value or the refusal that replaced it.
template <class T>
class Result {
public:
    // A value, or a refusal in its place.
    Result(T value) : state_(std::move(value)) {}
    Result(Reply refusal) : state_(std::move(refusal)) {}

    // True when it holds a value.
    bool ok() const { return state_.index() == 0; }
    explicit operator bool() const { return ok(); }
    // The value; only valid when ok().
    T& operator*() { return std::get<0>(state_); }
    const T& operator*() const { return std::get<0>(state_); }
    T* operator->() { return &std::get<0>(state_); }
    const T* operator->() const { return &std::get<0>(state_); }
    // The refusal; only valid when !ok().
    Reply& refusal() { return std::get<1>(state_); }

private:
    std::variant<T, Reply> state_;
};

}  // namespace local
