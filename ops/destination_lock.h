// One writer per destination archive at a time, across processes: an exclusive
// flock on a hidden lock file beside the archive (beside its target, for a link).
// Everything that may change an archive (validation, merge, purge, the rebuild
// itself) takes it; reading an archive takes none.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace pakmeld::ops {

// Where the archive named by `archive` is really stored: every symbolic link
// followed. For an archive that does not exist, its directory resolved and its
// own name kept (the name a link leads to, for a link whose target is gone).
std::filesystem::path resolvedArchivePath(const std::filesystem::path& archive);

// A hidden name beside the resolved archive, ".NAME" + `suffix`: what belongs to
// an archive lies there, so no listing of packets shows it and every name of the
// archive finds the same one.
std::filesystem::path besideArchive(const std::filesystem::path& archive, std::string_view suffix);

// The lock file of an archive: hidden, beside the resolved archive, so that no
// listing of packets shows it and every name of the archive shares it.
std::filesystem::path lockFileOf(const std::filesystem::path& archive);

class DestinationLock {
public:
    enum class State {
        Held,
        Busy,      // another process holds it
        Failed,    // the lock file could not be made (a directory we may not write)
    };

    DestinationLock() = default;  // holds nothing, State::Failed

    // Takes the lock of `archive`, waiting up to `wait` for another holder to let
    // go. Within one process it is re-entrant: a second lock of the same archive
    // shares the first, and the lock goes with the last of them. The lock file is
    // removed when it goes, so a finished run leaves nothing behind.
    static DestinationLock take(const std::filesystem::path& archive,
                                std::chrono::milliseconds wait = std::chrono::milliseconds(0));
    // The same on a lock file named directly (for locks that guard no archive).
    static DestinationLock takeLockFile(const std::filesystem::path& lockFile,
                                        std::chrono::milliseconds wait = std::chrono::milliseconds(0));

    State state() const { return state_; }
    bool held() const { return state_ == State::Held; }
    const std::filesystem::path& lockFile() const { return lockFile_; }
    // Why the lock file could not be made, as an errno (EACCES: a folder we may
    // not write); 0 for a lock that was never tried.
    int error() const { return error_; }
    // What lay under the lock file's name and was not a plain file of ours (a link,
    // a FIFO, another user's file that no one had locked): moved aside, never
    // followed, under this name beside it, before the lock was taken on a new file.
    // Empty when nothing was.
    const std::filesystem::path& setAside() const { return setAside_; }

    struct Holder;  // the process's hold on one lock file

private:
    std::shared_ptr<Holder> holder_;
    State state_ = State::Failed;
    std::filesystem::path lockFile_;
    int error_ = 0;
    std::filesystem::path setAside_;
};

// The lock of a window program's work areas (work1 to work3 under `workRoot`),
// held for the program's whole run: a second program on the same work root can't
// have it. Its file is hidden in `workRoot`.
DestinationLock takeWorkRootLock(const std::filesystem::path& workRoot);

// For a process that ends at once (a signal the run could not unwind from in
// time): removes the file of every lock it holds, while it holds it, and keeps
// every lock held to the end. A lock being taken or let go just then is left to
// its own protocol. Call only just before the process ends.
void removeHeldLockFilesForGood();

// True when this process holds the lock of `archive`.
bool holdsDestinationLock(const std::filesystem::path& archive);

}  // namespace pakmeld::ops
