#include "cli/interrupt.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace pakmeld::cli {

namespace fs = std::filesystem;

namespace {

std::mutex rootsMutex;
std::vector<fs::path> roots;

sigset_t interruptSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    return set;
}

// The main thread may still be writing into a root while it goes: a file made after
// one pass is taken by the next. What still stays is swept by the next run.
void removeRoots() {
    const std::lock_guard lock(rootsMutex);
    for (const auto& root : roots) {
        std::error_code ec;
        for (int pass = 0; pass < 5 && fs::exists(root, ec); ++pass) fs::remove_all(root, ec);
    }
}

[[noreturn]] void waitForInterrupt(sigset_t set) {
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    removeRoots();
    // Ends by the signal itself, so that the parent sees how the run ended.
    signal(sig, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    raise(sig);
    _exit(128 + sig);
}

}  // namespace

void cleanUpOnInterrupt() {
    // A reader that went away (`| head`) then fails a write, which ends the run the
    // normal way, with its clean-up, instead of killing it.
    signal(SIGPIPE, SIG_IGN);
    const sigset_t set = interruptSignals();
    // Blocked here, and so in every thread started later: only the waiting thread takes them.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread(waitForInterrupt, set).detach();
}

void noteWorkRoot(const fs::path& root) {
    const std::lock_guard lock(rootsMutex);
    roots.push_back(root);
}

void forgetWorkRoot(const fs::path& root) {
    const std::lock_guard lock(rootsMutex);
    roots.erase(std::remove(roots.begin(), roots.end(), root), roots.end());
}

}  // namespace pakmeld::cli
