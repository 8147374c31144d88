#include "local/api/reply.h"

namespace local {

int statusOf(FailureKind kind) {
    switch (kind) {
        case FailureKind::Invalid: return 400;
        case FailureKind::Unauthenticated: return 401;
        case FailureKind::Forbidden: return 403;
        case FailureKind::NotFound: return 404;
        case FailureKind::NotAllowed: return 405;
        case FailureKind::Conflict: return 409;
        case FailureKind::Gone: return 410;
        case FailureKind::TooMany: return 429;
        case FailureKind::NoSpace: return 507;  // Insufficient Storage
        case FailureKind::ClientGone: return 499;  // nginx's code for a client that closed first
        case FailureKind::Internal: return 500;
        case FailureKind::Busy: return 503;
    }
    return 500;
}

Reply::Reply(Failure failure)
    : status(statusOf(failure.kind)), code(std::move(failure.code)), message(std::move(failure.message)),
      data(std::move(failure.details)), retryAfterSeconds(failure.retryAfterSeconds) {}

Reply ok(Json data) {
    Reply reply;
    reply.data = std::move(data);
    return reply;
}

std::string renderEnvelope(const Reply& reply, std::string_view requestId) {
    Json envelope = {{"code", reply.code},
                     {"message", reply.message},
                     {"requestId", requestId},
                     {"data", reply.data}};
    // Replies echo what clients sent; a byte that is not UTF-8 must not break the reply.
    return envelope.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace local
