#include "local/wire/worker_pool.h"

#include <algorithm>

namespace local {

WorkerPool::WorkerPool(std::size_t threads, std::size_t maxQueued, std::size_t maxPerShare)
    : maxQueued_(maxQueued), maxPerShare_(std::max<std::size_t>(maxPerShare, 1)) {
    for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
}

bool WorkerPool::submit(std::unique_ptr<Job>& job) {
    {
        std::lock_guard lock(mutex_);
        if (done_ || queued_ >= maxQueued_) return false;
        auto& lane = waiting_[job->shareName];
        if (lane.size() >= maxPerShare_) return false;
        // A share that had nothing waiting takes its turn after those already waiting.
        if (lane.empty()) turns_.push_back(job->shareName);
        lane.push_back(std::move(job));
        ++queued_;
    }
    wake_.notify_one();
    return true;
}

void WorkerPool::finish() {
    {
        std::lock_guard lock(mutex_);
        done_ = true;
    }
    wake_.notify_all();
    for (auto& thread : threads_) {
        if (thread.joinable()) thread.join();
    }
}

// The first job of the share whose turn it is, which then goes to the back of the turns if it has
// more; called with the lock held and something queued.
std::unique_ptr<Job> WorkerPool::takeNext() {
    std::string share = std::move(turns_.front());
    turns_.pop_front();
    auto lane = waiting_.find(share);
    std::unique_ptr<Job> job = std::move(lane->second.front());
    lane->second.pop_front();
    if (lane->second.empty()) {
        waiting_.erase(lane);
    } else {
        turns_.push_back(std::move(share));
    }
    --queued_;
    return job;
}

void WorkerPool::work() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [&] { return done_ || queued_ > 0; });
        if (queued_ == 0) return;
        std::unique_ptr<Job> job = takeNext();
        lock.unlock();
        job->run();
        job.reset();
        lock.lock();
    }
}

}  // namespace local
