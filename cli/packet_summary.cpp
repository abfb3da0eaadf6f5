/*
 * Reads the index files of a packet already unpacked into a directory, either to describe it
 * (summarizePacket) or to list the rules it breaks (checkPacket). Both find the members by base
 * name and extension, read their fixed-size records with readAll and turn text fields into strings
 * with displayText. The summary takes its areas from the .INF and then adds the counts from the
 * .MIX. The check goes from presence to sizes and order, and carries the message count summed over
 * the .MIX into its tests of the .FTI and .XTI.
 */
#include "cli/packet_summary.h"

#include <algorithm>
#include <string_view>

#include "ops/file_ops.h"
#include "ops/leading_number.h"
#include "packet/codec.h"
#include "packet/record_io.h"

namespace pakmeld::cli {

namespace fs = std::filesystem;
using packet::AreaRecord;
using packet::FtiRecord;
using packet::InfHeader;
using packet::MixRecord;
using packet::RawInputFile;

namespace {

// The member of `dir` with this name, found as the operations find it.
std::optional<fs::path> findMember(const fs::path& dir, const std::string& name) {
    const auto found = ops::findMember(dir, name);
    if (!found) return std::nullopt;
    return dir / *found;
}

// The whole records of `path` from byte `skip` on.
template <class Record>
std::vector<Record> readAll(const fs::path& path, std::uint64_t skip) {
    std::vector<Record> out;
    RawInputFile in;
    if (!in.open(path) || !in.seek(skip)) return out;
    // A short read ends the loop, so a cut record at the end of the file is dropped without a
    // word; checkPacket finds such a tail by the file's size instead.
    for (Record r; packet::readRecordBlock(in, r) == Record::kSize;) out.push_back(r);
    return out;
}

// A text field as shown to a person: up to its first NUL, trailing blanks dropped.
std::string displayText(const std::uint8_t* bytes, std::size_t width) {
    std::string s(reinterpret_cast<const char*>(bytes), width);
    // Without a NUL, find gives npos and the whole field is kept: a text may fill its width.
    s = s.substr(0, s.find('\0'));
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

std::string areaText(const packet::TextBytes<6>& a) { return displayText(a.data(), a.size()); }

// A missing member and one whose size can't be read both count as 0 bytes.
std::uint64_t sizeOf(const std::optional<fs::path>& p) { return p ? ops::fileSize(*p).value_or(0) : 0; }

}  // namespace

std::optional<PacketSummary> summarizePacket(const fs::path& dir, const std::string& base) {
    const auto inf = findMember(dir, base + ".inf");
    const auto mix = findMember(dir, base + ".mix");
    // All four must be there, though the summary reads nothing from the .FTI and the .DAT.
    if (!inf || !mix || !findMember(dir, base + ".fti") || !findMember(dir, base + ".dat")) return std::nullopt;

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
        // Matched by the number as displayed, so the padding after it makes no difference.
        auto it = std::find_if(s.areas.begin(), s.areas.end(), [&](const AreaSummary& a) { return a.number == number; });
        // An area that the .INF doesn't list is still shown, with an empty tag and title, so that
        // its messages are not missing beside the total.
        if (it == s.areas.end()) {
            s.areas.push_back({number, "", "", 0, 0});
            // push_back may have moved the elements, so the iterator is taken anew.
            it = s.areas.end() - 1;
        }
        it->messages += packet::bytesToWord(m.totmsgs);
        it->personal += packet::bytesToWord(m.numpers);
        s.total += packet::bytesToWord(m.totmsgs);
    }
    return s;
}

std::vector<std::string> checkPacket(const fs::path& dir, const std::string& base) {
    std::vector<std::string> problems;
    const auto inf = findMember(dir, base + ".inf");
    const auto mix = findMember(dir, base + ".mix");
    const auto fti = findMember(dir, base + ".fti");
    const auto dat = findMember(dir, base + ".dat");
    const auto xti = findMember(dir, base + ".xti");
    for (const auto& [member, ext] : {std::pair{inf, ".inf"}, {mix, ".mix"}, {fti, ".fti"}, {dat, ".dat"}}) {
        if (!member) problems.push_back("missing member: " + base + ext);
    }
    // The code below dereferences inf, mix and fti without a further test.
    if (!problems.empty()) return problems;

    const std::uint64_t infSize = sizeOf(inf);
    // The test for a short file must come first: the sizes are unsigned, and the subtraction would
    // wrap around. Three areas make 1230 + 240 = 1470 bytes; a file of 1500 leaves 30 over and is
    // reported.
    if (infSize < InfHeader::kSize || (infSize - InfHeader::kSize) % AreaRecord::kSize != 0) {
        problems.push_back(".INF is " + std::to_string(infSize) + " bytes, not 1230 + 80 x areas");
    }
    const std::uint64_t mixSize = sizeOf(mix);
    if (mixSize % MixRecord::kSize != 0) {
        problems.push_back(".MIX is " + std::to_string(mixSize) + " bytes, not a whole number of 14-byte records");
    }

    // Compares each number with the one before it: only a step down is reported, and equal
    // neighbours pass.
    auto checkAscending = [&](const std::vector<std::string>& numbers, const char* file) {
        for (std::size_t i = 1; i < numbers.size(); ++i) {
            if (ops::leadingNumber(numbers[i]) < ops::leadingNumber(numbers[i - 1])) {
                problems.push_back(std::string(file) + " areas not ascending: \"" + numbers[i - 1] + "\" then \"" +
                                   numbers[i] + "\"");
            }
        }
    };
    std::vector<std::string> infNumbers;
    for (const auto& a : readAll<AreaRecord>(*inf, InfHeader::kSize)) infNumbers.push_back(areaText(a.areanum));
    checkAscending(infNumbers, ".INF");

    const auto mixRecords = readAll<MixRecord>(*mix, 0);
    std::vector<std::string> mixNumbers;
    std::uint64_t counted = 0;
    for (const auto& m : mixRecords) {
        const std::string number = areaText(m.areanum);
        mixNumbers.push_back(number);
        const std::int64_t ptr = packet::bytesToLong(m.msghptr);
        // Each area, an empty one too, must point to where the headers of the areas before it end.
        // With 186-byte records, areas of 3 and 2 messages need msghptr 0 and 558.
        if (static_cast<std::uint64_t>(ptr) != counted * FtiRecord::kSize) {
            problems.push_back(".MIX area \"" + number + "\" msghptr " + std::to_string(ptr) + ", expected " +
                               std::to_string(counted * FtiRecord::kSize));
        }
        // Added only after the test, which needs the count of the areas before this one.
        counted += static_cast<std::uint64_t>(packet::bytesToWord(m.totmsgs));
    }
    checkAscending(mixNumbers, ".MIX");

    const std::uint64_t ftiSize = sizeOf(fti);
    if (ftiSize != counted * FtiRecord::kSize) {
        problems.push_back(".FTI is " + std::to_string(ftiSize) + " bytes, expected 186 x " + std::to_string(counted) +
                           " = " + std::to_string(counted * FtiRecord::kSize));
    }
    // The .XTI may be absent; when present it holds 2 bytes per message, so 10 for five messages.
    if (xti && sizeOf(xti) != counted * 2) {
        problems.push_back(".XTI is " + std::to_string(sizeOf(xti)) + " bytes, expected 2 x " + std::to_string(counted) +
                           " = " + std::to_string(counted * 2));
    }

    const std::uint64_t datSize = sizeOf(dat);
    std::uint64_t index = 0;
    for (const auto& f : readAll<FtiRecord>(*fti, 0)) {
        ++index;
        const std::uint64_t ptr = static_cast<std::uint64_t>(packet::bytesToLong(f.msgptr));
        const std::uint64_t len = static_cast<std::uint64_t>(packet::bytesToLong(f.msglength));
        // A text may end exactly where the .DAT does: with 150 bytes, 100+50 passes and 100+51 is
        // reported.
        if (ptr + len > datSize) {
            problems.push_back("message " + std::to_string(index) + " text at " + std::to_string(ptr) + "+" +
                               std::to_string(len) + " lies beyond the .DAT (" + std::to_string(datSize) + " bytes)");
        }
    }
    return problems;
}

}  // namespace pakmeld::cli
