/*
 * Counts the bytes searches hold against two limits, one per account and one shared by the
 * accounts that draw on the same total. A reservation asks its account for bytes, and the account
 * asks the shared total before counting them itself; releases go back the same way. A refusal
 * comes back as a busy failure and leaves both counts as they were.
 */
#include "local/search/search_memory.h"

#include <algorithm>
#include <string>
#include <utility>

namespace local {

namespace {

std::string mebibytes(std::size_t bytes) { return std::to_string((bytes + mebibyte - 1) / mebibyte) + " MiB"; }

}  // namespace

bool SearchMemory::take(std::size_t bytes) {
    std::size_t held = inUse_.load();
    do {
        // A failed exchange reloads held, so the limit is tested again against the total other
        // threads left.
        if (held + bytes > limits_.totalBytes) return false;
    } while (!inUse_.compare_exchange_weak(held, held + bytes));
    return true;
}

MemoryAccount::~MemoryAccount() {
    if (shared_ && used_ > 0) shared_->giveBack(used_);
}

ravix::Expected<void, Failure> MemoryAccount::reserve(std::size_t bytes, std::string_view what) {
    if (shared_) {
        const auto& limits = shared_->limits();
        if (used_ + bytes > limits.perSearchBytes) {
            Failure refused = busy("SearchMemoryLimit",
                                   "the search needs more than its memory budget of " +
                                       mebibytes(limits.perSearchBytes) + " (--search-memory-limit) for " +
                                       std::string(what) + "; narrow its time range or its query");
            refused.details = {{"budget", "perSearch"}, {"limitBytes", limits.perSearchBytes}};
            return refused;
        }
        // Asked after the account's own limit, so a refusal there takes nothing from the shared
        // total.
        if (!shared_->take(bytes)) {
            Failure refused = busy("SearchMemoryBusy",
                                   "the searches running now hold the memory budget they share, " +
                                       mebibytes(limits.totalBytes) + " (--search-memory-total), and this one needs " +
                                       mebibytes(bytes) + " more for " + std::string(what) +
                                       "; ask again when they are done, or narrow its time range or its query");
            refused.details = {{"budget", "total"}, {"limitBytes", limits.totalBytes}};
            return refused;
        }
    }
    used_ += bytes;
    peak_ = std::max(peak_, used_);
    return {};
}

void MemoryAccount::release(std::size_t bytes) {
    // Keeps used_ from wrapping below zero and the shared total from getting back more than this
    // account took.
    bytes = std::min(bytes, used_);
    used_ -= bytes;
    if (shared_) shared_->giveBack(bytes);
}

ravix::Expected<Reservation, Failure> Reservation::take(MemoryAccount& account, std::size_t bytes,
                                                        std::string_view what) {
    Reservation held;
    held.account_ = &account;
    if (auto taken = held.resize(bytes, what); !taken) return std::move(taken.error());
    return held;
}

Reservation& Reservation::operator=(Reservation&& other) noexcept {
    if (this != &other) {
        // The bytes held so far go back first, while account_ still names the account they came
        // from.
        reset();
        account_ = std::exchange(other.account_, nullptr);
        bytes_ = std::exchange(other.bytes_, 0);
    }
    return *this;
}

ravix::Expected<void, Failure> Reservation::resize(std::size_t bytes, std::string_view what) {
    if (!account_) return {};
    // Only the difference moves: growing from 10 to 25 bytes reserves 15, and shrinking to 5 then
    // releases 20.
    if (bytes > bytes_) {
        if (auto taken = account_->reserve(bytes - bytes_, what); !taken) return taken;
    } else {
        account_->release(bytes_ - bytes);
    }
    bytes_ = bytes;
    return {};
}

void Reservation::reset() {
    if (account_ && bytes_ > 0) account_->release(bytes_);
    // With account_ kept, the reservation can be resized again, and a second reset releases
    // nothing.
    bytes_ = 0;
}

}  // namespace local
