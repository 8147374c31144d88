#include "local/api/front.h"

#include <cstdio>
#include <exception>

#include "local/api/api_health.h"
#include "local/api/console_assets.h"
#include "orla/sign.h"

namespace local {

namespace {

constexpr const char* jsonType = "application/json; charset=utf-8";
constexpr std::string_view regionHeader = "Regionid";
// What a refusal for a busy server tells the client to wait before it asks again.
constexpr int busyRetrySeconds = 1;

// A reply with its envelope; the id of the request it answers, or a new one.
WireReply jsonReply(const Reply& reply, std::string_view requestId) {
    WireReply out;
    out.status = reply.status;
    out.contentType = jsonType;
    std::string freshId = requestId.empty() ? newCode("local") : std::string();
    out.body = renderEnvelope(reply, requestId.empty() ? std::string_view(freshId) : requestId);
    if (reply.status == 405 && reply.data.is_object() && reply.data.contains("allow")) {
        out.extraHeaders = "Allow: " + reply.data["allow"].get<std::string>() + "\r\n";
    }
    if (reply.retryAfterSeconds > 0) out.extraHeaders += "Retry-After: " + std::to_string(reply.retryAfterSeconds) + "\r\n";
    return out;
}

// A task file, sent whole: a Range header is not honoured, so one request never costs more than the file.
// It holds record text as it came and is served on the console's origin, so a browser that opens
// it in place must neither take it for another type nor run anything in it.
WireReply fileReply(DownloadFile file) {
    WireReply out;
    out.contentType = file.contentType;
    out.extraHeaders = "Content-Disposition: attachment; filename=\"" + file.fileName + "\"\r\n"
                       "X-Content-Type-Options: nosniff\r\n"
                       "Content-Security-Policy: sandbox; default-src 'none'\r\n";
    out.file = std::move(file.file);
    out.fileSize = file.size;
    return out;
}

std::string_view requestIdOf(const WireRequest& request) {
    return headerValue(request.headers, orla::requestIdHeader);
}

// The answer to a fault the service let escape: the client hears only that there was one; the
// operator reads what it was on standard error under the id the client sees in the envelope.
WireReply internalErrorReply(const WireRequest& request, const std::exception& fault) {
    std::string id(requestIdOf(request));
    if (id.empty()) id = newCode("local");
    std::string line = "internal error in request " + id + ": " + fault.what() + "\n";
    std::fputs(line.c_str(), stderr);
    return jsonReply(Reply(500, "InternalError", "internal error"), id);
}

// A file of the console, from memory, with the headers that keep untrusted records inert.
WireReply consoleReply(const EmbeddedFile& file) {
    WireReply out;
    out.contentType = file.contentType;
    out.extraHeaders = consoleHeaders();
    out.body = file.bytes;
    return out;
}

}  // namespace

bool ServiceFront::runsLong(std::string_view method, std::string_view path) const {
    return service_.workloadOf(method, path) == Workload::Search;
}

std::string ServiceFront::shareOf(const HeaderList& headers) const {
    // A forger who names another's key only waits in that key's turn, and is refused at once when
    // the turn comes; a made-up key is a turn of its own that ends just as fast.
    std::string_view authorization = headerValue(headers, orla::authorizationHeader);
    return std::string(authorization.substr(0, authorization.find(' ')));
}

WireReply ServiceFront::answer(const WireRequest& request) {
    try {
        return route(request);
    } catch (const std::exception& fault) {
        return internalErrorReply(request, fault);
    }
}

WireReply ServiceFront::route(const WireRequest& request) {
    // Links use the server's own address, never the Host header a client chose.
    Incoming incoming{request.method,
                      request.path,
                      request.target,
                      request.body,
                      requestIdOf(request),
                      headerValue(request.headers, orla::dateHeader),
                      headerValue(request.headers, orla::authorizationHeader),
                      headerValue(request.headers, regionHeader),
                      request.origin,
                      request.interruption};
    if (isConsolePath(request.path)) {
        auto file = consoleFile(request.method, request.path);
        if (file) return consoleReply(**file);
        return jsonReply(file.error(), incoming.requestId);
    }
    if (request.path == healthPath) return service_.health(request);
    if (request.path == metricsPath) return service_.metrics(request);
    if (isCollectorPath(request.path)) return service_.collect(request);
    if (Service::isDownloadLink(request.path)) {
        auto file = service_.fetchDownload(incoming);
        if (file) return fileReply(std::move(*file));
        return jsonReply(file.error(), incoming.requestId);
    }
    return jsonReply(service_.handle(incoming), incoming.requestId);
}

WireReply ServiceFront::refusal(int status, std::string_view code, std::string_view message,
                                const WireRequest* request) {
    Reply reply(status, std::string(code), std::string(message));
    // A busy server is worth asking again soon; collectors wait for as long as this says.
    if (code == "ServerBusy") reply.retryAfterSeconds = busyRetrySeconds;
    return jsonReply(reply, request ? requestIdOf(*request) : std::string_view());
}

}  // namespace local
