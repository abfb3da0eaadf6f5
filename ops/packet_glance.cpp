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
constexpr std::uint64_t kMixLimit = 65536 * packet::MixRecord::kSize;

}  // namespace

std::optional<PacketGlance> glancePacket(const std::filesystem::path& file) {
    // A FIFO or a device would keep the caller waiting.
    if (lookAtPath(file).kind != PathKind::RegularFile) return std::nullopt;
    const rebuild::MemberList list = rebuild::readMemberList(file);
    if (list.status() != rebuild::MemberList::Status::Listed) return std::nullopt;
    const std::string base = base::lowerAscii(baseNameOfArchive(file));
    std::optional<std::uint64_t> inf;
    std::optional<std::uint64_t> mix;
    for (const rebuild::MemberEntry& member : list.members()) {
        if (!member.rawName) continue;
        const std::string bare = base::lowerAscii(rebuild::bareMemberName(*member.rawName));
        // The later of two members of one name, as an unpack leaves them.
        if (bare == base + ".inf") inf = member.index;
        if (bare == base + ".mix") mix = member.index;
    }
    if (!inf || !mix) return std::nullopt;

    PacketGlance glance;
    const auto header = list.firstBytes(*inf, packet::InfHeader::kSize);
    if (!header) return std::nullopt;
    packet::InfHeader h;
    std::memcpy(h.bytes().data(), header->data(), std::min(header->size(), packet::InfHeader::kSize));
    glance.systemName = displayText(h.systemname.data(), h.systemname.size());

    const auto index = list.firstBytes(*mix, kMixLimit);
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
