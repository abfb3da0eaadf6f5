// Whether a file is a packet, and the glance at its index members for a tooltip,
// told from the archive's directory without unpacking it.
#include "ops/packet_probe.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ops/packet_glance.h"
#include "tests/support/op_bench.h"
#include "tests/support/packet_builder.h"
#include "tests/support/zip_writer.h"

namespace pakmeld::ops {
namespace {

namespace fs = std::filesystem;
using testing::area;
using testing::MessageDesc;
using testing::PacketDesc;
using testing::packetFiles;
using testing::packetOf;
using testing::TempDir;
using testing::writeArchive;
using testing::writeFile;
using testing::ZipEntry;

// Four and three default messages make the 7 messages in 2 areas that the glance cases expect.
PacketDesc twoAreas() {
    return packetOf({area("1", "GENERAL", std::vector<MessageDesc>(4)), area("2", "TECH", std::vector<MessageDesc>(3))});
}

// The packet's member files, those named in `left` left out.
std::map<std::string, std::string> membersWithout(const PacketDesc& packet, const std::vector<std::string>& left) {
    // Works on a copy of the map, keyed by member name in the packet's own spelling, here lower
    // case such as duskmoor.fti. Erasing a name that is not a key does nothing, so a misspelt name
    // would leave the packet whole and the case would test something else.
    std::map<std::string, std::string> files = packetFiles(packet);
    for (const std::string& name : left) files.erase(name);
    return files;
}

// The same members as entries of an archive, under `folder` and in upper case.
std::vector<ZipEntry> upperCaseEntriesIn(const std::string& folder, const PacketDesc& packet) {
    // A vector, so the caller decides the order of the entries and can append a second set to it.
    std::vector<ZipEntry> entries;
    for (const auto& [name, data] : packetFiles(packet)) {
        std::string upper = name;
        // Passing a negative char to toupper is undefined behaviour, hence the cast to unsigned
        // char first.
        for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        // The folder goes in front exactly as given, so it must bring its own separator: "mail\\"
        // gives mail\DUSKMOOR.INF, "again/" gives again/DUSKMOOR.INF, and "" leaves the member at
        // the top. Only the member's name is put in upper case.
        entries.push_back({.name = folder + upper, .data = data});
    }
    return entries;
}

TEST(PacketProbe, ToldFromTheArchivesDirectory) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;  // writes the file at the path given
        PacketProbe expected;
    };
    // The last four expectations separate three refusals: an archive with the wrong members, a
    // file that is no archive even though its text lists the right member names, and a path with
    // no regular file at it.
    const Case cases[] = {
        {.name = "a packet",
         .make = [](const fs::path& at) { testing::writePacketArchive(twoAreas(), at); },
         .expected = PacketProbe::Packet},
        {.name = "its members in a folder, in upper case",
         .make = [](const fs::path& at) { writeFile(at, testing::zipBytes(upperCaseEntriesIn("mail\\", twoAreas()))); },
         .expected = PacketProbe::Packet},
        {.name = "without its .FTI",
         .make = [](const fs::path& at) { writeArchive(at, membersWithout(twoAreas(), {"duskmoor.fti"})); },
         .expected = PacketProbe::NotAPacket},
        {.name = "the members of another packet",
         .make =
             [](const fs::path& at) {
                 PacketDesc other = twoAreas();
                 // The packet is complete, but its members are named after hilltop while the file
                 // is still duskmoor.mo1, so only the mismatch of base names can refuse it.
                 other.base = "hilltop";
                 testing::writePacketArchive(other, at);
             },
         .expected = PacketProbe::NotAPacket},
        {.name = "no ZIP archive",
         .make = [](const fs::path& at) { writeFile(at, "DUSKMOOR.INF DUSKMOOR.MIX DUSKMOOR.FTI DUSKMOOR.DAT"); },
         .expected = PacketProbe::NotAnArchive},
        {.name = "a folder", .make = [](const fs::path& at) { fs::create_directory(at); }, .expected = PacketProbe::NotAFile},
        {.name = "nothing", .make = [](const fs::path&) {}, .expected = PacketProbe::NotAFile},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs its own directory: the path is the same for all of them, and the case
        // that writes nothing relies on finding nothing there.
        TempDir dir;
        c.make(dir / "duskmoor.mo1");
        EXPECT_EQ(probePacket(dir / "duskmoor.mo1"), c.expected);
    }
}

TEST(PacketGlance, ReadsTheHeaderAndTheIndexOfAreas) {
    PacketDesc oneEmptyArea = twoAreas();
    // An area given no message list: the expected totals stay at 7 messages and 2 areas, not 3.
    oneEmptyArea.areas.push_back(area("5", "FILES"));
    // Differs from twoAreas() in system name, message count and area count, so each field of the
    // glance shows which of the two packets it was read from. The base name is left alone, so the
    // members of both have the same names.
    PacketDesc later = packetOf({area("9", "LATER", std::vector<MessageDesc>(2))});
    later.header.systemname = testing::textField<later.header.systemname.size()>("Hilltop");
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
        // nullopt stands for a file that gives no glance.
        std::optional<PacketGlance> expected;
    };
    const Case cases[] = {
        {.name = "a packet",
         .make = [](const fs::path& at) { testing::writePacketArchive(twoAreas(), at); },
         .expected = PacketGlance{.systemName = "Duskmoor BBS", .messages = 7, .areas = 2}},
        {.name = "an area without messages is not counted",
         .make = [&](const fs::path& at) { testing::writePacketArchive(oneEmptyArea, at); },
         .expected = PacketGlance{.systemName = "Duskmoor BBS", .messages = 7, .areas = 2}},
        {.name = "of two members of one name, the later",
         .make =
             [&](const fs::path& at) {
                 std::vector<ZipEntry> entries = upperCaseEntriesIn("", twoAreas());
                 const std::vector<ZipEntry> again = upperCaseEntriesIn("again/", later);
                 // The second set must come after the first: the case expects Hilltop, 2 messages
                 // and 1 area, all from the later members. A mix of the two sets would show as a
                 // wrong field.
                 entries.insert(entries.end(), again.begin(), again.end());
                 writeFile(at, testing::zipBytes(entries));
             },
         .expected = PacketGlance{.systemName = "Hilltop", .messages = 2, .areas = 1}},
        {.name = "without its .MIX",
         .make = [](const fs::path& at) { writeArchive(at, membersWithout(twoAreas(), {"duskmoor.mix"})); },
         .expected = std::nullopt},
        {.name = "no ZIP archive",
         .make = [](const fs::path& at) { writeFile(at, "not an archive"); },
         .expected = std::nullopt},
        {.name = "a folder", .make = [](const fs::path& at) { fs::create_directory(at); }, .expected = std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        c.make(dir / "duskmoor.mo1");
        const std::optional<PacketGlance> glance = glancePacket(dir / "duskmoor.mo1");
        // Both must agree before either is dereferenced below. A mismatch ends the whole test, so
        // the cases after it do not run.
        ASSERT_EQ(glance.has_value(), c.expected.has_value());
        // Here the expected value is empty too, so there are no fields to compare.
        if (!glance) continue;
        EXPECT_EQ(glance->systemName, c.expected->systemName);
        EXPECT_EQ(glance->messages, c.expected->messages);
        EXPECT_EQ(glance->areas, c.expected->areas);
    }
}

}  // namespace
}  // namespace pakmeld::ops
