#pragma once
// What the HTTP front hands to the service and takes back. The front reads and frames requests and
// writes replies; it knows no routes, no header of the service and no reply envelope.

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "local/core/interruption.h"

namespace local {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The value of a header by its name in any case; empty when absent.
std::string_view headerValue(const HeaderList& headers, std::string_view name);

// A request that has arrived whole.
struct WireRequest {
    std::string_view method;
    std::string_view path;    // decoded, without the query
    std::string_view target;  // the request target as sent, query included, fragment left out
    const HeaderList& headers;
    std::string_view body;
    std::string_view origin;  // "http(s)://HOST:PORT", the server's own address
    Interruption* interruption = nullptr;  // stops a long read when time runs out, the client leaves or the server stops
    std::string_view peer = {};            // the client's address, as the connection came from it
};

// A reply: a body held in memory, or an open file sent after the head.
struct WireReply {
    int status = 200;
    std::string contentType;
    std::string extraHeaders;  // whole header lines, each ending in CRLF
    std::string body;
    std::shared_ptr<std::FILE> file;  // stays readable even if it is deleted meanwhile
    std::uint64_t fileSize = 0;
};

// The service behind the front.
class RequestHandler {
public:
    virtual ~RequestHandler() = default;
    // True for a request that may run long (a search): such requests get workers of their own.
    virtual bool runsLong(std::string_view method, std::string_view path) const = 0;
    // The caller a long request is run for, as its headers name it, so that each caller gets a fair
    // share of the workers; empty when they name none (the front then tells callers apart by their
    // address). Called on the front's one thread: it must be quick.
    virtual std::string shareOf(const HeaderList& headers) const {
        static_cast<void>(headers);
        return {};
    }
    // The reply to one whole request; called on a worker thread, so it must be thread-safe.
    virtual WireReply answer(const WireRequest& request) = 0;
    // The reply of a request the front refuses itself; `request` is null when it never arrived whole.
    virtual WireReply refusal(int status, std::string_view code, std::string_view message,
                              const WireRequest* request) = 0;
};

}  // namespace local
