/*
 * Hands glibc fixed limits through mallopt; setting a threshold this way also stops glibc from
 * adjusting it as mapped blocks are freed.
 */
#include "local/core/heap_policy.h"

#include <malloc.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

namespace local {

namespace {

constexpr int mappedAlone = 32 << 20;
constexpr int keptAtTop = 32 << 20;
constexpr unsigned heapsPerCore = 2;

}  // namespace

void keepFreedMemoryForReuse() {
    if (std::getenv("MALLOC_MMAP_THRESHOLD_") == nullptr) ::mallopt(M_MMAP_THRESHOLD, mappedAlone);
    if (std::getenv("MALLOC_TRIM_THRESHOLD_") == nullptr) ::mallopt(M_TRIM_THRESHOLD, keptAtTop);
    // hardware_concurrency may give 0 when the core count is unknown; counting that as 1 still
    // caps the heaps at 2.
    if (std::getenv("MALLOC_ARENA_MAX") == nullptr) {
        ::mallopt(M_ARENA_MAX, static_cast<int>(heapsPerCore * std::max(1u, std::thread::hardware_concurrency())));
    }
}

}  // namespace local
