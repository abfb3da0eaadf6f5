// Rebuilding an archive from the files of a directory, under the lock its caller
// holds: the old archive opened, the plan made (and made again when the old
// archive can't be taken from), the new archive written into a temporary beside
// it, flushed and renamed over it. What goes into the archive, and which member
// carries the ledger, is the caller's to say.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/rebuild_statistics.h"
#include "base/stream_key.h"
#include "base/worker_threads.h"
#include "rebuild/scan_record.h"

namespace pakmeld::rebuild {

struct DeflatedCopy;  // deflate_beside.h

// The caller's hold on an archive's lock, for the whole rebuild: the rebuild takes
// none of its own, and refuses to start without it.
class HeldLock {
public:
    virtual bool held() const = 0;
    virtual const std::filesystem::path& lockFile() const = 0;

protected:
    ~HeldLock() = default;
};

// The new archive, complete and flushed, just before the rename: open as `fd`,
// named `temporary` for now.
struct NewArchive {
    int fd = -1;
    std::filesystem::path temporary = {};
};

// Called with the new archive just before it replaces the old one: nullopt lets
// the rename go on; else why not, and the old archive stays.
using BeforeInstall = std::function<std::optional<std::string>(const NewArchive& newArchive)>;

enum class WorkFiles { Kept, Dropped, LeftPacked };

struct RebuildRequest {
    const HeldLock& lock;
    // The archive really replaced (every link followed), and the hidden prefix of the
    // temporaries made for it beside it.
    std::filesystem::path archive = {};
    std::filesystem::path temporaryPrefix = {};
    // Its plain files that match `pattern` (hidden files and subdirectories left out)
    // make the new archive.
    std::filesystem::path dir = {};
    std::string pattern = "*.*";
    base::Yield yield = {};
    BeforeInstall beforeInstall = {};
    // The streams written here carry their extra field, which the next unpack with
    // this key trusts.
    std::optional<base::StreamKey> key = {};
    // Files deflated as they were written: not compressed again where they still
    // hold the bytes deflated. Must outlive the call.
    std::span<const DeflatedCopy> deflated = {};
    WorkFiles workFiles = WorkFiles::Kept;
    // With WorkFiles::LeftPacked, the files that give back their texts while the
    // archive is written and are left packed once it is in place.
    std::string leftPackedPattern = {};
    // The first member matching it carries the ledger: `ledger`, or without it the
    // bytes that the old archive's first such member carried, as they were.
    std::string ledgerMemberPattern = {};
    std::optional<std::vector<std::uint8_t>> ledger = {};
    // What the caller's record knows of the files' streams (scan_record.h).
    MemberStreams streams = {};
};

struct RebuildResult {
    bool ok = false;
    // True once the new archive replaced the old one; it can be true with `ok` false
    // when only the final flush of the directory failed.
    bool replaced = false;
    std::string reason = {};  // for the developer: which step failed
    // With WorkFiles::LeftPacked: a file gave back its texts and was not left packed
    // again, for the rebuild failed or the file could not be.
    bool workCopyGivenUp = false;
    // The old archive turned out other than planned once files were cut or dropped.
    bool oldArchiveMismatched = false;
    // The temporary's name led to another file at the rename: the old archive was
    // put back, nothing installed.
    bool swapped = false;
    // With oldArchiveMismatched: the old archive's member whose bytes are not those
    // its extra field vouches for, as named there.
    std::string damagedMember = {};
    base::RebuildStatistics statistics = {};
    // The request's streams as the directory now stands: facts of the members
    // written here, of files left packed, none for a file unpacked whole again.
    // They describe the new archive only once it replaced the old one.
    MemberStreams streams = {};
};

// Rebuilds `request.archive` from the files of `request.dir` (ops/archive.h tells
// the whole contract, as repackPacket). On any failure the old archive stays
// exactly as it was.
RebuildResult rebuildArchive(const RebuildRequest& request);

// The ledger bytes that the first member of `archive` matching `memberPattern`
// carries, trusted or not; empty when it has none or `archive` is no archive.
// nullopt when the system failed to read it.
std::optional<std::vector<std::uint8_t>> ledgerBytesOf(const std::filesystem::path& archive,
                                                       const std::string& memberPattern);

}  // namespace pakmeld::rebuild
