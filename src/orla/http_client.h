#pragma once
// One exchange with the server: connect, send, read the reply, follow redirects.

#include <cstddef>
#include <string>
#include <string_view>

#include "orla/http_connection.h"
#include "orla/http_message.h"

namespace orla::http {

// A reply body is refused past this many bytes, unless replyLimitVariable names another count.
inline constexpr std::size_t defaultReplyLimit = std::size_t{1} << 30;
inline constexpr const char* replyLimitVariable = "RAVIX_MAX_REPLY_BYTES";
// Redirect replies followed in a row; the next one fails the request.
inline constexpr int maxRedirectsFollowed = 9;

// What one exchange may take: reply bytes and time.
struct Limits {
    std::size_t replyBytes = defaultReplyLimit;
    TimeLimits time;
};

// Everything one request sends.
struct Outgoing {
    std::string_view method;  // "GET" or "POST"
    std::string url;          // with its query
    Headers headers;          // after Host and before the transport's own
    std::string_view body;    // sent with its length on a POST
};

// The reply limit in bytes, from the environment or the default.
Result<std::size_t> ReplyLimit();

// Sends the request on a new connection, following at most maxRedirectsFollowed redirects, and
// returns the body of the final reply, whatever its status.
Result<std::string> Exchange(const Outgoing& request, const Limits& limits);

}  // namespace orla::http
