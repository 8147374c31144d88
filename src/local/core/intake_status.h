#pragma once
// What the listeners that take records from collectors (syslog) say of themselves, for the API's
// status replies: the API knows no listener, only this.

#include <functional>
#include <string>
#include <vector>

#include "local/core/failure.h"

namespace local {

// One listener: whose unit it stores in, and its view in a reply.
struct IntakeStatus {
    std::string tenant, region;
    Json view;
};

// The listeners as they are now.
using IntakeStatusSource = std::function<std::vector<IntakeStatus>()>;

}  // namespace local
