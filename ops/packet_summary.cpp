/*
 * Builds a packet's summary from two of its files: the .INF gives the names and the first list of
 * areas, the .MIX then adds the counts. The two are joined on the area number as displayText cuts
 * it, so padding makes no difference. A missing member yields nullopt, while one that is there but
 * can't be read just leaves its part empty.
 */
#include "ops/packet_summary.h"

#include <algorithm>
#include <string_view>

#include "base/file_ops.h"
#include "packet/codec.h"
#include "packet/record_io.h"

namespace pakmeld::ops {

namespace fs = std::filesystem;
using base::findMember;
using packet::AreaRecord;
using packet::FtiRecord;
using packet::InfHeader;
using packet::MixRecord;
using packet::RawInputFile;

namespace {

// The member of `dir` with this name, found as the operations find it.
std::optional<fs::path> memberPath(const fs::path& dir, const std::string& name) {
    const auto found = findMember(dir, name);
    if (!found) return std::nullopt;
    return dir / *found;
}

// The whole records of `path` from byte `skip` on.
template <class Record>
std::vector<Record> readAll(const fs::path& path, std::uint64_t skip) {
    std::vector<Record> out;
    RawInputFile in;
    if (!in.open(path) || !in.seek(skip)) return out;
    // A short read ends the loop, so a partial record at the end of the file is dropped.
    for (Record r; packet::readRecordBlock(in, r) == Record::kSize;) out.push_back(r);
    return out;
}

std::string areaText(const packet::TextBytes<6>& a) { return displayText(a.data(), a.size()); }

}  // namespace

std::string displayText(const std::uint8_t* bytes, std::size_t width) {
    std::string s(reinterpret_cast<const char*>(bytes), width);
    // A field filled to its width has no NUL: find then gives npos and substr keeps it whole. "AB
    // \0xy" becomes "AB".
    s = s.substr(0, s.find('\0'));
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

std::optional<PacketSummary> summarizePacket(const fs::path& dir, const std::string& base) {
    const auto inf = memberPath(dir, base + ".inf");
    const auto mix = memberPath(dir, base + ".mix");
    // The .FTI and .DAT need only be present; neither is opened here.
    if (!inf || !mix || !memberPath(dir, base + ".fti") || !memberPath(dir, base + ".dat")) return std::nullopt;

    PacketSummary s;
    s.bbs = base;
    RawInputFile in;
    InfHeader header;
    if (in.open(*inf)) (void)packet::readRecordBlock(in, header);  // a short .INF shows as empty names
    s.systemName = displayText(header.systemname.data(), header.systemname.size());
    s.sysop = displayText(header.sysop.data(), header.sysop.size());

    for (const auto& a : readAll<AreaRecord>(*inf, InfHeader::kSize)) {
        s.areas.push_back({areaText(a.areanum), displayText(a.echotag.data(), a.echotag.size()),
                           displayText(a.title.data(), a.title.size()), 0, 0});
    }
    for (const auto& m : readAll<MixRecord>(*mix, 0)) {
        const std::string number = areaText(m.areanum);
        auto it = std::find_if(s.areas.begin(), s.areas.end(), [&](const AreaSummary& a) { return a.number == number; });
        if (it == s.areas.end()) {
            s.areas.push_back({number, "", "", 0, 0});
            // push_back may move the vector's storage, so the iterator is taken afresh.
            it = s.areas.end() - 1;
        }
        // Added, not assigned: two records for one area with 3 and 4 messages show as 7.
        it->messages += packet::bytesToWord(m.totmsgs);
        it->personal += packet::bytesToWord(m.numpers);
        s.total += packet::bytesToWord(m.totmsgs);
    }
    return s;
}

}  // namespace pakmeld::ops
