/*
 * Gathers one request from the pieces a connection delivers and hands it to the front once it is
 * whole. decoder_ marks the stage: while it is null, bytes belong to the head, and afterwards to
 * the body. The budget share travels with the body, from startBody() through the decoder to
 * dispatch().
 */
#include "local/wire/http_session.h"

#include "local/wire/http_front.h"

namespace local {

void HttpSession::received(ClientLink& connection, std::string_view bytes) {
    if (!decoder_) {
        if (!takeHead(connection, bytes)) return;
    } else if (auto fed = decoder_->feed(bytes); !fed) {
        return refuse(connection, fed.error());
    }
    if (!decoder_->done()) return;
    // The body is moved out before the decoder that owns it goes, and the decoder goes before
    // share_ is moved, because it holds a pointer to share_.
    BodyBuffer body = std::move(decoder_->body());
    decoder_.reset();
    front_.dispatch(connection, *std::move(parsed_), std::move(body), std::move(share_));
}

void HttpSession::timedOut(ClientLink& connection) {
    refuse(connection, requestTimeout(front_.settings().headTimeout, front_.settings().bodyTimeout));
}

bool HttpSession::takeHead(ClientLink& connection, std::string_view bytes) {
    const RequestLimits& limits = front_.settings().limits;
    head_.append(bytes);
    // The head ends at CR LF CR LF or at two bare line feeds; each search starts where the last stopped.
    auto end = headEnd_.find(head_);
    // Without an end, all bytes so far count as head, so a client that never sends the blank line
    // is refused at 16385 bytes under the default limit.
    std::size_t headBytes = end ? end->headBytes : head_.size();
    if (headBytes > limits.maxHeadBytes) {
        refuse(connection, headersTooLarge(limits.maxHeadBytes));
        return false;
    }
    if (!end) return false;
    auto parsed = parseRequestHead(std::string_view(head_).substr(0, end->headBytes), limits);
    if (!parsed) {
        refuse(connection, parsed.error());
        return false;
    }
    parsed_ = *std::move(parsed);
    std::string rest = head_.substr(end->headBytes + end->skip);
    // Swapping with an empty string gives the memory back, which clear() need not do. `rest` is
    // copied out first, and parsed_ must not point into head_.
    std::string().swap(head_);
    return startBody(connection, rest);
}

bool HttpSession::startBody(ClientLink& connection, std::string_view rest) {
    const RequestHead& head = *parsed_;
    bool takesBody = head.method == "POST" || head.method == "PUT" || head.method == "PATCH";
    if (takesBody && head.framing == Framing::None) {
        refuse(connection, lengthRequired(head.method));
        return false;
    }
    // A declared length is held from the start; a body of unknown size is counted as it grows.
    share_ = BudgetShare(front_.budget());
    // Done before 100 Continue goes out, so a client is not invited to send a body the budget has
    // no room for.
    if (head.framing == Framing::Length && !head.compressed &&
        !share_.holdUpTo(static_cast<std::size_t>(head.contentLength))) {
        refuse(connection, bodiesInFlightFull(front_.budget().limit()));
        return false;
    }
    if (head.expectContinue && head.framing != Framing::None) {
        connection.link->sendBestEffort("HTTP/1.1 100 Continue\r\n\r\n");
    }
    decoder_ = std::make_unique<BodyDecoder>(head, front_.settings().limits.maxBodyBytes, &share_);
    // Counted from the end of the head; received() does not push it back as more bytes come.
    connection.deadline = SteadyClock::now() + front_.settings().bodyTimeout;
    // Called even when `rest` is empty, because this is where a refusal stored by the decoder's
    // constructor comes out.
    if (auto fed = decoder_->feed(rest); !fed) {
        refuse(connection, fed.error());
        return false;
    }
    return true;
}

void HttpSession::refuse(ClientLink& connection, const WireRefusal& refusal) {
    front_.refuse(connection, refusal);
    share_.release();
    decoder_.reset();
}

}  // namespace local
