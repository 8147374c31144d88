#pragma once
// One exchange with the server: connect, send, read the reply, follow redirects.

#include <cstddef>
#include <string>
#include <string_view>

#include "orla/http_connection.h"
#include "orla/http_message.h"
#include "orla/send.h"

namespace orla::http {

// A reply body is refused past this many bytes, unless replyLimitVariable names another count.
inline constexpr std::size_t defaultReplyLimit = std::size_t{1} << 30;
inline constexpr const char* replyLimitVariable = "RAVIX_MAX_REPLY_BYTES";
// Redirects followed in a row: nine. The tenth redirect reply is refused, and the failure counts
// the redirect replies received ("stopped after 10 redirects").
inline constexpr int redirectsFollowed = 9;
inline constexpr int refusedRedirect = redirectsFollowed + 1;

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

// Sends the request on a new connection, following at most redirectsFollowed redirects, and
// returns the final reply, whatever its status.
Result<Reply> Exchange(const Outgoing& request, const Limits& limits);

}  // namespace orla::http
