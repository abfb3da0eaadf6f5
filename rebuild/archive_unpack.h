// An archive open for unpacking its members into a directory: the caller judges
// each member by its record and says under which name it goes, or that it stays
// packed; the engine writes it by the fastest way it allows (member_unpack.h).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/rebuild_statistics.h"
#include "base/stream_key.h"
#include "base/worker_threads.h"
#include "rebuild/member_entry.h"
#include "rebuild/scan_record.h"

namespace pakmeld::rebuild {

struct MemberWritten {
    bool ok = false;
    bool readFailed = false;   // the system failed to read the archive
    bool writeFailed = false;  // or to write into the directory (a full disk)
};

class ArchiveUnpack {
public:
    struct Opened;

    // Opens `archive` to unpack into `dir`, listing `dir` once. Null when the archive
    // can't be opened; `systemError` then says whether the system failed to read it
    // (rather than the file being no archive).
    static std::unique_ptr<ArchiveUnpack> open(const std::filesystem::path& archive, const std::filesystem::path& dir,
                                               base::Yield yield, bool& systemError, MemberStreams known = {});
    ~ArchiveUnpack();
    ArchiveUnpack(const ArchiveUnpack&) = delete;
    ArchiveUnpack& operator=(const ArchiveUnpack&) = delete;

    // How many entries the archive's directory holds, and one of them.
    std::uint64_t memberCount() const;
    MemberEntry memberAt(std::uint64_t index) const;

    // The record of the member's stream when its extra field is one that `key`
    // vouches for, of a deflated member whose entry gives its CRC and sizes.
    std::optional<ScanRecord> trustedStream(std::uint64_t index, const base::StreamKey& key) const;

    // The member's bytes into a file of `dir` named `name`, replacing the files whose
    // names differ from it only by case (DirectoryUnpack::write, member_unpack.h).
    MemberWritten write(const MemberEntry& entry, const std::string& name, bool wantRecord,
                        const std::optional<base::StreamKey>& segmentsKey);
    // A file of the member's size and date that holds none of its bytes, with the
    // packed record `packed` (DirectoryUnpack::leavePacked).
    bool leavePacked(const MemberEntry& entry, const std::string& name, const ScanRecord& packed);
    // The record of the member's stream found by one pass that writes none of it.
    std::optional<ScanRecord> scannedRecord(const MemberEntry& entry) const;

    const base::RebuildStatistics& statistics() const;
    // What is on record of the files' streams now: `known`, with the facts of the
    // members written (scan records) and left packed.
    const MemberStreams& streams() const;

private:
    explicit ArchiveUnpack(std::unique_ptr<Opened> opened);
    std::unique_ptr<Opened> opened_;
};

}  // namespace pakmeld::rebuild
