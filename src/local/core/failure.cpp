#include "local/core/failure.h"

namespace local {

Failure invalid(std::string code, std::string message, Json details) {
    return {FailureKind::Invalid, std::move(code), std::move(message), std::move(details)};
}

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

Failure tooMany(std::string code, std::string message, Json details) {
    return {FailureKind::TooMany, std::move(code), std::move(message), std::move(details)};
}

Failure noSpace(std::string code, std::string message, Json details) {
    return {FailureKind::NoSpace, std::move(code), std::move(message), std::move(details)};
}

Failure clientGone(std::string code, std::string message) {
    return {FailureKind::ClientGone, std::move(code), std::move(message)};
}

Failure busy(std::string code, std::string message) {
    return {FailureKind::Busy, std::move(code), std::move(message)};
}

Failure internalFailure(std::string message) {
    return {FailureKind::Internal, "InternalError", std::move(message)};
}

Failure storageFailure(std::string_view detail) {
    return internalFailure("the database refused the operation: " + std::string(detail));
}

}  // namespace local
