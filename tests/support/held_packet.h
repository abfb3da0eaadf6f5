// The packet that a work copy holds, as tests compare it with an archive's: a .DAT
// left in its archive stands for the member that the work copy's record describes.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "ops/work_copy.h"
#include "rebuild/scan_record.h"
#include "tests/rebuild/deflate_fixtures.h"
#include "tests/support/op_bench.h"
#include "tests/support/packet_builder.h"

namespace pakmeld::testing {

// What work2's record keeps of the stream of its file `name`, of that kind.
inline std::optional<rebuild::ScanRecord> recordedStream(const std::filesystem::path& work2, std::string_view name,
                                                         rebuild::MemberStream::Kind kind) {
    const ops::WorkCopyRecord record = ops::readWorkCopy(work2);
    const rebuild::ScanRecord* found = rebuild::findStream(ops::streamsOf(record.streams), name, kind);
    return found != nullptr ? std::optional(*found) : std::nullopt;
}

// Every file of `work2` with its content, the .DAT's being the member of `archive`
// that the packed facts of work2's record describe (checked here) when it was left
// packed.
inline std::map<std::string, std::string> heldPacket(const std::filesystem::path& work2,
                                                     const std::filesystem::path& archive) {
    std::map<std::string, std::string> files = snapshot(work2);
    const std::string dat = "duskmoor.dat";
    const ops::WorkCopyRecord record = ops::readWorkCopy(work2);
    if (const rebuild::ScanRecord* packed =
            rebuild::findStream(ops::streamsOf(record.streams), dat, rebuild::MemberStream::Kind::Packed)) {
        const std::string member = readArchiveMember(archive, dat);
        EXPECT_EQ(packed->summary.uncompressedSize, member.size()) << "a packed record of another member";
        EXPECT_EQ(packed->summary.crc, crcOf(member)) << "a packed record of another member";
        files[dat] = member;
    }
    return files;
}

}  // namespace pakmeld::testing
