/*
 * Carries a request over as many connections as its redirects need and returns the final reply.
 * Exchange fixes one deadline, then loops: it parses the current URL, lets send() open a
 * connection, write the request and read the reply's head, and either reads the body or works out
 * the next URL. Every hop has its own connection but shares the deadline, headers and limits, so
 * redirects gain no extra time. A failure at any step ends the exchange; nothing is retried.
 */
#include "orla/http_client.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>

#include "orla/http_connection.h"
#include "orla/http_reply.h"

namespace orla::http {

namespace {

// A body this small goes out in one write with the head.
constexpr std::size_t inlineBodyBytes = 65536;

bool isRedirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// One request on its own connection; the reply's head, and the reader that holds the rest.
struct Sent {
    // Declared before the reader, so destroyed after it. The reader is built from the connection
    // object, which stays at one heap address when a Sent is moved.
    std::unique_ptr<Connection> connection;
    std::unique_ptr<ReplyReader> reader;
    ReplyHead head;
};

Result<Sent> send(std::string_view method, const Url& url, const Headers& headers,
                  std::optional<std::string_view> body, const Limits& limits,
                  std::chrono::steady_clock::time_point deadline) {
    // Built before any socket is opened, so a bad header fails without touching the network. An
    // empty POST body still passes a length of 0; a GET passes none.
    auto head = RequestHead(method, url, headers,
                            body ? std::optional<std::size_t>(body->size()) : std::nullopt);
    if (!head) return std::move(head).error();
    std::string& bytes = *head;
    if (body && body->size() <= inlineBodyBytes) {
        bytes.append(*body);
        // Clearing the body skips the second write below: 65536 bytes join the head, 65537 go
        // separately.
        body.reset();
    }
    Sent sent{std::make_unique<Connection>(limits.time, deadline), nullptr, {}};
    if (auto opened = sent.connection->open(url); !opened) return std::move(opened).error();
    if (auto written = sent.connection->writeAll(bytes); !written) return std::move(written).error();
    if (body) {
        if (auto written = sent.connection->writeAll(*body); !written) return std::move(written).error();
    }
    sent.reader = std::make_unique<ReplyReader>(*sent.connection, limits.replyBytes);
    auto replyHead = sent.reader->readHead();
    if (!replyHead) return std::move(replyHead).error();
    sent.head = *std::move(replyHead);
    return sent;
}

}  // namespace

Result<std::size_t> ReplyLimit() {
    const char* text = std::getenv(replyLimitVariable);
    if (text == nullptr || *text == '\0') return defaultReplyLimit;
    char* end = nullptr;
    errno = 0;
    unsigned long long value = std::strtoull(text, &end, 10);
    // strtoull skips leading blanks and takes a sign, so "-1" would wrap to a huge count; the
    // first character must therefore be a digit. *end refuses "10MB", errno an overflow.
    if (*text < '0' || *text > '9' || *end != '\0' || errno != 0 || value == 0) {
        return Failure{std::string(replyLimitVariable) + " is not a positive byte count: " +
                       Quoted(text)};
    }
    return static_cast<std::size_t>(value);
}

Result<Reply> Exchange(const Outgoing& request, const Limits& limits) {
    auto deadline = std::chrono::steady_clock::now() + limits.time.exchange;
    std::string url = request.url;
    std::string_view method = request.method;
    std::optional<std::string_view> body;
    if (method == "POST") body = request.body;
    for (int redirects = 0;; ++redirects) {
        // A Location the server sent is no fault of the caller's URL.
        auto parsed = ParseUrl(url, redirects == 0 ? UrlFrom::Caller : UrlFrom::Redirect);
        if (!parsed) return std::move(parsed).error();
        const Url& target = *parsed;
        auto sent = send(method, target, request.headers, body, limits, deadline);
        if (!sent) return std::move(sent).error();
        Sent& reply = *sent;
        // A redirect status without a Location leads nowhere, so it is returned as the final
        // reply.
        if (!isRedirect(reply.head.status) || reply.head.location.empty()) {
            auto replyBody = reply.reader->readBody(reply.head);
            if (!replyBody) return std::move(replyBody).error();
            return Reply{reply.head.status, *std::move(replyBody)};
        }
        // Redirect replies 1 to 9 arrive with `redirects` at 0 to 8 and are followed; the tenth
        // finds 9 and fails.
        if (redirects == redirectsFollowed) {
            return Failure{"stopped after " + std::to_string(refusedRedirect) + " redirects"};
        }
        std::string next = ResolveLocation(url, reply.head.location);
        if (std::string_view scheme = SchemeOf(next); scheme != "http" && scheme != "https") {
            return Failure{"unsupported protocol scheme " + Quoted(scheme)};
        }
        if (target.tls && !next.starts_with("https://")) {
            // The signed headers and the body never travel in clear text because a server said so.
            return Failure{"refused a redirect from https to " + Quoted(next)};
        }
        // After 301, 302 and 303 a POST becomes a GET without a body; 307 and 308 repeat it.
        if (reply.head.status <= 303 && body) {
            // Both variables outlive the loop pass, so later hops stay a GET even after a 307.
            method = "GET";
            body.reset();
        }
        url = std::move(next);
    }
}

}  // namespace orla::http
