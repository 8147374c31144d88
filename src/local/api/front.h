#pragma once
// The service as the HTTP front sees it: requests in, replies with their envelope out.

#include "local/core/handler.h"
#include "local/api/service.h"

namespace local {

class ServiceFront : public RequestHandler {
public:
    explicit ServiceFront(Service& service) : service_(service) {}

    // True for a search, which runs on workers of its own.
    bool runsLong(std::string_view method, std::string_view path) const override;
    // The access key a request claims (before the first blank of Qel-Authorization), unchecked:
    // authentication checks it when the request runs.
    std::string shareOf(const HeaderList& headers) const override;
    // The reply to one request; a fault the service lets escape is answered 500 "internal error",
    // and what went wrong is written to standard error with the request's id.
    WireReply answer(const WireRequest& request) override;
    // A refusal of the front's own in the usual envelope.
    WireReply refusal(int status, std::string_view code, std::string_view message,
                      const WireRequest* request) override;

private:
    // The reply of the service, the console or a download link, whichever the path names.
    WireReply route(const WireRequest& request);

    Service& service_;
};

}  // namespace local
