#include "ops/packet_glance.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/ascii_case.h"
#include "ops/packet_probe.h"
#include "ops/packet_summary.h"
#include "ops/session.h"
#include "packet/codec.h"
#include "packet/records.h"
#include "rebuild/rebuild.h"

namespace pakmeld::ops {
namespace {

// A .MIX of this many areas is far beyond any BBS; a larger one is not read for a tooltip.
constexpr zip_uint64_t kMixLimit = 65536 * packet::MixRecord::kSize;

std::optional<std::vector<std::uint8_t>> readMember(zip_t* archive, zip_uint64_t index, zip_uint64_t most) {
    std::vector<std::uint8_t> bytes(most);
    zip_file_t* file = zip_fopen_index(archive, index, 0);
    if (file == nullptr) return std::nullopt;
    zip_uint64_t got = 0;
    while (got < most) {
        const zip_int64_t n = zip_fread(file, bytes.data() + got, most - got);
        if (n <= 0) break;
        got += static_cast<zip_uint64_t>(n);
    }
    // Closing a member opened for reading only reports a CRC mismatch, which a
    // tooltip need not know about: the bytes read are what it shows.
    (void)zip_fclose(file);
    bytes.resize(got);
    return bytes;
}

}  // namespace

std::optional<PacketGlance> glancePacket(const std::filesystem::path& file) {
    // A FIFO or a device would keep the caller waiting.
    if (lookAtPath(file).kind != PathKind::RegularFile) return std::nullopt;
    const rebuild::ZipHandle archive = rebuild::openArchiveForReading(file, nullptr);
    if (!archive) return std::nullopt;
    const std::string base = base::lowerAscii(baseNameOfArchive(file));
    std::optional<zip_uint64_t> inf;
    std::optional<zip_uint64_t> mix;
    const zip_int64_t entries = zip_get_num_entries(archive.get(), 0);
    for (zip_int64_t i = 0; i < entries; ++i) {
        const char* name = zip_get_name(archive.get(), static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
        if (name == nullptr) continue;
        const std::string bare = base::lowerAscii(rebuild::bareMemberName(name));
        // The later of two members of one name, as an unpack leaves them.
        if (bare == base + ".inf") inf = static_cast<zip_uint64_t>(i);
        if (bare == base + ".mix") mix = static_cast<zip_uint64_t>(i);
    }
    if (!inf || !mix) return std::nullopt;

    PacketGlance glance;
    const auto header = readMember(archive.get(), *inf, packet::InfHeader::kSize);
    if (!header) return std::nullopt;
    packet::InfHeader h;
    std::memcpy(h.bytes().data(), header->data(), std::min(header->size(), packet::InfHeader::kSize));
    glance.systemName = displayText(h.systemname.data(), h.systemname.size());

    const auto index = readMember(archive.get(), *mix, kMixLimit);
    if (!index) return std::nullopt;
    for (std::size_t at = 0; at + packet::MixRecord::kSize <= index->size(); at += packet::MixRecord::kSize) {
        packet::MixRecord m;
        std::memcpy(m.bytes().data(), index->data() + at, packet::MixRecord::kSize);
        const std::int64_t total = packet::bytesToWord(m.totmsgs);
        glance.messages += total;
        if (total > 0) ++glance.areas;
    }
    return glance;
}

}  // namespace pakmeld::ops
