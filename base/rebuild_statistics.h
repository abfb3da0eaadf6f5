// What an archive's unpack or rebuild did, counted in its result rather than in the
// process, so that a test or a benchmark sees the way one call took.
#pragma once

#include <cstdint>

namespace pakmeld::base {

struct RebuildStatistics {
    std::uint64_t deflateScans = 0;           // old members scanned block by block
    std::uint64_t continuationsTaken = 0;     // appended bytes whose deflate data, made before, went in
    std::uint64_t bytesCopiedDirectly = 0;    // of old members, straight from the old archive's file
    std::uint64_t segmentedInflates = 0;      // members inflated in segments on every core
    std::uint64_t segmentBytesCopied = 0;     // bytes whose old compressed segments a deflate copied
    std::uint64_t membersLeftPacked = 0;      // .DAT members left in the archive by an unpack
    std::uint64_t archiveOpens = 0;           // opens of an archive for reading, each a read of its directory

    RebuildStatistics& operator+=(const RebuildStatistics& other) {
        deflateScans += other.deflateScans;
        continuationsTaken += other.continuationsTaken;
        bytesCopiedDirectly += other.bytesCopiedDirectly;
        segmentedInflates += other.segmentedInflates;
        segmentBytesCopied += other.segmentBytesCopied;
        membersLeftPacked += other.membersLeftPacked;
        archiveOpens += other.archiveOpens;
        return *this;
    }
    bool operator==(const RebuildStatistics&) const = default;
};

}  // namespace pakmeld::base
