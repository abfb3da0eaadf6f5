// Work run on worker threads while the calling thread keeps yielding (to a window
// that must stay responsive), the one count of cores that such work may use, and
// the one way the program starts a thread: a background task.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

namespace pakmeld::base {

// One task run on a thread of its own, concurrently with the code that started it,
// until it is joined. Every thread of the program is one (the workers below too),
// so that starting, joining and what a task throws follow one rule everywhere.
class BackgroundTask {
public:
    BackgroundTask() = default;
    BackgroundTask(BackgroundTask&&) noexcept = default;
    BackgroundTask& operator=(BackgroundTask&& other) noexcept;
    // A task still running is waited for; what it threw is dropped.
    ~BackgroundTask();

    // Starts `work`. False when no thread is to be had: then nothing runs, and the
    // caller does the work its own way (most often here, at once).
    [[nodiscard]] bool start(std::function<void()> work);
    // Started and not yet joined (or detached).
    bool joinable() const { return thread_.joinable(); }
    // Waits for the work to return; what it threw is thrown here.
    void join();
    // The task runs on to the end of the process and is never joined: for a task
    // that waits for a signal.
    void detach();

private:
    std::thread thread_;
    std::unique_ptr<std::exception_ptr> thrown_;  // where the moving task writes, left in place
};

// A background task with a result, as std::async's future: get() waits for it and
// gives what the work returned (or throws what it threw).
template <class T>
class BackgroundValue {
public:
    [[nodiscard]] bool start(std::function<T()> work) {
        value_ = std::make_unique<std::optional<T>>();
        std::optional<T>* into = value_.get();
        return task_.start([into, work = std::move(work)] { into->emplace(work()); });
    }
    // Started and its value not yet taken.
    bool valid() const { return task_.joinable(); }
    T get() {
        task_.join();
        return std::move(**value_);
    }

private:
    std::unique_ptr<std::optional<T>> value_;
    BackgroundTask task_;  // joined before value_ goes: declared after it
};

// Called on the calling thread every few tens of milliseconds while work runs elsewhere.
using Yield = std::function<void()>;

// The cores this process may run on, which can be fewer than the machine has; at least 1.
unsigned usableCores();

// Runs `work` on `threads` worker threads at once (each calls it once; the work
// shares itself out) and calls `yield` (may be empty) once as they start, every
// 40 ms until all have returned, and once more then if the work outlasted the first
// 40 ms. With fewer threads to be had, those started do it all; with none, it runs
// once here, unyielding. The calling thread does nothing else meanwhile, so
// `work` may touch what the caller owns. What it throws is thrown here once all
// threads returned.
void runOnWorkers(unsigned threads, const std::function<void()>& work, const Yield& yield);

// Runs `work` on one worker thread, yielding as runOnWorkers does; without a
// `yield` it runs here. Returns what `work` returned.
bool whileYielding(const Yield& yield, const std::function<bool()>& work);

}  // namespace pakmeld::base
