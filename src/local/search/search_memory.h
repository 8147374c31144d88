#pragma once
// A search or a summary within its memory: an account of its own, current on the thread for the
// whole read; the limit it passes stops its statements as an interruption does, and the failure
// that comes of it is told as that limit's refusal (the database's "out of memory" included).

#include "local/core/failure.h"
#include "local/core/interruption.h"
#include "local/core/memory_account.h"

namespace local {

class SearchMemory : public Interruption {
public:
    // `inner` (may be null): the request's own interruption, asked after the memory.
    explicit SearchMemory(Interruption* inner) : inner_(inner), onThisThread_(account_) {}

    ravix::Expected<void, Failure> check() override {
        if (auto within = account_.check(); !within) return within;
        if (inner_) return inner_->check();
        return {};
    }

    // The result, or the refusal of the limit the request passed in its place.
    template <class T>
    Result<T> told(Result<T> result) const {
        if (!result) {
            if (auto refused = account_.refusal()) return std::move(*refused);
        }
        return result;
    }

private:
    Interruption* inner_;
    MemoryAccount account_;
    MemoryAccount::OnThisThread onThisThread_;
};

}  // namespace local
