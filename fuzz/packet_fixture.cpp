/*
 * Turns pieces of a fuzz input into member files, reads directories back as name-to-content maps,
 * and checks that the index files of a written packet agree with each other. A target fills its
 * work areas with writePacket, takes a filesOf map before and after the operation to compare them,
 * and hands a finished packet to requireWrittenPacket, which reads it through filesOf too. Nothing
 * is kept between calls; all state is in the directories, which the callers set up first.
 */
#include "fuzz/packet_fixture.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <system_error>

#include "packet/codec.h"
#include "packet/records.h"

namespace pakmeld::fuzz {

std::size_t writePacket(const std::vector<std::string_view>& parts, std::size_t first, const fs::path& dir) {
    std::size_t i = first;
    for (const char* name : kPacketMembers) {
        if (i < parts.size()) {
            const std::string_view part = parts[i];
            writeBytes(dir / name, std::span(reinterpret_cast<const std::uint8_t*>(part.data()), part.size()));
        }
        // Counts on past the end of `parts`, so the result is `first` + 6 whatever was written.
        // With 8 parts, a call from 0 returns 6, and one from 6 writes two members and returns 12;
        // callers compare it with parts.size() before indexing.
        ++i;
    }
    return i;
}

std::map<std::string, std::string> filesOf(const fs::path& dir) {
    std::map<std::string, std::string> files;
    std::error_code ec;
    // A directory that can't be listed gives an empty map, not an error.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (it->symlink_status(ec).type() != fs::file_type::regular) {
            // No file name contains a slash, so this key can't clash with a file's. Links land
            // here too, unread.
            files[name + "/"] = "";
            continue;
        }
        std::ifstream in(it->path(), std::ios::binary);
        files[name] = std::string(std::istreambuf_iterator<char>(in), {});
    }
    return files;
}

ops::Session sessionIn(const fs::path& root) {
    ops::Session s;
    s.workPath.set((root / "packets").string(), ops::Session::kWorkPathWidth);
    s.destName.set("duskmoor.999", ops::Session::kDestNameWidth);
    s.workRoot = root / "app";
    return s;
}

namespace {

template <class R>
std::vector<R> recordsOf(const std::string& data) {
    std::vector<R> out;
    // A tail shorter than a record is dropped silently, so callers check for whole records first.
    for (std::size_t at = 0; at + R::kSize <= data.size(); at += R::kSize) {
        R r;
        std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(at), R::kSize, r.bytes().begin());
        out.push_back(r);
    }
    return out;
}

}  // namespace

void requireWrittenPacket(const fs::path& dir, bool textsBackToBack) {
    const auto files = filesOf(dir);
    auto member = [&](const char* name) -> const std::string& {
        const auto it = files.find(name);
        require(it != files.end(), "a rewritten member is missing");
        return it->second;
    };
    const std::string& mixData = member("duskmoor.mix");
    const std::string& ftiData = member("duskmoor.fti");
    const std::string& xtiData = member("duskmoor.xti");
    require(mixData.size() % packet::MixRecord::kSize == 0, ".MIX is not whole records");
    require(ftiData.size() % packet::FtiRecord::kSize == 0, ".FTI is not whole records");

    std::int64_t headers = 0;
    for (const auto& mix : recordsOf<packet::MixRecord>(mixData)) {
        // msghptr is a byte offset: areas of 2, 0 and 3 messages must hold 0, 2 * kSize and 2 *
        // kSize, an empty area sharing the offset of the next.
        require(static_cast<std::int64_t>(packet::bytesToUnsignedLong(mix.msghptr)) == headers * static_cast<std::int64_t>(packet::FtiRecord::kSize),
                "msghptr does not point at the area's first header");
        headers += packet::bytesToWord(mix.totmsgs);
    }
    const auto ftis = recordsOf<packet::FtiRecord>(ftiData);
    require(static_cast<std::int64_t>(ftis.size()) == headers, ".FTI does not hold what the .MIX counts");
    require(xtiData.size() == 2 * ftis.size(), ".XTI is not one entry per header");
    // A merge appends the source's .DAT to the destination's as it is, gaps included, so only a
    // purge is held to the rest.
    if (!textsBackToBack) return;
    std::int64_t text = 0;
    for (const auto& fti : ftis) {
        // Lengths of 10, 0 and 5 need msgptr 0, 10 and 10, and a .DAT of 15 bytes.
        require(static_cast<std::int64_t>(packet::bytesToUnsignedLong(fti.msgptr)) == text, "texts are not back to back");
        text += packet::bytesToUnsignedLong(fti.msglength);
    }
    require(static_cast<std::int64_t>(member("duskmoor.dat").size()) == text, "the .DAT does not hold the texts");
}

}  // namespace pakmeld::fuzz
