#pragma once
// Threads that run whole pieces of work from a bounded queue. The pool knows nothing of what the
// work is: a protocol hands it jobs, and a full queue is the protocol's to refuse.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace local {

// One piece of work, run once on one of a pool's threads.
class Job {
public:
    virtual ~Job() = default;
    // Does the work; the job is destroyed right after.
    virtual void run() = 0;
};

// Threads that run jobs from a bounded queue.
class WorkerPool {
public:
    // Starts `threads` threads; at most `maxQueued` jobs wait for one of them.
    WorkerPool(std::size_t threads, std::size_t maxQueued);
    // Runs what is queued, then stops the threads.
    ~WorkerPool() { finish(); }
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Queues a job, taking it; false, leaving it with the caller, when the queue is full or the
    // pool is finishing.
    bool submit(std::unique_ptr<Job>& job);
    // Runs what is queued, then stops the threads; jobs submitted once it has begun are refused.
    void finish();

private:
    void work();

    std::size_t maxQueued_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::unique_ptr<Job>> queue_;
    bool done_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace local
