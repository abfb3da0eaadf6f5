#include "ops/destination_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/file_ops.h"
#include "base/io_fault.h"
#include "base/unique_fd.h"
#include "ops/record_file.h"

namespace pakmeld::ops {

namespace fs = std::filesystem;
using base::injectedFault;
using base::IoOp;

fs::path resolvedArchivePath(const fs::path& archive) {
    std::error_code ec;
    const fs::path absolute = fs::absolute(archive, ec);
    fs::path given = ec ? archive : absolute;
    fs::path real = fs::canonical(given, ec);
    if (!ec) return real;
    // A link whose target is gone (the archive deleted) still names where it lies:
    // what is kept beside it stays found.
    for (int hops = 0; hops < 40 && fs::is_symlink(given, ec); ++hops) {
        const fs::path target = fs::read_symlink(given, ec);
        if (ec) break;
        given = target.is_absolute() ? target : given.parent_path() / target;
    }
    const fs::path parent = fs::canonical(given.parent_path(), ec);
    return ec ? given.lexically_normal() : parent / given.filename();
}

fs::path besideArchive(const fs::path& archive, std::string_view suffix) {
    const fs::path real = resolvedArchivePath(archive);
    return real.parent_path() / ("." + real.filename().string() + std::string(suffix));
}

fs::path lockFileOf(const fs::path& archive) {
    return besideArchive(archive, ".pakmeld-lock");
}

// Shared by every DestinationLock of this process on the file.
struct DestinationLock::Holder {
    fs::path lockFile;
    int fd = -1;
    pid_t owner = ::getpid();  // a forked child holds no lock of its parent's

    ~Holder();
};

namespace {

std::mutex registryMutex;
// Weak, so that a lock goes when its last holder does.
std::map<std::string, std::weak_ptr<DestinationLock::Holder>>& registry() {
    static std::map<std::string, std::weak_ptr<DestinationLock::Holder>> holders;
    return holders;
}

enum class Attempt { Held, Busy, Failed, Again };

// A lock file another run of ours may hold: a plain file of the user's own that
// nobody else may write.
bool ownLockFile(const struct stat& st) {
    return S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 022) == 0;
}

// Whether someone other than `ours` (an open descriptor of ours, may be -1) holds
// the plain file `path` locked.
bool lockedByOthers(const fs::path& path, int ours) {
    struct stat st {}, mine {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    if (ours >= 0 && ::fstat(ours, &mine) == 0 && mine.st_dev == st.st_dev && mine.st_ino == st.st_ino) return false;
    const base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    return fd.get() >= 0 && ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
}

// Whatever lies under the lock file's name that is not one of ours is moved out of
// the way, never followed nor waited on, so that no one can lock the user out by
// planting it; a plain file someone holds locked is a run under way, and is left.
// Again once it is moved (its new name in `asideOut`); Held when there is nothing to move.
Attempt clearForeignLockFile(const fs::path& lockFile, fs::path& asideOut, int& errorOut) {
    struct stat st {};
    if (::lstat(lockFile.c_str(), &st) != 0 || ownLockFile(st)) return Attempt::Held;
    // Locked by us until it is moved: a run that finds it free in the meantime and
    // passes its name check would go on holding a file no longer the lock file.
    base::UniqueFd probe;
    if (S_ISREG(st.st_mode)) {
        probe = base::UniqueFd(::open(lockFile.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (probe.get() >= 0 && ::flock(probe.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
            return Attempt::Busy;
        }
    }
    const auto aside = RecordFolder(lockFile.parent_path()).setAside(lockFile.filename().string());
    if (!aside) {
        errorOut = errno;
        return Attempt::Failed;
    }
    const fs::path moved = lockFile.parent_path() / *aside;
    // Another file may have taken the name between the probe and the move: one that
    // someone holds goes back, and the run waits for it as for any holder. Best
    // effort: should a new file have taken the name meanwhile, that is the lock file.
    if (lockedByOthers(moved, probe.get())) {
        (void)base::moveFileNoReplace(moved, lockFile);
        return Attempt::Busy;
    }
    asideOut = moved;
    return Attempt::Again;
}

// One try: open (or make) the lock file and lock it without waiting. The file
// locked must still be the one of that name: a holder removes it as it lets go.
// On a failure `errorOut` is the system's reason.
Attempt tryLock(const fs::path& lockFile, int& fdOut, int& errorOut, fs::path& asideOut) {
    if (injectedFault(IoOp::Open)) {
        errorOut = EIO;
        return Attempt::Failed;
    }
    if (const Attempt cleared = clearForeignLockFile(lockFile, asideOut, errorOut); cleared != Attempt::Held) {
        return cleared;
    }
    // Non-blocking: a FIFO put there meanwhile can't keep the run waiting.
    const int fd = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) {
        errorOut = errno;
        return Attempt::Failed;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        ::close(fd);
        errorOut = error;
        return error == EWOULDBLOCK ? Attempt::Busy : Attempt::Failed;
    }
    struct stat opened {}, named {};
    if (::fstat(fd, &opened) != 0 || ::lstat(lockFile.c_str(), &named) != 0 || opened.st_dev != named.st_dev ||
        opened.st_ino != named.st_ino) {
        ::close(fd);
        return Attempt::Again;
    }
    fdOut = fd;
    return Attempt::Held;
}

}  // namespace

DestinationLock::Holder::~Holder() {
    if (fd < 0 || owner != ::getpid()) return;
    // Removed while still locked, so a waiter that then gets the old file sees
    // that it is no longer the lock file and tries again. Best effort: a lock file
    // left behind is only an empty hidden file, taken over by the next run.
    (void)::unlink(lockFile.c_str());
    ::close(fd);
}

DestinationLock DestinationLock::take(const fs::path& archive, std::chrono::milliseconds wait) {
    return takeLockFile(lockFileOf(archive), wait);
}

DestinationLock takeWorkRootLock(const fs::path& workRoot) {
    return DestinationLock::takeLockFile(workRoot / ".pakmeld-window.lock");
}

DestinationLock DestinationLock::takeLockFile(const fs::path& lockFile, std::chrono::milliseconds wait) {
    DestinationLock lock;
    lock.lockFile_ = lockFile;
    std::lock_guard guard(registryMutex);
    auto& holders = registry();
    if (auto existing = holders[lock.lockFile_.string()].lock(); existing && existing->owner == ::getpid()) {
        lock.holder_ = std::move(existing);
        lock.state_ = State::Held;
        return lock;
    }
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        int fd = -1;
        const Attempt attempt = tryLock(lock.lockFile_, fd, lock.error_, lock.setAside_);
        if (attempt == Attempt::Held) {
            lock.holder_ = std::make_shared<Holder>();
            lock.holder_->lockFile = lock.lockFile_;
            lock.holder_->fd = fd;
            holders[lock.lockFile_.string()] = lock.holder_;
            lock.state_ = State::Held;
            lock.error_ = 0;
            return lock;
        }
        if (attempt == Attempt::Failed) {
            lock.state_ = State::Failed;
            return lock;
        }
        if (attempt == Attempt::Busy && std::chrono::steady_clock::now() >= deadline) {
            lock.state_ = State::Busy;
            return lock;
        }
        if (attempt == Attempt::Busy) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

void removeHeldLockFilesForGood() {
    // Taking or letting go of a lock keeps the registry for an instant; a run that
    // waits for another's lock keeps it the whole time, and holds none of its own
    // yet, so there is nothing to remove.
    bool locked = false;
    for (int tries = 0; tries < 20 && !(locked = registryMutex.try_lock()); ++tries) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!locked) return;
    static std::vector<std::shared_ptr<DestinationLock::Holder>> kept;  // never let go
    for (const auto& [name, weak] : registry()) {
        auto holder = weak.lock();
        if (!holder || holder->fd < 0 || holder->owner != ::getpid()) continue;
        // Still locked: a waiter that then gets the old file sees it is no longer the lock file.
        (void)::unlink(holder->lockFile.c_str());
        kept.push_back(std::move(holder));
    }
}

bool holdsDestinationLock(const fs::path& archive) {
    std::lock_guard guard(registryMutex);
    const auto it = registry().find(lockFileOf(archive).string());
    if (it == registry().end()) return false;
    const auto holder = it->second.lock();
    return holder && holder->owner == ::getpid();
}

}  // namespace pakmeld::ops
