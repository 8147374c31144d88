/*
 * Builds Failure values by filling the struct in its declared order: kind, code, message, details,
 * retry delay. Shorter initialisers leave the remaining members at their defaults, null details
 * and a delay of 0, so a change to the order of Failure's members must be followed here.
 * storageFailure alone chooses between kinds, going by the text of the database's message.
 */
#include "local/core/failure.h"

namespace local {

Failure invalid(std::string code, std::string message, Json details) {
    return {FailureKind::Invalid, std::move(code), std::move(message), std::move(details)};
}

// Goes through invalid with a fixed code and leaves the details to its default argument, null.
Failure badParameter(std::string message) {
    return invalid("InvalidParameter", std::move(message));
}

Failure unauthenticated(std::string code, std::string message, Json details) {
    return {FailureKind::Unauthenticated, std::move(code), std::move(message), std::move(details)};
}

Failure forbidden(std::string code, std::string message, Json details) {
    return {FailureKind::Forbidden, std::move(code), std::move(message), std::move(details)};
}

Failure notAllowed(std::string code, std::string message, Json details) {
    return {FailureKind::NotAllowed, std::move(code), std::move(message), std::move(details)};
}

Failure notFound(std::string code, std::string message) {
    return {FailureKind::NotFound, std::move(code), std::move(message)};
}

Failure conflict(std::string code, std::string message) {
    return {FailureKind::Conflict, std::move(code), std::move(message)};
}

Failure gone(std::string code, std::string message) {
    return {FailureKind::Gone, std::move(code), std::move(message)};
}

Failure clientGone(std::string code, std::string message) {
    return {FailureKind::ClientGone, std::move(code), std::move(message)};
}

Failure busy(std::string code, std::string message) {
    return {FailureKind::Busy, std::move(code), std::move(message)};
}

// The details are passed on even when null, since the delay is the fifth member and cannot be
// reached by position without the fourth.
Failure tooMany(std::string code, std::string message, int retryAfterSeconds, Json details) {
    return {FailureKind::TooMany, std::move(code), std::move(message), std::move(details), retryAfterSeconds};
}

Failure noSpace(std::string code, std::string message, int retryAfterSeconds, Json details) {
    return {FailureKind::NoSpace, std::move(code), std::move(message), std::move(details), retryAfterSeconds};
}

Failure internalFailure(std::string message) {
    return {FailureKind::Internal, "InternalError", std::move(message)};
}

// The text is searched anywhere in `detail`, so words around the phrase do not hide a full disk.
// That case carries a delay of 60 seconds; any other text becomes an internal failure with no
// delay, quoting the database's words.
Failure storageFailure(std::string_view detail) {
    // SQLite's own text for SQLITE_FULL: the write did not happen and nothing stored is harmed.
    if (detail.find("database or disk is full") != std::string_view::npos) {
        return noSpace("InsufficientStorage",
                       "the disk holding the database is full; nothing of this request was stored. Delete "
                       "download tasks or log units to free room, then ask again",
                       diskFullRetrySeconds);
    }
    return internalFailure("the database refused the operation: " + std::string(detail));
}

}  // namespace local
