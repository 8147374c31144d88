#pragma once
// Threads that run whole pieces of work from a bounded queue. The pool knows nothing of what the
// work is: a protocol hands it jobs, each named with the share it belongs to, and a full queue is
// the protocol's to refuse. Shares are served in turn, so that one share's flood of jobs cannot
// starve another's single job.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace local {

// One piece of work, run once on one of a pool's threads.
class Job {
public:
    virtual ~Job() = default;
    // Does the work; the job is destroyed right after.
    virtual void run() = 0;

    // Whose turn the job takes: the jobs of one share wait in a queue of their own.
    std::string shareName;
};

// Threads that run jobs from bounded queues, one queue per share, taken in turn.
class WorkerPool {
public:
    // Starts `threads` threads; at most `maxQueued` jobs wait for one of them, and at most
    // `maxPerShare` of those are of one share.
    WorkerPool(std::size_t threads, std::size_t maxQueued,
               std::size_t maxPerShare = std::numeric_limits<std::size_t>::max());
    // Runs what is queued, then stops the threads.
    ~WorkerPool() { finish(); }
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Queues a job, taking it; false, leaving it with the caller, when the queue or its share's part
    // of it is full, or the pool is finishing.
    bool submit(std::unique_ptr<Job>& job);
    // Runs what is queued, then stops the threads; jobs submitted once it has begun are refused.
    void finish();

private:
    void work();
    std::unique_ptr<Job> takeNext();

    std::size_t maxQueued_;
    std::size_t maxPerShare_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::unordered_map<std::string, std::deque<std::unique_ptr<Job>>> waiting_;  // by share
    std::deque<std::string> turns_;  // the shares with jobs waiting, the one served next first
    std::size_t queued_ = 0;
    bool done_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace local
