// Operations on the tenant's service instance: the order is a POST with an empty body.

#include "orla/open_api.h"
#include "orla/operation.h"

namespace orla {

Text OrderLogInstance(const Text& ak, const Text& sk, const Text& endpoint, const Text& regionId) {
    return postJson(ak, sk, endpoint, regionId, "", "/v1/order/instance/open");
}

Text GetInstanceInfo(const Text& ak, const Text& sk, const Text& endpoint, const Text& regionId) {
    return getWithQuery(ak, sk, endpoint, regionId, {}, "/v1/usage/instance/getInstanceInfo");
}

Text GetInstanceStatus(const Text& ak, const Text& sk, const Text& endpoint,
                       const Text& regionId) {
    return getWithQuery(ak, sk, endpoint, regionId, {}, "/v1/usage/instance/getInstanceStatus");
}

}  // namespace orla
