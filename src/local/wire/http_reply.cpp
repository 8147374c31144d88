/*
 * Builds the head of a reply and packs a handler's reply into the Outgoing that writeSome() sends.
 * Every head built here announces that the connection closes, so one connection carries one reply.
 */
#include "local/wire/http_reply.h"

namespace local {

const char* reasonPhrase(int status) {
    switch (status) {
        case 200: return "OK";
        case 201: return "Created";
        case 204: return "No Content";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 411: return "Length Required";
        case 413: return "Payload Too Large";
        case 414: return "URI Too Long";
        case 415: return "Unsupported Media Type";
        case 410: return "Gone";
        case 417: return "Expectation Failed";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 500: return "Internal Server Error";
        case 503: return "Service Unavailable";
        case 507: return "Insufficient Storage";
        default: return "Error";
    }
}

// `extra` goes in as it is, so a line without its CRLF would run into the Connection header. A 204
// without extras is just "HTTP/1.1 204 No Content", "Connection: close" and the blank line.
std::string replyHead(int status, std::string_view contentType, std::uint64_t length, std::string_view extra) {
    std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reasonPhrase(status) + "\r\n";
    // A 204 has no body, and so no header that would describe one.
    if (status != 204) {
        head.append("Content-Type: ").append(contentType).append("\r\n");
        head.append("Content-Length: ").append(std::to_string(length)).append("\r\n");
    }
    head.append(extra);
    head.append("Connection: close\r\n\r\n");
    return head;
}

Outgoing outgoingOf(WireReply reply, bool headOnly) {
    Outgoing out;
    // Taken before the body is moved away below. A file's size wins over the body's, yet
    // writeSome() sends both, so a reply with a file must leave its body empty for the length to
    // hold.
    std::uint64_t length = reply.file ? reply.fileSize : reply.body.size();
    out.head = replyHead(reply.status, reply.contentType, length, reply.extraHeaders);
    // The head is already built, so a HEAD request still learns the length that the full reply
    // would have.
    if (headOnly) return out;
    out.body = std::move(reply.body);
    out.file = std::move(reply.file);
    out.fileSize = reply.fileSize;
    return out;
}

}  // namespace local
