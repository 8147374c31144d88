/*
 * Builds replies by filling in the envelope's parts and turns a reply into its JSON text. The
 * named refusals pass through failure with a fixed HTTP status, and leave data null because they
 * give no details. renderEnvelope is the last step: it adds the request id, which a Reply does not
 * hold.
 */
#include "local/reply.h"

namespace local {

Reply ok(Json data) {
    Reply reply;
    reply.data = std::move(data);
    return reply;
}

Reply failure(int status, std::string code, std::string message, Json details) {
    return Reply{status, std::move(code), std::move(message), std::move(details)};
}

Reply badParameter(std::string message) {
    return failure(400, "InvalidParameter", std::move(message));
}

Reply notFound(std::string code, std::string message) {
    return failure(404, std::move(code), std::move(message));
}

Reply conflict(std::string code, std::string message) {
    return failure(409, std::move(code), std::move(message));
}

Reply storageFailure(std::string_view detail) {
    return failure(500, "InternalError", "the database refused the operation: " + std::string(detail));
}

// The HTTP status is not written into the text, so the caller must send it from reply.status.
std::string renderEnvelope(const Reply& reply, std::string_view requestId) {
    Json envelope = {{"code", reply.code},
                     {"message", reply.message},
                     {"requestId", requestId},
                     {"data", reply.data}};
    // Replies echo what clients sent; a byte that is not UTF-8 must not break the reply.
    return envelope.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace local
