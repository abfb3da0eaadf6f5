// Unpacking one member of an open archive into a file of ours, by the fastest way
// it allows: on every core where a stream written here names its segments, with a
// scan for the record that a rebuild appends by where one is wanted, else by the
// fastest inflater built in (libzip's own inflate for what lacks sizes and CRC).
// Which members, under which names, is the caller's.
#pragma once

#include <zip.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/rebuild_statistics.h"
#include "base/stream_key.h"
#include "base/worker_threads.h"
#include "rebuild/member_entry.h"
#include "rebuild/scan_record.h"

namespace pakmeld::rebuild {

// How many entries the archive's directory holds, and one of them.
std::uint64_t memberCount(zip_t* archive);
MemberEntry memberEntryAt(zip_t* archive, std::uint64_t index);

struct MemberUnpack {
    zip_t* archive = nullptr;
    std::filesystem::path archivePath = {};  // the file `archive` was opened from
    zip_uint64_t index = 0;
    int fd = -1;  // the file that takes the bytes, empty
    // Also find the record of where the member's stream may be appended to: taken
    // only for a deflated member of kLargeMemberFrom bytes or more.
    bool wantRecord = false;
    // A member whose extra field this key vouches for, and that names its segments,
    // is inflated on every core; should that fail, as any other.
    std::optional<base::StreamKey> segmentsKey = {};
    base::Yield yield = {};  // called every few MiB written; may be empty
};

enum class MemberUnpackFault {
    None,
    Damaged,      // its data is not what its entry declares (size, CRC, stream)
    ReadFailed,   // the system failed to read the archive
    WriteFailed,  // the file refused bytes
};

struct MemberUnpacked {
    MemberUnpackFault fault = MemberUnpackFault::None;
    std::optional<ScanRecord> record = {};  // with wantRecord, when one was found
    base::RebuildStatistics statistics = {};
};

// Writes the bytes of the member (a described one, stored or deflated, not
// encrypted) into `fd`, checked against its entry. On a fault the file may hold
// part of them.
MemberUnpacked unpackMember(const MemberUnpack& request);

// The record of a deflated member's stream (a checkable one), found by one pass
// of the fastest inflater that writes none of its bytes and checks them whole
// against the entry; nullopt when it is not whole or can't be read.
std::optional<ScanRecord> scannedRecordOf(const MemberUnpack& request);

// The record of the member's stream when its extra field is one that `key`
// vouches for, of a deflated member whose entry gives its CRC and sizes.
std::optional<ScanRecord> trustedStreamOf(zip_t* archive, std::uint64_t index, const base::StreamKey& key);

// Members of an open archive written into a directory, each under the name the
// caller gives it, replacing the files whose names differ from it only by case.
class DirectoryUnpack {
public:
    // Lists `dir` once: a listing per member would make a large archive take the
    // square of its member count.
    // `known`: what is on record of the streams of the files there (scan_record.h),
    // which the unpack brings up to date.
    DirectoryUnpack(zip_t* archive, std::filesystem::path archivePath, std::filesystem::path dir, base::Yield yield,
                    MemberStreams known = {});

    struct Written {
        bool ok = false;
        bool readFailed = false;   // the system failed to read the archive
        bool writeFailed = false;  // or to write into the directory (a full disk)
    };

    // The member's bytes (unpackMember) into a temporary renamed over `name`, which
    // replaces a link of that name itself, never what it points at; the file gets
    // the member's date, and its scan record in streams() where one was found. A
    // member that can't be written whole leaves no file behind.
    Written write(const MemberEntry& entry, const std::string& name, bool wantRecord,
                  const std::optional<base::StreamKey>& segmentsKey);

    // A file of the member's size and date that holds none of its bytes, with the
    // packed record `packed` in streams() that says so. It is on record only once
    // the caller writes its record, after the unpack, so no file of zeros ever
    // passes for the member's bytes. False when that could not be done; the
    // member is then to be written as any other.
    bool leavePacked(const MemberEntry& entry, const std::string& name, const ScanRecord& packed);

    // The record of the member's stream as scannedRecordOf finds it, yielding as it goes.
    std::optional<ScanRecord> scannedRecord(const MemberEntry& entry) const;

    const base::RebuildStatistics& statistics() const { return statistics_; }
    // What is on record of the files' streams now.
    const MemberStreams& streams() const { return streams_; }

private:
    bool removeOtherSpellings(const std::string& name);

    zip_t* archive_;
    std::filesystem::path archivePath_;
    std::filesystem::path dir_;
    base::Yield yield_;
    base::RebuildStatistics statistics_;
    MemberStreams streams_;
    // The directory's files by lower-case name, as they are spelt there.
    std::optional<std::map<std::string, std::vector<std::string>>> spellings_;
};

// Whether a libzip error came from the system reading the archive, not from its content.
bool isSystemReadError(int zipError);

}  // namespace pakmeld::rebuild
