// Working out, file by file, what a rebuilt archive takes over from the archive it
// replaces: members copied as they are, members appended to, the rest compressed.
#pragma once

#include <zip.h>

#include <ctime>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/rebuild_statistics.h"
#include "base/worker_threads.h"
#include "rebuild/deflate_beside.h"
#include "rebuild/deflate_stream.h"
#include "rebuild/scan_record.h"
#include "rebuild/stream_field.h"
#include "rebuild/stream_splice.h"

namespace pakmeld::rebuild {

// Only a file of kLargeMemberFrom bytes or more takes the deflate data made as it
// was written: a smaller one libzip compresses itself.

// How one file goes into the new archive.
struct PlannedMember {
    enum class Kind {
        CopyOld,        // the old member holds exactly the file: its compressed bytes are copied
        Precompressed,  // the whole file deflated here, in `deflated`
        // The old member holds the file's beginning: its compressed bytes are copied
        // as the archive is written, spliced with the continuation in `deflated`
        // (zipSourceSpliced), so the new stream is written once and never staged.
        Spliced,
        Compress,  // left to libzip
    };
    std::string name;  // of the file, and of the member
    std::time_t mtime = 0;
    Kind kind = Kind::Compress;
    zip_uint64_t oldIndex = 0;       // CopyOld, Spliced
    std::filesystem::path deflated;  // Precompressed, Spliced
    DeflateSummary summary;          // Precompressed, Spliced: of the member's whole stream
    SplicedOld splice;               // Spliced
    SpliceMismatch mismatch;         // Spliced: set once the old member was found other than planned
    // Precompressed, Spliced: the new member's scan record, to keep with the
    // others once the archive is in place (large members only).
    std::optional<ScanRecord> record;
    // The member's private extra field (stream_field.h), central directory only: of
    // the stream written here, or the old member's own when it is copied. Empty: none.
    std::vector<std::uint8_t> streamField;
};

// Files made while planning; removed when the plan goes, so keep it until zip_close returned.
class PlanTemporaries {
public:
    PlanTemporaries() = default;
    ~PlanTemporaries() { removeAll(); }
    PlanTemporaries(const PlanTemporaries&) = delete;
    PlanTemporaries& operator=(const PlanTemporaries&) = delete;
    PlanTemporaries(PlanTemporaries&& other) noexcept : paths_(std::move(other.paths_)) { other.paths_.clear(); }
    PlanTemporaries& operator=(PlanTemporaries&&) = delete;

    void add(std::filesystem::path path) { paths_.push_back(std::move(path)); }
    bool holds(const std::filesystem::path& path) const;
    void removeAll();

private:
    std::vector<std::filesystem::path> paths_;
};

struct RepackPlan {
    std::vector<PlannedMember> members;  // in the order of the names given
    std::string failure;                 // empty when every member is planned
    PlanTemporaries temporaries;

    // Files whose beginning was left packed (scan_record.h) and that the old archive
    // can't continue as planned: the plan failed, and they must be unpacked whole
    // (fillPackedBeginning) before another is made.
    std::vector<std::string> unpackFirst;

    // The scans and continuations this plan took.
    base::RebuildStatistics statistics;

    // Whether writing the archive found an old member other than this plan took it
    // to be: then the archive was not written, and a plan without the old archive
    // (or after a scan) is the way on.
    bool oldMemberMismatched() const;
};

// Prepares the members of an archive rebuilt from the files `names` of `dir`: reads
// each file once, chooses how it goes in, and does the compressing that libzip is
// not left to do. `old`,
// opened from `oldPath`, is the archive being replaced, or null; it must stay open
// until the new archive is closed, as CopyOld members are read from it then. An old
// member is used only when it is deflated, not encrypted, and holds exactly the
// file's bytes or their beginning (size and CRC, then a full check of its data,
// or of its last block when a scan record in `streams` describes it, and of its
// compressed bytes as they are copied); in every other case the file is compressed
// whole. Temporaries are made in
// `tempDir` under `tempPrefix` plus a random suffix. The work runs on helper
// threads while this thread calls `yield` (may be empty) every few tens of
// milliseconds; the files' sizes must not change meanwhile. A file whose beginning
// was left packed is only ever continued from the old member its packed record
// describes; when that can't be done the plan fails with the file in unpackFirst.
// With `key`, each stream written here gets its extra field made with it. A file
// of `deflated` that no old member holds, whole or as its beginning, takes the
// deflate data made as it was written, when the file still holds exactly the bytes
// that were deflated (its size and CRC); otherwise it is compressed as any other. The data must stay
// until zip_close returned.
RepackPlan prepareMembers(zip_t* old, const std::filesystem::path& oldPath, const std::filesystem::path& dir,
                          const std::vector<std::string>& names, const std::filesystem::path& tempDir,
                          const std::string& tempPrefix, const base::Yield& yield,
                          const StreamKey* key = nullptr, std::span<const DeflatedCopy> deflated = {},
                          const MemberStreams& streams = {});

// Unpacks into the file `name` of `dir` the beginning that its packed facts in
// `streams` say was left in `archive`: the bytes of the member of that name, as far
// as the record reaches, checked against the record's CRC. Then the facts go. False
// when the archive does not hold those bytes or they can't be written; the file is
// then still packed, and must not be compressed from its bytes.
[[nodiscard]] bool fillPackedBeginning(zip_t* archive, const std::filesystem::path& dir, const std::string& name,
                                       MemberStreams& streams);

// Once the archive planned by `plan` has replaced the old one: keeps in `streams`
// the scan records of the members written here, so that the next rebuild appends
// to them without a scan.
void keepScanRecords(const RepackPlan& plan, MemberStreams& streams);

}  // namespace pakmeld::rebuild
