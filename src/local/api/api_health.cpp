#include "local/api/api_health.h"

#include <cstdio>

#include "local/storage/store_gauges.h"

namespace local {

namespace {

// A short text reply that no cache keeps.
WireReply textReply(int status, std::string body, std::string extraHeaders = {}) {
    WireReply reply;
    reply.status = status;
    reply.contentType = "text/plain; charset=utf-8";
    reply.extraHeaders = "Cache-Control: no-store\r\n" + extraHeaders;
    reply.body = std::move(body);
    return reply;
}

}  // namespace

WireReply healthReply(Database& db, std::string_view method) {
    if (method != "GET" && method != "HEAD") {
        return textReply(405, "method not allowed: " + std::string(healthPath) + " takes GET\n", "Allow: GET, HEAD\r\n");
    }
    auto answers = databaseAnswers(db);
    if (answers) return textReply(200, "serving\n");
    // The failure's detail names paths: the operator reads it, a monitor is told only that.
    std::string line = "health: the database does not answer: " + answers.error().message + "\n";
    std::fputs(line.c_str(), stderr);
    return textReply(503, "not serving: the database does not answer\n");
}

}  // namespace local
