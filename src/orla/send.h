#pragma once
// One signed request as the operations hand it to the transport, and what it came to. The
// transport is linked into the program and defines Send.

#include <map>
#include <string>
#include <string_view>

#include "expected/expected.h"
#include "orla/sign.h"

namespace orla {

// Extra request headers of an operation (name as the operation spells it → value).
using HeaderMap = std::map<std::string, std::string>;

// Everything one signed request needs; `method` is "GET" or "POST".
struct SignedRequest {
    std::string_view method;
    std::string_view contentType;
    std::string_view url;
    std::string_view body;
    std::string_view ak;
    std::string_view sk;
    const HeaderMap& headers;
    const QueryPairs& query;
};

// The final reply of an exchange: its status and its body, whatever the status.
struct Reply {
    int status = 0;
    std::string body;
};

// A request that came to no reply: the message shown in its place, either
// `Get "URL": cause` or a refusal that stands alone.
struct RequestFailure {
    std::string message;
};

// What one signed request came to.
using Outcome = ravix::Expected<Reply, RequestFailure>;

// Signs and sends one request, following redirects. Never throws.
Outcome Send(const SignedRequest& request);

// Canonical header name: first letter and letters after "-" upper-case, the rest lower-case.
std::string CanonicalHeaderName(std::string_view name);
// 36-character request id from 16 cryptographically random bytes.
std::string NewRequestId();

}  // namespace orla
