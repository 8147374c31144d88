#pragma once
// How a long piece of work learns that it should stop: the request it serves ran out of time, its
// client left, or the server stops.

#include "local/core/failure.h"

namespace local {

// Asked now and then while a long read runs: the failure that stops it early, or nothing to go
// on. Called often, so it must be cheap.
class Interruption {
public:
    virtual ~Interruption() = default;
    virtual ravix::Expected<void, Failure> check() = 0;
};

}  // namespace local
