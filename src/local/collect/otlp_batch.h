#pragma once
// Shared by the two OTLP readers: a log record added to the batch, or counted as refused.

#include "local/collect/otlp.h"

namespace local {

void addOtlpLog(OtlpBatch& batch, const OtlpLog& log, std::int64_t arrivalNanos, const CollectLimits& limits);

}  // namespace local
