#pragma once
// One HTTP/1.1 request as it goes on the wire: the parts of its URL and its head.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "expected/expected.h"

namespace orla::http {

// Why a request failed. A refusal before anything is sent reads as its own message
// (`standsAlone`); any other failure is shown with the method and URL.
struct Failure {
    std::string cause;
    bool standsAlone = false;
};

// A value or the failure that took its place.
template <typename T>
using Result = ravix::Expected<T, Failure>;
// Done, or the failure that stopped it.
using Done = ravix::Expected<void, Failure>;

// Where a reply's bytes come from: a connection, or bytes held in memory.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    // Receives at most `size` bytes; 0 at the end of the stream.
    virtual Result<std::size_t> readSome(char* data, std::size_t size) = 0;
    // False when the stream ended in a way that cannot show nothing was cut off (TLS closed
    // without close_notify).
    virtual bool endedCleanly() const { return true; }
};

// One header line: name and value as they go on the wire.
struct Header {
    std::string name;
    std::string value;
};
using Headers = std::vector<Header>;

// The parts of an "http://" or "https://" URL that a request needs.
struct Url {
    bool tls = false;
    std::string host;       // an IPv6 literal without its brackets
    std::string port;       // the default port of the scheme when the URL names none
    std::string authority;  // host and port as the Host header carries them
    std::string target;     // path and query, "/" when the URL has neither
};

// Who named a URL. The caller's URL that cannot be sent to is refused on its own; one that a
// redirect named fails the request it answered.
enum class UrlFrom { Caller, Redirect };

// The URL's parts, or the reason it cannot be sent to ("parse "URL": cause", nothing sent to it),
// standing alone when the caller named the URL.
Result<Url> ParseUrl(std::string_view url, UrlFrom from = UrlFrom::Caller);

// The URL that a redirect's Location names, resolved against the URL that answered: dot
// segments removed, the scheme in lower case, the fragment dropped.
std::string ResolveLocation(std::string_view base, std::string_view location);

// The scheme of an absolute URL, "" when it has none.
std::string_view SchemeOf(std::string_view url);

// The longest request head sent: request line and header lines together.
inline constexpr std::size_t maxRequestHeadBytes = 65536;

// The request line and header lines, ending in a blank line: Host first, the given headers in
// order, then the gzip offer and, when there is a body, its length. Refuses header names that
// are not tokens, values holding CR, LF or NUL, and a head longer than maxRequestHeadBytes.
Result<std::string> RequestHead(std::string_view method, const Url& url, const Headers& headers,
                                std::optional<std::size_t> contentLength);

// The text in double quotes, with quotes, backslashes and control bytes escaped, so that a
// message always stays on one line.
std::string Quoted(std::string_view text);

}  // namespace orla::http
