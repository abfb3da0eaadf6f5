#include "base/worker_threads.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

namespace pakmeld::base {
namespace {

// Counts the yields, on the thread that made the call only, and lets work wait for them.
class YieldCounter {
public:
    Yield yield() {
        return [this] {
            if (std::this_thread::get_id() != caller_) ++offThread_;
            {
                std::lock_guard lock(mutex_);
                ++count_;
            }
            changed_.notify_all();
        };
    }
    // Waits (boundedly, so that a missing yield fails instead of hanging) until
    // `n` yields were made; false when they were not.
    bool waitFor(int n) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return count_ >= n; });
    }
    int count() {
        std::lock_guard lock(mutex_);
        return count_;
    }
    int offThread() const { return offThread_; }

private:
    std::thread::id caller_ = std::this_thread::get_id();
    std::mutex mutex_;
    std::condition_variable changed_;
    int count_ = 0;
    int offThread_ = 0;
};

// Work running concurrently with the caller yields once as it starts, so that steps of the
// caller between two such runs never add a whole interval of waiting; work that
// outlasts the first interval ends with one more yield after it returned.
TEST(WhileYielding, YieldsAsWorkStartsAndAgainAfterWorkThatOutlastedAnInterval) {
    for (const int awaited : {0, 1, 3}) {
        SCOPED_TRACE("work that waits for " + std::to_string(awaited) + " yields");
        YieldCounter counter;
        bool waited = false;
        int atReturn = 0;
        std::thread::id ranOn;
        const bool result = whileYielding(counter.yield(), [&] {
            ranOn = std::this_thread::get_id();
            waited = counter.waitFor(awaited);
            atReturn = counter.count();
            return true;
        });
        EXPECT_TRUE(result);
        EXPECT_TRUE(waited);
        EXPECT_NE(ranOn, std::this_thread::get_id());
        EXPECT_GE(counter.count(), 1);  // even work that returns at once
        if (awaited > 1) { EXPECT_GT(counter.count(), atReturn); }
        EXPECT_EQ(counter.offThread(), 0);
    }
}

TEST(WhileYielding, WithoutAYieldTheWorkRunsHere) {
    std::thread::id ranOn;
    EXPECT_FALSE(whileYielding({}, [&] {
        ranOn = std::this_thread::get_id();
        return false;
    }));
    EXPECT_EQ(ranOn, std::this_thread::get_id());
}

TEST(RunOnWorkers, WhatTheWorkThrowsReachesTheCallerAfterItsYields) {
    YieldCounter counter;
    EXPECT_THROW(runOnWorkers(
                     3, [] { throw std::runtime_error("refused"); }, counter.yield()),
                 std::runtime_error);
    EXPECT_GE(counter.count(), 1);
    EXPECT_EQ(counter.offThread(), 0);
}

// A task runs concurrently with its starter: its work waits for a step the starter
// takes only once start() returned, which work run inside start() would never see.
TEST(BackgroundTask, RunsConcurrentlyWithItsStarterUntilJoined) {
    std::mutex mutex;
    std::condition_variable changed;
    bool released = false;
    bool sawRelease = false;
    std::thread::id ranOn;
    BackgroundTask task;
    ASSERT_TRUE(task.start([&] {
        ranOn = std::this_thread::get_id();
        std::unique_lock lock(mutex);
        sawRelease = changed.wait_for(lock, std::chrono::seconds(10), [&] { return released; });
    }));
    EXPECT_TRUE(task.joinable());
    {
        std::lock_guard lock(mutex);
        released = true;
    }
    changed.notify_all();
    task.join();
    EXPECT_FALSE(task.joinable());
    EXPECT_TRUE(sawRelease);
    EXPECT_NE(ranOn, std::this_thread::get_id());
}

// What the work returns or throws reaches get(), also for a value moved after it
// started (kept in a queue, as the checks of copied segments are).
TEST(BackgroundValue, GetGivesWhatTheWorkReturnedOrThrowsWhatItThrew) {
    struct Case {
        const char* name;
        bool throws;
        bool moved;
    };
    const Case cases[] = {
        {.name = "returned", .throws = false, .moved = false},
        {.name = "returned, moved", .throws = false, .moved = true},
        {.name = "thrown", .throws = true, .moved = false},
        {.name = "thrown, moved", .throws = true, .moved = true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BackgroundValue<std::string> started;
        ASSERT_TRUE(started.start([&]() -> std::string {
            if (c.throws) throw std::runtime_error("refused");
            return std::string(40, 'x');  // too long to be kept in place
        }));
        std::deque<BackgroundValue<std::string>> queue;
        if (c.moved) queue.push_back(std::move(started));
        BackgroundValue<std::string>& value = c.moved ? queue.front() : started;
        EXPECT_TRUE(value.valid());
        if (c.throws) {
            EXPECT_THROW((void)value.get(), std::runtime_error);
        } else {
            EXPECT_EQ(value.get(), std::string(40, 'x'));
        }
        EXPECT_FALSE(value.valid());
    }
}

TEST(BackgroundTask, WhatTheWorkThrowsIsThrownByJoinOnce) {
    BackgroundTask task;
    ASSERT_TRUE(task.start([] { throw std::runtime_error("refused"); }));
    EXPECT_THROW(task.join(), std::runtime_error);
    // The same task starts again, and what it threw before is gone.
    ASSERT_TRUE(task.start([] {}));
    EXPECT_NO_THROW(task.join());
}

}  // namespace
}  // namespace pakmeld::base
