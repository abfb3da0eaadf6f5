// The packet that a work copy holds, as tests compare it with an archive's: a .DAT
// left in its archive stands for the member that its record describes.
#pragma once

#include <filesystem>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "rebuild/scan_record.h"
#include "tests/rebuild/deflate_fixtures.h"
#include "tests/support/op_bench.h"
#include "tests/support/packet_builder.h"

namespace pakmeld::testing {

// Every file of `work2` with its content, the .DAT's being the member of `archive`
// that its packed record describes (checked here) when it was left packed; the
// scan records, which only spare a rebuild a scan, are left out.
inline std::map<std::string, std::string> heldPacket(const std::filesystem::path& work2,
                                                     const std::filesystem::path& archive) {
    std::map<std::string, std::string> files = snapshot(work2);
    std::erase_if(files, [](const auto& file) { return file.first.rfind(".pakmeld-scan-", 0) == 0; });
    const std::string dat = "duskmoor.dat";
    if (const auto packed = rebuild::readPackedRecord(work2, dat)) {
        const std::string member = readArchiveMember(archive, dat);
        EXPECT_EQ(packed->summary.uncompressedSize, member.size()) << "a packed record of another member";
        EXPECT_EQ(packed->summary.crc, crcOf(member)) << "a packed record of another member";
        files[dat] = member;
        files.erase(rebuild::packedRecordPath(work2, dat).filename().string());
    }
    return files;
}

}  // namespace pakmeld::testing
