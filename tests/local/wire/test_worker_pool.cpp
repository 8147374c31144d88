// The worker pool: a full queue refuses a job and leaves it with the caller, shares are served in
// turn within their own bounds, and finishing runs every job that was queued before the threads stop.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "local/wire/worker_pool.h"

namespace local {
namespace {

// Counts its runs; one made with a gate waits for the gate to open first.
class CountingJob : public Job {
public:
    CountingJob(std::atomic<int>& runs, std::promise<void>* started = nullptr,
                std::shared_future<void> gate = {})
        : runs_(runs), started_(started), gate_(std::move(gate)) {}
    void run() override {
        if (started_) started_->set_value();
        if (gate_.valid()) gate_.wait();
        ++runs_;
    }

private:
    std::atomic<int>& runs_;
    std::promise<void>* started_;
    std::shared_future<void> gate_;
};

// Holds a pool's only thread with a job until opened, or until it goes out of scope, so that a
// failed assertion never leaves the pool waiting for it.
class Gate {
public:
    Gate(WorkerPool& pool, std::atomic<int>& runs) {
        std::promise<void> started;
        std::unique_ptr<Job> blocker = std::make_unique<CountingJob>(runs, &started, opened_.get_future().share());
        if (!pool.submit(blocker)) {
            open();
            return;
        }
        started.get_future().wait();
    }
    ~Gate() { open(); }
    void open() {
        if (!isOpen_) opened_.set_value();
        isOpen_ = true;
    }

private:
    std::promise<void> opened_;
    bool isOpen_ = false;
};

TEST(WorkerPoolTest, AFullQueueRefusesAndLeavesTheJobWithTheCaller) {
    std::atomic<int> runs{0};
    WorkerPool pool(1, 2);
    Gate gate(pool, runs);
    for (int i = 0; i < 2; ++i) {
        std::unique_ptr<Job> queued = std::make_unique<CountingJob>(runs);
        ASSERT_TRUE(pool.submit(queued));
        EXPECT_EQ(queued, nullptr);
    }
    std::unique_ptr<Job> refused = std::make_unique<CountingJob>(runs);
    EXPECT_FALSE(pool.submit(refused));
    ASSERT_NE(refused, nullptr);
    gate.open();
    pool.finish();
    EXPECT_EQ(runs, 3);
    refused->run();  // still whole and the caller's to use
    EXPECT_EQ(runs, 4);
}

// Notes its share in the order the jobs ran.
class NotingJob : public Job {
public:
    NotingJob(std::string name, std::mutex& mutex, std::vector<std::string>& ran) : mutex_(mutex), ran_(ran) {
        shareName = std::move(name);
    }
    void run() override {
        std::lock_guard lock(mutex_);
        ran_.push_back(shareName);
    }

private:
    std::mutex& mutex_;
    std::vector<std::string>& ran_;
};

TEST(WorkerPoolTest, SharesAreServedInTurnEachWithinItsBound) {
    std::atomic<int> runs{0};
    std::mutex mutex;
    std::vector<std::string> ran;
    WorkerPool pool(1, 8, 3);
    Gate gate(pool, runs);
    auto submit = [&](const char* share) {
        std::unique_ptr<Job> job = std::make_unique<NotingJob>(share, mutex, ran);
        return pool.submit(job);
    };
    // One share floods the queue up to its bound; the others still get in, and each is served in turn.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(submit("flood"));
    EXPECT_FALSE(submit("flood"));
    ASSERT_TRUE(submit("one"));
    ASSERT_TRUE(submit("two"));
    ASSERT_TRUE(submit("two"));
    ASSERT_TRUE(submit("three"));
    ASSERT_TRUE(submit("four"));
    EXPECT_FALSE(submit("five"));  // the queue as a whole is full
    gate.open();
    pool.finish();
    EXPECT_EQ(ran, (std::vector<std::string>{"flood", "one", "two", "three", "four", "flood", "two", "flood"}));
}

TEST(WorkerPoolTest, FinishRunsEveryQueuedJobBeforeTheThreadsStop) {
    std::atomic<int> runs{0};
    WorkerPool pool(1, 1 << 20);
    Gate gate(pool, runs);
    int accepted = 1;
    for (int i = 0; i < 5; ++i) {
        std::unique_ptr<Job> queued = std::make_unique<CountingJob>(runs);
        ASSERT_TRUE(pool.submit(queued));
        ++accepted;
    }
    auto finishing = std::async(std::launch::async, [&] { pool.finish(); });
    // Jobs go on being queued until the pool refuses them: then finish() has begun with all of them
    // waiting behind the occupied thread.
    for (;;) {
        std::unique_ptr<Job> more = std::make_unique<CountingJob>(runs);
        if (!pool.submit(more)) break;
        ++accepted;
    }
    gate.open();
    finishing.get();
    EXPECT_EQ(runs, accepted);
}

}  // namespace
}  // namespace local
