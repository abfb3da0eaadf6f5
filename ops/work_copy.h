// The work copy's record as an operation sees it: which archive work2 is the
// packet of, whether a change of it broke off, and what is known of its files'
// streams in that archive (left packed, or where each can be continued). One
// file in work2, read once
// when an operation starts and written once after the new archive is in place,
// so that no step in between asks the files again and finds them otherwise.
#pragma once

#include <filesystem>
#include <optional>

#include <memory>
#include <vector>

#include "ops/archive_identity.h"

namespace pakmeld::rebuild {
struct MemberStream;  // rebuild/scan_record.h
}

namespace pakmeld::ops {

// What work2's record knows of its files' streams in the archive it is the packet
// of (rebuild/scan_record.h), as the engine is handed it and gives it back. Shared
// and never changed once made, so that the hosts, which see none of the engine's
// headers, pass it on as it is. Null: none.
using WorkStreams = std::shared_ptr<const std::vector<rebuild::MemberStream>>;
WorkStreams shareStreams(std::vector<rebuild::MemberStream> streams);
// Empty when `streams` is null.
const std::vector<rebuild::MemberStream>& streamsOf(const WorkStreams& streams);

// Hidden, so it never goes into an archive; validation empties work2 of it with
// the rest, and a packet can't bring one in.
inline constexpr const char* kWorkCopyRecord = ".pakmeld-work-copy";

struct WorkCopyRecord {
    std::optional<ArchiveIdentity> origin;  // none: work2 is the packet of no archive on record
    // A change broke off. A record that is missing, not whole or not ours reads
    // as unfinished too: its write may have failed after work2 was changed.
    bool unfinished = true;
    // The files' streams in the origin's members (rebuild/scan_record.h): handed
    // to the engine with a request, and taken back from its result. Trusted only
    // with the origin: a record that is not trustedFor the archive has none that
    // count, and a file it says is packed is chosen again.
    WorkStreams streams = {};

    // True when the record names `archive` (by its path) and the file there is
    // still the one recorded: same file, size, date and central directory.
    bool belongsTo(const std::filesystem::path& archive) const;
    // Whether merge and purge may take work2 as `archive`'s packet.
    bool trustedFor(const std::filesystem::path& archive) const { return !unfinished && belongsTo(archive); }
};

WorkCopyRecord readWorkCopy(const std::filesystem::path& work2);

// Replaces the record, durably and whole (ops/record_file.h). False when it
// could not: the old record is left, or none, which reads as unfinished.
[[nodiscard]] bool writeWorkCopy(const std::filesystem::path& work2, const WorkCopyRecord& record);

// Marks work2 unfinished before it is first changed, its origin kept, flushed to
// disk. True when it is marked, also when it was already (or has no record).
[[nodiscard]] bool markWorkCopyUnfinished(const std::filesystem::path& work2);

}  // namespace pakmeld::ops
