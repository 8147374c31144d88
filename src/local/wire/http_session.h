#pragma once
// One connection's HTTP request as it arrives: the head up to its blank line, checked, then the
// body decoded within the limit and the budget of bodies in flight; a whole request goes to the
// front's workers, and anything the transport refuses is answered before it gets that far.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "local/wire/body_budget.h"
#include "local/wire/event_loop.h"
#include "local/wire/http_head.h"

namespace local {

class HttpFront;

// Reads one request from one connection.
class HttpSession final : public Session {
public:
    // A session waiting for the first bytes of a request's head.
    explicit HttpSession(HttpFront& front) : front_(front) {}

    // Takes the next bytes of the head or of the body.
    void received(ClientLink& connection, std::string_view bytes) override;
    // The head or the body did not arrive in time: 408.
    void timedOut(ClientLink& connection) override;

private:
    // Takes bytes of the head; false when the head is not whole yet or was refused.
    bool takeHead(ClientLink& connection, std::string_view bytes);
    bool startBody(ClientLink& connection, std::string_view rest);
    void refuse(ClientLink& connection, const WireRefusal& refusal);

    HttpFront& front_;
    std::string head_;
    HeadEnd headEnd_;  // where the head ends, looked for in what arrived since last time
    std::optional<RequestHead> parsed_;
    std::unique_ptr<BodyDecoder> decoder_;  // set once the head is whole
    BudgetShare share_;
};

}  // namespace local
