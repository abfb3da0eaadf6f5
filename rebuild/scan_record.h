// The scan record: what a rebuild needs to append to a deflated member without
// inflating it again; and the record of a file whose beginning was left in the
// archive. The caller's record keeps them: the engine is handed them and gives
// them back, and writes none itself.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// The record as the seven numbers of a line of text, and back; nullopt for text
// that is not such a line, or a record at odds with itself.
std::string scanRecordFields(const ScanRecord& record);
std::optional<ScanRecord> parseScanRecordFields(std::string_view text);

// What the work copy knows of one file's stream in the archive it is the packet
// of. Scanned: where the member's stream ends, so that a rebuild appends to it
// without inflating it again; a record that no longer describes the member only
// costs that scan. Packed: the file's first facts.summary.uncompressedSize bytes
// are those of the member the record describes, a stream written here, which the
// file need not hold (an unpack left them in the archive, and they read as zeros;
// or a rebuild cut them off after its old ones). Such a file is never compressed
// from its bytes: a rebuild continues that member, or unpacks the beginning first
// (fillPackedBeginning, incremental_repack.h). A file has at most one of each.
struct MemberStream {
    enum class Kind { Scanned, Packed };
    std::string name;
    Kind kind = Kind::Scanned;
    ScanRecord facts;
};
using MemberStreams = std::vector<MemberStream>;

// The facts of that kind for the file `name` (its case aside), or null.
const ScanRecord* findStream(const MemberStreams& streams, std::string_view name, MemberStream::Kind kind);
// Replaces the facts of that kind for the file `name`, or adds them.
void keepStream(MemberStreams& streams, std::string_view name, MemberStream::Kind kind, const ScanRecord& facts);
void dropStream(MemberStreams& streams, std::string_view name, MemberStream::Kind kind);

}  // namespace pakmeld::rebuild
