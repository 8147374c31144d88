#pragma once
// The service as the HTTP front sees it: requests in, replies with their envelope out.

#include "local/core/handler.h"
#include "local/api/service.h"

namespace local {

class ServiceFront : public RequestHandler {
public:
    explicit ServiceFront(Service& service) : service_(service) {}

    bool runsLong(std::string_view method, std::string_view path) const override;
    WireReply answer(const WireRequest& request) override;
    WireReply refusal(int status, std::string_view code, std::string_view message,
                      const WireRequest* request) override;

private:
    Service& service_;
};

}  // namespace local
