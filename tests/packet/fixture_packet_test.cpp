// One round trip through the fixture builder, read back with the packet library.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "packet/codec.h"
#include "packet/record_io.h"
#include "tests/support/packet_builder.h"

namespace pakmeld::testing {
namespace {

// Three areas of different shape: two messages with one personal, no messages with inMix off, and
// one message under a number that fills its six bytes with spaces. The expected offsets in both
// tests follow from the text lengths here, so a changed text moves them.
PacketDesc twoAreaPacket() {
    PacketDesc p;
    p.areas = {
        {.number = "1", .echotag = "GENERAL", .title = "General chat",
         .messages = {{.text = "first", .from = "Gina"}, {.text = "second!", .subject = "Re: x", .xti = "\x03\x04"}},
         .personal = 1},
        {.number = "2", .echotag = "TECH", .title = "Tech", .messages = {}, .inMix = false},
        {.number = "5     ", .echotag = "FILES", .title = "Files",
         .messages = {{.date = "19 Dec 26  06:40:00", .text = "third"}}},
    };
    p.readerFiles = {"BULLETIN"};
    p.extraFiles = {{"BULLETIN", "news"}};
    p.newFiles = std::vector<std::string>{"FILE1.ZIP  a file", "FILE2.ZIP"};
    return p;
}

// Checks the files on disk against literal values first, then reads the records back through the
// packet library, so a builder and reader that share a mistake would still be caught by the
// literals.
TEST(PacketBuilder, WritesConsistentMemberFiles) {
    TempDir dir;
    const PacketDesc p = twoAreaPacket();
    writePacketFiles(p, dir.path());

    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir.path())) names.push_back(entry.path().filename().string());
    // Directory order is unspecified, so the names are sorted before the comparison. Capitals sort
    // before small letters, which puts BULLETIN first.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"BULLETIN", "duskmoor.dat", "duskmoor.fti", "duskmoor.inf",
                                               "duskmoor.mix", "duskmoor.xti", "newfiles.bw"}));

    EXPECT_EQ(readFile(dir / "duskmoor.dat"), "firstsecond!third");
    // Two bytes per message in message order. The first and third messages set no xti and get 1,
    // 2; the second brings its own 3, 4.
    EXPECT_EQ(readFile(dir / "duskmoor.xti"), std::string("\x01\x02\x03\x04\x01\x02"));
    EXPECT_EQ(readFile(dir / "newfiles.bw"), "FILE1.ZIP  a file\r\nFILE2.ZIP\r\n");

    const packet::InfHeader h = readInfHeader(dir / "duskmoor.inf");
    EXPECT_EQ(fieldText(h.readerfiles[0]), "BULLETIN");
    EXPECT_EQ(fieldText(h.systemname), "Duskmoor BBS");
    const auto areas = readAreas(dir / "duskmoor.inf");
    ASSERT_EQ(areas.size(), 3u);
    // The explicit length keeps the five zero bytes, since a plain literal would stop after "1".
    EXPECT_EQ(bytesOf(areas[0].areanum), std::string("1\0\0\0\0\0", 6));
    EXPECT_EQ(bytesOf(areas[2].areanum), "5     ");
    EXPECT_EQ(fieldText(areas[1].echotag), "TECH");

    // The .MIX read with the library's own reader: areas with mail only, offsets consistent.
    packet::RawInputFile in;
    ASSERT_TRUE(in.open(dir / "duskmoor.mix"));
    // Two records of 14 bytes: the area with inMix off has none.
    EXPECT_EQ(in.size(), 28u);
    packet::MixRecord m;
    ASSERT_EQ(packet::readRecordBlock(in, m), 14u);
    EXPECT_EQ(packet::bytesToWord(m.totmsgs), 2);
    EXPECT_EQ(packet::bytesToWord(m.numpers), 1);
    EXPECT_EQ(packet::bytesToLong(m.msghptr), 0);
    ASSERT_EQ(packet::readRecordBlock(in, m), 14u);
    EXPECT_EQ(bytesOf(m.areanum), "5     ");
    EXPECT_EQ(packet::bytesToWord(m.totmsgs), 1);
    // The offset counts bytes in the .fti file. Two 186-byte records of the first area come before
    // this one, so it starts at 372.
    EXPECT_EQ(packet::bytesToLong(m.msghptr), 2 * 186);

    const auto fti = readFti(dir / "duskmoor.fti");
    ASSERT_EQ(fti.size(), 3u);
    // Offset and length of each text in the .dat file. Each starts where the one before ends: 0 +
    // 5 = 5, then 5 + 7 = 12.
    const std::vector<std::pair<int, int>> textAt = {{0, 5}, {5, 7}, {12, 5}};
    for (std::size_t i = 0; i < fti.size(); ++i) {
        EXPECT_EQ(packet::bytesToLong(fti[i].msgptr), textAt[i].first);
        EXPECT_EQ(packet::bytesToLong(fti[i].msglength), textAt[i].second);
        // Numbers run on across areas, so the message of the third area is 3 and not 1.
        EXPECT_EQ(packet::bytesToWord(fti[i].msgnum), static_cast<int>(i + 1));
    }
    EXPECT_EQ(fieldText(fti[0].from), "Gina");
    EXPECT_EQ(fieldText(fti[1].subject), "Re: x");
    EXPECT_EQ(fieldText(fti[2].date), "19 Dec 26  06:40:00");
}

TEST(PacketBuilder, ZipsTheSameFilesUnderBareNames) {
    TempDir dir;
    PacketDesc p = twoAreaPacket();
    p.upperCaseNames = true;
    p.withXti = false;
    writePacketArchive(p, dir / "DUSKMOOR.MO1");

    const auto files = packetFiles(p);
    std::vector<std::string> members = listArchive(dir / "DUSKMOOR.MO1");
    std::sort(members.begin(), members.end());
    std::vector<std::string> expected;
    for (const auto& [name, content] : files) expected.push_back(name);
    // The expected names are taken in the order packetFiles gives them, without a sort, so that
    // order must be ascending for this to hold.
    EXPECT_EQ(members, expected);
    EXPECT_EQ(members, (std::vector<std::string>{"BULLETIN", "DUSKMOOR.DAT", "DUSKMOOR.FTI", "DUSKMOOR.INF",
                                                 "DUSKMOOR.MIX", "NEWFILES.BW"}));
    for (const auto& [name, content] : files) EXPECT_EQ(readArchiveMember(dir / "DUSKMOOR.MO1", name), content) << name;
}

}  // namespace
}  // namespace pakmeld::testing
