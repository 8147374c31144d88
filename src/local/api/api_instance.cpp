// The tenant's service instance: /v1/order/instance/open and /v1/usage/instance/*.

#include "local/api/routes.h"
#include "local/api/views.h"

namespace local {

namespace {

Reply openInstance(Store& store, const Call& call) {
    return answer(store.openInstance(call.scope()),
                  [&](const Instance& instance) { return instanceView(instance, call.caller.region); });
}

Reply instanceInfo(Store& store, const Call& call) {
    // The result wraps an optional, so there are two tests: a failed result is passed on
    // unchanged, while a good result with an empty optional means nothing was ordered yet and
    // becomes InstanceNotOpened. Only after both is **instance valid to read.
    auto instance = store.instance(call.scope());
    if (!instance) return std::move(instance.error());
    if (!*instance) {
        return notFound("InstanceNotOpened", "the service instance of region \"" + call.caller.region +
                                                 "\" is not open; order it first");
    }
    // Usage is a pair, projects first and units second; swapping them would still compile.
    auto usage = store.usage(call.scope());
    if (!usage) return std::move(usage.error());
    Json info = instanceView(**instance, call.caller.region);
    info["projectCount"] = usage->first;
    info["unitCount"] = usage->second;
    return ok(std::move(info));
}

Reply instanceStatus(Store& store, const Call& call) {
    // Here an instance that is not open is a normal answer, unlike in instanceInfo: the status
    // reads "notOpened" and instanceId is left out, so clients must treat that member as optional.
    return answer(store.instance(call.scope()), [&](const std::optional<Instance>& instance) {
        if (!instance) return Json{{"regionId", call.caller.region}, {"status", "notOpened"}};
        return Json{{"regionId", call.caller.region},
                    {"status", instance->status},
                    {"instanceId", instance->instanceId}};
    });
}

}  // namespace

std::vector<Route> instanceRoutes() {
    return {
        {"POST", "/v1/order/instance/open", {}, openInstance},
        {"GET", "/v1/usage/instance/getInstanceInfo", {}, instanceInfo},
        {"GET", "/v1/usage/instance/getInstanceStatus", {}, instanceStatus},
    };
}

}  // namespace local
