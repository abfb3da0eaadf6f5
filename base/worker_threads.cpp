#include "base/worker_threads.h"

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace pakmeld::base {

namespace {

constexpr auto kYieldInterval = std::chrono::milliseconds(40);

}  // namespace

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

    std::vector<std::thread> started;
    try {
        started.reserve(threads);
        for (unsigned i = 0; i < threads; ++i) started.emplace_back(worker);
    } catch (const std::exception&) {
        // Fewer threads than asked for: those started do all the work.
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
    for (std::thread& t : started) t.join();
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
