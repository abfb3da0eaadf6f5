// The seam through which tests make one file operation fail, or watch each one
// go by. In normal runs neither is installed and every check is a single pointer test.
#pragma once

#include <cstdint>
#include <filesystem>

namespace pakmeld::base {

enum class IoOp { Open, Read, Write, Flush, Rename, Copy, Remove, MakeDir, Archive, Sync };

class FaultInjector {
public:
    virtual ~FaultInjector() = default;
    // True when this operation must fail as if the system had refused it.
    virtual bool shouldFail(IoOp op) = 0;
};

// Installs (or, with nullptr, removes) the process-wide injector; returns the previous one.
FaultInjector* setFaultInjector(FaultInjector* injector);
// Asked by every file operation of the libraries before it touches the disk.
bool injectedFault(IoOp op);

// What a file operation changed, told once it has been done (whether it
// succeeded or not: the recorder looks at the disk itself).
enum class IoChange {
    Create,         // a new file, `path`
    Write,          // data of `path` or of the open `fd` changed
    SyncFile,       // `path` or `fd` flushed to disk (fsync, fdatasync)
    SyncDirectory,  // the entries of the directory `path` flushed to disk
    Rename,         // `path` renamed to `to`
    Link,           // `path` given the second name `to`
    Unlink,         // the name `path` removed
    MakeDir,        // the directory `path` created
    RemoveDir,      // the empty directory `path` removed
    RemoveTree,     // the directory `path` removed with all it held
};

struct IoEvent {
    IoChange change = IoChange::Write;
    std::filesystem::path path{};
    std::filesystem::path to{};
    int fd = -1;                 // a file known by its descriptor only
    std::uint64_t offset = 0;    // of a write, when known
    std::uint64_t length = 0;
};

class IoRecorder {
public:
    virtual ~IoRecorder() = default;
    virtual void record(const IoEvent& event) = 0;
};

// Installs (or, with nullptr, removes) the process-wide recorder; returns the previous one.
IoRecorder* setIoRecorder(IoRecorder* recorder);
// Told by the file operations of the libraries after each change they make.
void recordIo(IoChange change, const std::filesystem::path& path, const std::filesystem::path& to = {});
void recordIoOf(IoChange change, int fd, std::uint64_t offset = 0, std::uint64_t length = 0);

}  // namespace pakmeld::base
