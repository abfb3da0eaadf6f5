#include "base/worker_threads.h"

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace pakmeld::base {

namespace {

constexpr auto kYieldInterval = std::chrono::milliseconds(40);

}  // namespace

BackgroundTask& BackgroundTask::operator=(BackgroundTask&& other) noexcept {
    if (this != &other) {
        if (thread_.joinable()) thread_.join();
        thread_ = std::move(other.thread_);
        thrown_ = std::move(other.thrown_);
    }
    return *this;
}

BackgroundTask::~BackgroundTask() {
    if (thread_.joinable()) thread_.join();
}

bool BackgroundTask::start(std::function<void()> work) {
    if (thread_.joinable()) return false;  // one task at a time
    thrown_ = std::make_unique<std::exception_ptr>();
    std::exception_ptr* thrown = thrown_.get();
    try {
        thread_ = std::thread([thrown, work = std::move(work)] {
            try {
                work();
            } catch (...) {
                *thrown = std::current_exception();
            }
        });
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

void BackgroundTask::join() {
    thread_.join();
    if (thrown_ && *thrown_) std::rethrow_exception(std::exchange(*thrown_, nullptr));
}

void BackgroundTask::detach() { thread_.detach(); }

unsigned usableCores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
        return static_cast<unsigned>(CPU_COUNT(&set));
    }
    return std::max(1u, std::thread::hardware_concurrency());
}

void runOnWorkers(unsigned threads, const std::function<void()>& work, const Yield& yield) {
    std::mutex mutex;
    std::condition_variable finished;
    std::size_t done = 0;
    std::exception_ptr failure;
    auto worker = [&] {
        std::exception_ptr thrown;
        try {
            work();
        } catch (...) {
            thrown = std::current_exception();
        }
        {
            std::lock_guard lock(mutex);
            ++done;
            if (thrown && !failure) failure = thrown;
        }
        finished.notify_one();
    };

    std::vector<BackgroundTask> started;
    try {
        started.reserve(threads);
        for (unsigned i = 0; i < threads; ++i) {
            BackgroundTask task;
            if (!task.start(worker)) break;  // fewer threads than asked for: those started do all the work
            started.push_back(std::move(task));
        }
    } catch (const std::exception&) {
        // Likewise when there is no room to keep them.
    }
    if (started.empty()) {
        work();  // no thread to be had: the work runs here, unyielding
        return;
    }
    // A yield as the work starts, so that the stretch before it (the caller's own
    // steps, and the end of work like this that just returned) is not lengthened
    // by a whole interval of waiting.
    if (yield) yield();
    bool yielded = false;
    {
        std::unique_lock lock(mutex);
        while (!finished.wait_for(lock, kYieldInterval, [&] { return done == started.size(); })) {
            lock.unlock();
            if (yield) {
                yield();
                yielded = true;
            }
            lock.lock();
        }
    }
    for (BackgroundTask& t : started) t.join();  // the worker keeps what it threw for `failure`
    // Work that outlasted an interval ends with a yield too: the last one inside
    // came up to an interval before its end, and what the caller does next must not
    // add to that.
    if (yielded) yield();
    // What the work threw reaches the caller, as if it had run here.
    if (failure) std::rethrow_exception(failure);
}

bool whileYielding(const Yield& yield, const std::function<bool()>& work) {
    if (!yield) return work();
    bool result = false;
    runOnWorkers(1, [&] { result = work(); }, yield);
    return result;
}

}  // namespace pakmeld::base
