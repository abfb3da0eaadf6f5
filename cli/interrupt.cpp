#include "cli/interrupt.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <mutex>
#include <vector>

#include "base/worker_threads.h"
#include "ops/destination_lock.h"

namespace pakmeld::cli {

namespace fs = std::filesystem;

namespace {

std::mutex rootsMutex;
std::vector<fs::path> roots;

ops::CancelFlag cancelFlag;
std::atomic<int> firstSignal{0};
// How long a cancelled run has to unwind before it is ended where it stands.
constexpr std::time_t kUnwindSeconds = 2;

sigset_t interruptSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    return set;
}

void removeAll(const fs::path& root) {
    std::error_code ec;
    // The main thread may still be writing into a root while it goes: a file made
    // after one pass is taken by the next. What still stays is swept by the next run.
    for (int pass = 0; pass < 5 && fs::exists(root, ec); ++pass) fs::remove_all(root, ec);
}

// Keeps the lock to the end: the process goes before any other root is made.
void removeRootsForGood() {
    rootsMutex.lock();
    for (const auto& root : roots) removeAll(root);
}

// Ends by the signal itself, so that the parent sees how the run ended.
[[noreturn]] void endBy(int sig) {
    signal(sig, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    raise(sig);
    _exit(128 + sig);
}

[[noreturn]] void waitForInterrupt(sigset_t set) {
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    noteInterrupt(sig);
    // The run unwinds and ends by the signal itself (endBySignalIfInterrupted); one
    // that does not in time, or a second signal, ends here where it stands.
    const timespec unwind{kUnwindSeconds, 0};
    (void)sigtimedwait(&set, nullptr, &unwind);
    removeRootsForGood();
    ops::removeHeldLockFilesForGood();
    endBy(sig);
}

}  // namespace

void cleanUpOnInterrupt() {
    // A reader that went away (`| head`) then fails a write, which ends the run the
    // normal way, with its clean-up, instead of killing it.
    signal(SIGPIPE, SIG_IGN);
    const sigset_t set = interruptSignals();
    // Blocked here, and so in every thread started later: only the waiting thread takes them.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    base::BackgroundTask watcher;
    if (!watcher.start([set] { waitForInterrupt(set); })) {
        // No thread to take them: the signals act as they would without us.
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
        return;
    }
    watcher.detach();
}

const ops::CancelFlag& interruptFlag() { return cancelFlag; }

int interruptSignal() { return firstSignal.load(); }

void noteInterrupt(int sig) {
    int none = 0;
    (void)firstSignal.compare_exchange_strong(none, sig);
    cancelFlag.request();
}

void forgetInterrupt() {
    firstSignal.store(0);
    cancelFlag.clear();
}

void endBySignalIfInterrupted() {
    const int sig = interruptSignal();
    if (sig == 0) return;
    removeRootsForGood();
    endBy(sig);
}

fs::path makeNotedWorkRoot(const std::function<fs::path()>& make) {
    const std::lock_guard lock(rootsMutex);
    fs::path root = make();
    roots.push_back(root);
    return root;
}

void removeNotedWorkRoot(const fs::path& root) {
    const std::lock_guard lock(rootsMutex);
    removeAll(root);
    roots.erase(std::remove(roots.begin(), roots.end(), root), roots.end());
}

}  // namespace pakmeld::cli
