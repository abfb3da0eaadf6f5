// The scan record: what a rebuild needs to append to a deflated member without
// inflating it again, kept in a hidden file beside the file unpacked from it; and
// the packed record of a file whose beginning was left in the archive.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "rebuild/deflate_append.h"

namespace pakmeld::rebuild {

struct ScanRecord {
    DeflateSummary summary;  // the member's sizes and CRC, as its directory entry gives them
    std::uint64_t lastBlockBit = 0;
    std::uint64_t endBit = 0;
    std::uint64_t lastBlockOffset = 0;
    std::uint32_t compressedCrc = 0;

    // Whether this is the record of a member whose directory entry says so. Only
    // then may it be used, and its stream must still pass an OldStreamCheck.
    bool describes(std::uint32_t crc, std::uint64_t size, std::uint64_t compressedSize) const {
        return summary.crc == crc && summary.uncompressedSize == size && summary.compressedSize == compressedSize;
    }
};

// The record of a whole stream that `scan` went through.
ScanRecord scanRecordOf(const DeflateScan& scan);
// The record of a stream written here (deflate_append.h), from what its writer knows.
ScanRecord writtenStreamRecord(const DeflateSummary& summary, std::uint32_t compressedCrc);
// The scan that a record stands for, without the window (which the rebuild takes
// from the unpacked file).
DeflateScan scanFromRecord(const ScanRecord& record);

// The record's file in `dir` for the file `name` there: hidden, so never packed, and
// removed with everything else when a new destination is unpacked.
std::filesystem::path scanRecordPath(const std::filesystem::path& dir, std::string_view name);

// nullopt when there is none, or it can't be read, or it is not whole and sound.
std::optional<ScanRecord> readScanRecord(const std::filesystem::path& dir, std::string_view name);

// False when it could not be written; a record lost only costs the next rebuild a scan.
[[nodiscard]] bool writeScanRecord(const std::filesystem::path& dir, std::string_view name, const ScanRecord& record);

// The packed record of the file `name` of `dir`: its first summary.uncompressedSize
// bytes are the bytes of the archive's member that the record describes, a stream
// written here, which the file need not hold (an unpack left them in the archive,
// and they read as zeros; or a rebuild cut them off after its old ones). Such a file is never
// compressed from its bytes: a rebuild continues that member, or unpacks the
// beginning first (fillPackedBeginning, incremental_repack.h). Hidden, as a scan record.
std::filesystem::path packedRecordPath(const std::filesystem::path& dir, std::string_view name);
std::optional<ScanRecord> readPackedRecord(const std::filesystem::path& dir, std::string_view name);
[[nodiscard]] bool writePackedRecord(const std::filesystem::path& dir, std::string_view name, const ScanRecord& record);
// Whether there is one at all, sound or not: a file with a record that can't be read
// is as unsafe to compress from its bytes as one with a sound record.
bool hasPackedRecord(const std::filesystem::path& dir, std::string_view name);

}  // namespace pakmeld::rebuild
