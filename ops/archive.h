// The packet archive adapter over libzip: unpack matching members into a work
// area, and rebuild an archive from a work area without ever losing the old one.
#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/rebuild_statistics.h"
#include "ops/archive_identity.h"
#include "ops/destination_lock.h"
#include "ops/host.h"
#include "ops/report_values.h"
#include "ops/stream_key.h"
#include "ops/work_copy.h"

namespace pakmeld::rebuild {
struct DeflatedCopy;  // rebuild/deflate_beside.h
}

namespace pakmeld::ops {

// A member as its archive declares it.
struct DeclaredMember {
    std::string name;  // its bare name
    std::uint64_t size = 0;
    bool leftPacked = false;  // stays in the archive (UnpackOptions): takes no room
};

// The shortage, if any, of unpacking `members` into `available` bytes of blocks of
// `blockSize` bytes. Offsets into a .DAT are 32-bit, so one beyond 4 GiB is refused too.
std::optional<SpaceShortage> spaceShortage(const std::vector<DeclaredMember>& members, std::uint64_t available,
                                           std::uint64_t blockSize);

struct UnpackResult {
    // False when the archive could not be opened or the target directory does not
    // exist: then nothing was written.
    bool opened = false;
    int written = 0;  // members written to the target directory
    int skipped = 0;  // members that matched but were passed over or failed
    // Failures of the system rather than of the packet: the archive could not be
    // read, or a member could not be written into the target (a full disk). The
    // target may then lack members that the archive holds whole.
    bool readError = false;
    bool writeError = false;
    // Each member that matched but is not in the target (the earlier of two that
    // share a bare name in different folders included), with why: a rebuild from
    // the target would lose it.
    std::vector<DroppedMember> dropped;
    // Each member that a later one of its name in its folder replaced: the target
    // holds the later's file, as any unpacker leaves it.
    std::vector<ReplacedMember> replaced;
    // Set when the unpack stopped before writing anything (writeError is set too).
    std::optional<SpaceShortage> shortage;
    // The members it inflated in segments, the .DAT members it left packed and its
    // opens of the archive.
    base::RebuildStatistics statistics;
    // The options' streams brought up to date: the scan records found, the files
    // left packed, none of a file written whole again.
    WorkStreams streams;
};

// Whether an unpack keeps, for each large deflated member, the scan record (in the
// work copy's record) that a rebuild needs to append to it without inflating it
// again; finding it takes zlib's block-by-block inflate. Without it the fastest inflater built in
// unpacks every member: for files that no rebuild appends to, or that are rewritten
// before one does. DatOnly keeps it for the .DAT alone, the one file a merge appends
// to (it rewrites the index files whole).
enum class ScanRecords { Keep, DatOnly, Skip };

struct UnpackOptions {
    // With a key: a .DAT member whose extra field this key vouches for (a stream
    // that a rebuild here wrote, as its entry still says) is left in the archive.
    // Its file gets the member's size and date but none of its bytes (it reads as
    // zeros) and a packed record in the result's streams (rebuild/scan_record.h),
    // to be kept with the work copy's record (work_copy.h), so that the
    // merge, which needs only its length, appends to it and the rebuild continues
    // the member. Only for a work area that nothing reads texts from before that
    // rebuild, or that reads them only through a fill of the file
    // (rebuild/packed_fill.h): a destination's, as validation leaves it for the
    // merge and the purge of either host (validate.h).
    const StreamKey* leaveTrustedDatPacked = nullptr;
    // With a key: a member whose extra field this key vouches for, and that names
    // the segments its stream was written in, is inflated on every core. Should
    // that fail, it is inflated as any other.
    const StreamKey* inflateSegmentsWith = nullptr;
    // A deflated .DAT member that no key vouches for (as a BBS wrote it) is left
    // in the archive likewise, once one pass of the fastest inflater found it
    // whole and where its stream may be continued: that record is the packed
    // one. For the same work areas as leaveTrustedDatPacked; where the pass
    // fails, the member is unpacked as any other.
    bool leaveScannedDatPacked = false;
    // What is on record of the target's files' streams before the unpack.
    WorkStreams streams = {};
};

// Unpacks every file member of `archivePath` whose bare name (after the last '/'
// or '\') matches `pattern` into `targetDir`, replacing any file whose name differs
// only by case: of two members of one name, the later's file stays. A member that
// can't be unpacked whole (encrypted, an unsupported method, damaged) leaves no
// file behind. Yields to `host` (may be null) as it goes.
UnpackResult unpackPacket(const std::filesystem::path& archivePath, const std::filesystem::path& targetDir,
                          std::string_view pattern, Host* host, ScanRecords records = ScanRecords::Keep,
                          const UnpackOptions& options = {});

struct RepackResult {
    bool ok = false;
    // True once the new archive replaced the old one; it can be true with `ok` false
    // when only the final flush of the directory failed.
    bool replaced = false;
    std::string reason;  // for the developer: which step failed
    bool busy = false;   // another process holds the archive's lock: nothing was done
    // The archive now in place, once replaced, named as `archivePath` names it.
    std::optional<ArchiveIdentity> installed;
    // With WorkFiles::DatLeftPacked: a .DAT gave back its texts and was not left
    // packed again, for the rebuild failed or the file could not be: the directory
    // is the packet of no archive now, and is to be chosen again.
    bool workCopyGivenUp = false;
    // The old archive turned out other than planned once files were cut or dropped:
    // a rebuild from the whole files would not take from it.
    bool oldArchiveMismatched = false;
    // The temporary's name led to another file at the rename (someone who may write
    // to the directory swapped it): the old archive was put back, nothing installed.
    bool swapped = false;
    // With oldArchiveMismatched: the old archive's member whose bytes are not those
    // its extra field vouches for (damaged since it was written), as named there.
    std::string damagedMember;
    // The scans, continuations, direct copies and opens of the old archive of every
    // plan it made, failed or not.
    base::RebuildStatistics statistics;
    // The request's streams as `dir` now stands (rebuild::RebuildResult::streams):
    // of the new archive's members once it is in place.
    WorkStreams streams;
};

// Called once the new archive is complete and flushed, just before it replaces the
// old one, with the identity it will have then. Returning false keeps the old one.
using BeforeReplace = std::function<bool(const ArchiveIdentity& newArchive)>;

enum class WorkFiles { Kept, Dropped, DatLeftPacked };

// One rebuild of a packet's archive, by name (repackPacket below).
struct RepackRequest {
    // The archive's lock, held by the caller for the whole rebuild (destination_lock.h).
    const DestinationLock& lock;
    std::filesystem::path archivePath = {};
    // Its plain files that match `pattern` (hidden files and subdirectories left out)
    // make the new archive.
    std::filesystem::path dir = {};
    std::string pattern = "*.*";
    Host* host = nullptr;  // yielded to as it goes; none is fine
    BeforeReplace beforeReplace = {};
    // The streams written here carry their extra field, which the next unpack with
    // this key trusts.
    std::optional<StreamKey> key = {};
    // Files deflated as they were written: not compressed again where they still
    // hold the bytes deflated. Must outlive the call.
    std::span<const rebuild::DeflatedCopy> deflated = {};
    WorkFiles workFiles = WorkFiles::Kept;
    // The ledger for the new .INF entry; without it, the old entry's, as it was.
    std::optional<std::vector<std::uint8_t>> ledger = {};
    // What the work copy's record knows of the files' streams in the old archive.
    WorkStreams streams = {};
};

// Rebuilds `archivePath` from the plain files of `dir` that match `pattern`, under
// the archive's lock that `lock` holds; without it nothing is done (`busy` when
// another process holds it). The rebuild itself is the engine's
// (rebuild::rebuildArchive); this says which files and which rules. The new archive is
// written beside the old one (beside its target, when `archivePath` is a symbolic
// link, which stays a link) under a hidden temporary name private to this run, and
// renamed over it only once complete and flushed; it takes the old one's permission
// bits, and its owner and group where the process may set them. Temporaries that
// an earlier run left are removed first: holding the lock, no live run owns them.
// On any failure the old archive stays exactly as it was. A directory with
// nothing to pack is a failure, not an archive that silently disappears. What the
// old archive already holds is not compressed again: a member that still holds a
// file's bytes is copied as it is, one that holds their beginning is appended to.
// A file left packed (UnpackOptions) is continued from its member, or unpacked
// whole first when that can't be done. With `key`, the streams written here carry
// their extra field, which the next unpack with that key trusts. A file of
// `deflated` is not compressed again where it still holds the bytes deflated.
// With WorkFiles::Dropped, the files of `dir` whose members come from the old
// archive or from deflate data made before the write are removed once the plan
// is made, so that they hold no room while the new archive grows; the caller then
// throws `dir` away. An old member found other than planned then fails the
// rebuild, as it can no longer start afresh from the files.
//
// With WorkFiles::DatLeftPacked the files stay, but a .DAT whose old member the
// plan continues, and so reads none of the file again, gives back the texts
// appended after that member, so that they hold no room while the new archive
// grows; an old member found other than planned then fails the rebuild too. Once
// the archive is in place, the file is left packed as an unpack with a key leaves a
// .DAT (UnpackOptions): the new member's size and date, the packed record in the
// result's streams, and
// none of the texts (the bytes before them stay, never read again but through the
// member). Where that can't be done, or the rebuild fails after the texts went,
// RepackResult::workCopyGivenUp says so.
//
// The entry of the new archive's .INF carries the ledger of merged sources in its
// central directory (rebuild/merge_ledger.h): with `ledger`, those bytes; without,
// the bytes the old archive's .INF entry carried, as they were, so that a purge
// keeps it.
RepackResult repackPacket(const RepackRequest& request);

// The ledger bytes that the .INF entry of `archivePath` carries, trusted or not;
// empty when it has none. nullopt when the system failed to read the archive.
std::optional<std::vector<std::uint8_t>> ledgerFieldOf(const std::filesystem::path& archivePath);

// The hidden prefix of every temporary that repackPacket makes for `archivePath`,
// beside the archive it really writes.
std::filesystem::path repackTempPrefix(const std::filesystem::path& archivePath);

}  // namespace pakmeld::ops
