/*
 * Runs the merge of two unpacked packets on real files and checks the resulting bytes, pointers,
 * counts and gauge steps. Packet descriptions are written out, the destination to work2 and the
 * source to work1, and mergePacketFiles leaves its result in work2, where the helpers read it back
 * as short strings. In an area that both sides have, the source's record and messages come first,
 * while the .DAT keeps the destination's text first. Many expected values depend on these two
 * orders, so a change to either shows up in several tests.
 */
#include "ops/record_merge.h"

#include <gtest/gtest.h>

#include <climits>

#include "ops/messages.h"
#include "ops/op_error.h"
#include "ops/work_areas.h"
#include "packet/codec.h"
#include "tests/support/op_bench.h"

namespace pakmeld::ops {
namespace {

using namespace pakmeld::testing;
using packet::bytesToLong;
using packet::bytesToWord;
using base::IoOp;

// The expected separator byte for byte: the marker line follows three line ends, and of the four
// after it the first ends the marker and the rest are blank lines.
const std::string kBlock = "\r\n\r\n\r\n================= PAKMELD: END OF FILES IN CURRENT PACKET ======================\r\n\r\n\r\n\r\n";

// A gauge history on top of the scripted host.
class GaugeHost : public FakeHost {
public:
    using FakeHost::FakeHost;
    std::vector<std::pair<int, int>> gauge;
    // Notes the call and then passes it on, so whatever FakeHost does with the gauge still
    // happens.
    void setGauge(int value, int maximum) override {
        gauge.emplace_back(value, maximum);
        FakeHost::setGauge(value, maximum);
    }
};

// One merge's setting: a work root of its own, work1 and work2 written from descriptions.
struct MergeBench {
    // Returns the merge's own count of messages. The result replaces the destination in work2, so
    // the readers below are meaningful only after this call.
    std::int64_t merge(const PacketDesc& dst, const PacketDesc& src) {
        writePacketFiles(dst, work2());
        writePacketFiles(src, bench.session.work1());
        fs::create_directory(bench.session.work3());
        TransferBuffer buf;
        return mergePacketFiles(bench.session, host, "duskmoor", buf);
    }
    fs::path work2() const { return bench.session.work2(); }
    fs::path out(const std::string& name) const { return work2() / name; }

    // Subjects in the order of the merged .FTI, which shows how the headers were interleaved.
    std::vector<std::string> subjects() const {
        std::vector<std::string> s;
        for (const auto& r : readFti(out("duskmoor.fti"))) s.push_back(fieldText(r.subject));
        return s;
    }
    // "number echotag" for each area record of the merged .INF.
    std::vector<std::string> areas() const {
        std::vector<std::string> s;
        for (const auto& a : readAreas(out("duskmoor.inf"))) s.push_back(fieldText(a.areanum) + " " + fieldText(a.echotag));
        return s;
    }
    // "number totmsgs/numpers@msghptr" for each record of the merged .MIX.
    std::vector<std::string> mix() const {
        // The pointer is the byte offset of the area's first header in the .FTI, so a wrong count
        // in one area also shifts the areas after it.
        std::vector<std::string> s;
        for (const auto& m : readMix(out("duskmoor.mix"))) {
            s.push_back(fieldText(m.areanum) + " " + std::to_string(bytesToWord(m.totmsgs)) + "/" +
                        std::to_string(bytesToWord(m.numpers)) + "@" + std::to_string(bytesToLong(m.msghptr)));
        }
        return s;
    }

    // Must stay declared before host, which is built from this bench's session; members are
    // initialised in the order of their declaration.
    OpBench bench;
    GaugeHost host{bench.session};
};

TEST(RecordMergeTest, InterleavesAreasAndPutsASharedAreasSourceMessagesFirst) {
    MergeBench m;
    PacketDesc dst = packetOf({area("1", "D1", messages("d1-", 1)), area("2", "D2", messages("d2-", 4), 1),
                             area("5", "D5", messages("d5-", 1))});
    PacketDesc src = packetOf({area("2", "S2", messages("s2-", 3), 2), area("3", "S3", messages("s3-", 2))});
    src.header.systemname = textField<65>("Source BBS");
    // A counting pattern and a system name give the source's header content of its own, so the
    // comparison of header bytes below does not rest on blank fields.
    for (std::size_t i = 0; i < src.header.reserved.size(); ++i) src.header.reserved[i] = static_cast<packet::Byte>(i + 1);

    // One message in area 1, three and four in the shared area 2, two in area 3 and one in area 5.
    EXPECT_EQ(m.merge(dst, src), 11);

    EXPECT_EQ(m.areas(), (std::vector<std::string>{"1 D1", "2 S2", "3 S3", "5 D5"}));
    // Headers are 186 bytes long. Area 2 starts after one header, at 186, and holds 3 + 4 messages
    // and 2 + 1 personal ones; area 3 starts after eight, at 1488, and area 5 after ten, at 1860.
    EXPECT_EQ(m.mix(), (std::vector<std::string>{"1 1/0@0", "2 7/3@186", "3 2/0@1488", "5 1/0@1860"}));
    EXPECT_EQ(m.subjects(), (std::vector<std::string>{"d1-1", "s2-1", "s2-2", "s2-3", "d2-1", "d2-2", "d2-3", "d2-4",
                                                      "s3-1", "s3-2", "d5-1"}));
    const std::string inf = readFile(m.out("duskmoor.inf"));
    const std::string header = bytesOf(src.header.bytes());
    // The merged header is the source's up to byte 1002, and the 228 bytes after that are zero.
    EXPECT_EQ(inf.substr(0, 1002), header.substr(0, 1002));
    EXPECT_EQ(inf.substr(1002, 228), std::string(228, '\0'));
    // Five area records went in and four come out, because area 2 is written once.
    EXPECT_EQ(inf.size(), packet::InfHeader::kSize + 4 * packet::AreaRecord::kSize);
    // A completed merge removes both the source's folder and the scratch folder.
    EXPECT_FALSE(fs::exists(m.bench.session.work1()));
    EXPECT_FALSE(fs::exists(m.bench.session.work3()));
}

// The source's texts are appended to the destination's .DAT, so each source pointer grows by the
// old length of that file and the destination's pointers stay as they were.
TEST(RecordMergeTest, RebasesSourceTextsAfterTheDestinationsDat) {
    MergeBench m;
    PacketDesc dst = packetOf({area("1", "D1", {message("d", std::string(10000, 'd'))})});
    PacketDesc src = packetOf({area("2", "S2", {message("a", std::string(120, 'a')), message("b", std::string(80, 'b')),
                                              message("c", std::string(300, 'c'))})});
    m.merge(dst, src);

    std::vector<std::int32_t> pointers;
    for (const auto& r : readFti(m.out("duskmoor.fti"))) pointers.push_back(bytesToLong(r.msgptr));
    // The source's own offsets 0, 120 and 200 become 10000, 10120 and 10200.
    EXPECT_EQ(pointers, (std::vector<std::int32_t>{0, 10000, 10120, 10200}));
    EXPECT_EQ(readFile(m.out("duskmoor.dat")),
              std::string(10000, 'd') + std::string(120, 'a') + std::string(80, 'b') + std::string(300, 'c'));
}

// Each header has a two-byte .XTI entry at the same position. Three headers always give six bytes
// here, even when neither side has the file.
TEST(RecordMergeTest, XtiEntriesFollowTheirHeadersAndMissingOnesAreZero) {
    struct Case {
        const char* name;
        bool dstXti;
        bool srcXti;
        const char* srcXtiFile;  // replaces the source's .XTI when set
        std::string expected;
    };
    // A short source file is filled up with zeros, down to half an entry: "S1S" keeps its last
    // byte and gains one zero. Expected strings with zeros in them carry an explicit length, since
    // a plain literal would end at the first one.
    const Case cases[] = {
        {.name = "both", .dstXti = true, .srcXti = true, .srcXtiFile = nullptr, .expected = "D1S1S2"},
        {.name = "neither", .dstXti = false, .srcXti = false, .srcXtiFile = nullptr, .expected = std::string(6, '\0')},
        {.name = "source short", .dstXti = true, .srcXti = true, .srcXtiFile = "S1", .expected = std::string("D1S1\0\0", 6)},
        {.name = "source odd", .dstXti = true, .srcXti = true, .srcXtiFile = "S1S", .expected = std::string("D1S1S\0", 6)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MergeBench m;
        PacketDesc dst = packetOf({area("1", "D1", {message("d1", "t", "D1")})});
        PacketDesc src = packetOf({area("2", "S2", {message("s1", "t", "S1"), message("s2", "t", "S2")})});
        dst.withXti = c.dstXti;
        src.withXti = c.srcXti;
        if (c.srcXtiFile) src.extraFiles["duskmoor.xti"] = c.srcXtiFile;
        m.merge(dst, src);
        EXPECT_EQ(readFile(m.out("duskmoor.xti")), c.expected);
    }
}

// The destination's headers go over in blocks: their entries as one by one, across
// a block's end too.
TEST(RecordMergeTest, DestinationXtiEntriesGoOverInBlocksAsOneByOne) {
    // Seventeen different pairs, "aA", "bB" and so on, 34 bytes in all, so that a shifted or
    // repeated entry is noticed.
    std::string full;
    for (int i = 0; i < 17; ++i) full += std::string{static_cast<char>('a' + i), static_cast<char>('A' + i)};
    // Thirty bytes are fifteen entries. The lengths end the file inside the fifteenth entry, just
    // after it, inside the sixteenth and inside the last, besides an empty and a full file.
    for (const std::size_t length : {std::size_t{0}, std::size_t{29}, std::size_t{30}, std::size_t{31}, std::size_t{33},
                                     full.size()}) {
        SCOPED_TRACE(length);
        MergeBench m;
        PacketDesc dst = packetOf({area("1", "D1", messages("d", 17))});
        PacketDesc src = packetOf({area("2", "S2", {message("s1", "t", "S1")})});
        dst.extraFiles["duskmoor.xti"] = full.substr(0, length);
        m.merge(dst, src);
        std::string expected = full.substr(0, length);
        // What the file lacks of its 34 bytes is expected as zeros, so that the source's entry
        // still lands at its own header's place.
        expected.resize(full.size(), '\0');
        EXPECT_EQ(readFile(m.out("duskmoor.xti")), expected + "S1");
        const auto headers = readFti(m.out("duskmoor.fti"));
        ASSERT_EQ(headers.size(), 18u);
        // Index 15 is the first header after a run of fifteen, where a block carried over wrongly
        // would show.
        EXPECT_EQ(fieldText(headers.at(15).subject), "d16");
        EXPECT_EQ(fieldText(headers.at(16).subject), "d17");
    }
}

// A large destination area goes over in blocks of many headers: its headers, its
// .XTI entries and the gauge's steps come out as one by one, across blocks' ends too.
TEST(RecordMergeTest, ALargeDestinationAreaGoesOverAsOneByOne) {
    struct Case {
        const char* name;
        int headers;
    };
    // The last case is two blocks of 300 and thirteen headers more.
    const Case cases[] = {
        {.name = "one short of a block", .headers = 299},
        {.name = "a block", .headers = 300},
        {.name = "one past a block", .headers = 301},
        {.name = "two blocks and some", .headers = 613},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MergeBench m;
        std::vector<MessageDesc> kept;
        std::string xti;
        for (int i = 1; i <= c.headers; ++i) {
            // The pair of letters repeats only after 676 headers, so all entries of the largest
            // case, 613, are different.
            const std::string entry{static_cast<char>('a' + i % 26), static_cast<char>('A' + i / 26 % 26)};
            kept.push_back(message("d" + std::to_string(i), "t", entry));
            xti += entry;
        }
        PacketDesc dst = packetOf({area("1", "D1", kept)});
        // The same area on both sides, so the single source message and its entry come before
        // everything the destination has.
        PacketDesc src = packetOf({area("1", "D1", {message("s1", "t", "S1")})});
        m.merge(dst, src);
        std::vector<std::string> expected{"s1"};
        for (int i = 1; i <= c.headers; ++i) expected.push_back("d" + std::to_string(i));
        EXPECT_EQ(m.subjects(), expected);
        EXPECT_EQ(readFile(m.out("duskmoor.xti")), "S1" + xti);
        // A step by three for each fifteenth header of the run, then the gauge is filled.
        const int maximum = static_cast<int>((std::int64_t{c.headers + 1} * 2 + 5) / 10);
        // The maximum is a fifth of all messages, rounded: 613 + 1 messages give (1228 + 5) / 10 =
        // 123. The run of 613 makes 40 steps, up to 120, and the last call fills the gauge to 123.
        // The source's run of one message makes no step.
        std::vector<std::pair<int, int>> gauge{{0, maximum}};
        for (int step = 1; step <= c.headers / 15; ++step) gauge.emplace_back(std::min(3 * step, maximum), maximum);
        gauge.emplace_back(maximum, maximum);
        EXPECT_EQ(m.host.gauge, gauge);
    }
}

TEST(RecordMergeTest, NewFilesListsJoinWithTheSeparatorBlock) {
    struct Case {
        const char* name;
        std::optional<std::string> src;  // raw newfiles.bw of each side; nullopt: none
        std::optional<std::string> dst;
        std::optional<std::string> expected;
    };
    // The separator is written as soon as one side has a list, even if the other has none. In the
    // last case a CR ends a line and takes a following LF with it, a lone LF stays inside its
    // line, and an unfinished last line gets its CRLF.
    const Case cases[] = {
        {.name = "both", .src = "s1\r\ns2\r\n", .dst = "d1\r\n", .expected = "s1\r\ns2\r\n" + kBlock + "d1\r\n"},
        {.name = "source missing", .src = std::nullopt, .dst = "d1\r\n", .expected = kBlock + "d1\r\n"},
        {.name = "destination missing", .src = "s1\r\n", .dst = std::nullopt, .expected = "s1\r\n" + kBlock},
        {.name = "both missing", .src = std::nullopt, .dst = std::nullopt, .expected = std::nullopt},
        {.name = "line ends", .src = "a\rb\r\nc\nd\r\r\ne", .dst = "", .expected = "a\r\nb\r\nc\nd\r\n\r\ne\r\n" + kBlock},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MergeBench m;
        PacketDesc dst = packetOf({area("1", "D1", messages("d", 1))});
        PacketDesc src = packetOf({area("1", "S1", messages("s", 1))});
        if (c.src) src.extraFiles["newfiles.bw"] = *c.src;
        // The capital letters matter: the merge must find this list and leave only the lower-case
        // name, or the folder would hold two lists.
        if (c.dst) dst.extraFiles["NEWFILES.BW"] = *c.dst;  // found without regard to case, and replaced
        m.merge(dst, src);
        const auto files = snapshot(m.work2());
        EXPECT_FALSE(files.contains("NEWFILES.BW"));
        if (c.expected) {
            ASSERT_TRUE(files.contains("newfiles.bw"));
            EXPECT_EQ(files.at("newfiles.bw"), *c.expected);
        } else {
            EXPECT_FALSE(files.contains("newfiles.bw"));
        }
    }
}

// Numbers decide the order of areas, but only equal texts make two areas one. Areas with the same
// number and different texts, such as "1" and "01", must each be written and passed, or the walk
// over both lists would never move on.
TEST(RecordMergeTest, AreasAreOneWhenTheirTextsAreEqualAndTheMergeAlwaysEnds) {
    struct Case {
        const char* name;
        std::vector<std::string> dst, src;  // area numbers, one message each
        std::vector<std::string> expected;  // "number echotag" of the merged .INF
    };
    const std::string padded = "7     ";
    // Where neither number is lower, the destination's area comes first: "1" before "01" in one
    // case and "01" before "1" in the next.
    const Case cases[] = {
        {.name = "10 and 100", .dst = {"10"}, .src = {"100"}, .expected = {"10 D10", "100 S100"}},
        {.name = "101 and 102", .dst = {"102"}, .src = {"101"}, .expected = {"101 S101", "102 D102"}},
        {.name = "equal texts", .dst = {"7"}, .src = {"7"}, .expected = {"7 S7"}},
        {.name = "padded differently", .dst = {padded}, .src = {"7"}, .expected = {padded + " D" + padded, "7 S7"}},
        {.name = "1 and 01", .dst = {"1", "2"}, .src = {"01", "2"}, .expected = {"1 D1", "01 S01", "2 S2"}},
        {.name = "01 and 1", .dst = {"01"}, .src = {"1"}, .expected = {"01 D01", "1 S1"}},
        {.name = "no leading number", .dst = {"ab"}, .src = {"cd"}, .expected = {"ab Dab", "cd Scd"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MergeBench m;
        PacketDesc dst, src;
        // The D or S in the tag tells which side's record was kept; a shared area shows the S.
        for (const auto& n : c.dst) dst.areas.push_back(area(n, "D" + n, messages("d" + n, 1)));
        for (const auto& n : c.src) src.areas.push_back(area(n, "S" + n, messages("s" + n, 1)));
        const auto total = m.merge(dst, src);
        EXPECT_EQ(m.areas(), c.expected);
        // The .MIX counts, the returned total and the number of headers have to agree, so no
        // message is lost or claimed twice.
        std::int64_t claimed = 0;
        for (const auto& r : readMix(m.out("duskmoor.mix"))) claimed += bytesToWord(r.totmsgs);
        EXPECT_EQ(claimed, total);
        EXPECT_EQ(readFti(m.out("duskmoor.fti")).size(), static_cast<std::size_t>(total));
    }
}

TEST(RecordMergeTest, GaugeStepsByThreeEveryFifteenthMessageOfARun) {
    MergeBench m;
    PacketDesc dst = packetOf({area("1", "D1", messages("d", 16))});
    PacketDesc src = packetOf({area("1", "S1", messages("s", 30)), area("2", "S2", messages("t", 14))});
    m.merge(dst, src);  // 60 messages: the gauge's maximum is 12
    // Area 1 starts with the source's 30 messages, which step to 3 and 6; the destination's 16
    // step to 9. The 14 of area 2 are too few for a step, as the count starts anew with each run,
    // and the final call fills the gauge to 12.
    EXPECT_EQ(m.host.gauge, (std::vector<std::pair<int, int>>{{0, 12}, {3, 12}, {6, 12}, {9, 12}, {12, 12}}));
    // One yield for each gauge call after the opening zero.
    EXPECT_EQ(m.host.yields, 4);
    EXPECT_EQ(m.host.status, "Merging in progress, please wait...");
}

TEST(RecordMergeTest, DatIsAppendedInPiecesOfAtMostOneBuffer) {
    // The writes of a merge whose source has `size` bytes of text.
    const auto writesOfMerge = [](std::size_t size) {
        MergeBench m;
        const std::string text(size, 'x');
        PacketDesc dst = packetOf({area("1", "D1", {message("d", "dest")})});
        PacketDesc src = packetOf({area("1", "S1", {message("s", text)})});
        int writes = 0;
        {
            // The counter covers the writing of the packets as well as the merge, which is why the
            // cases compare against a run with no text. The inner block ends the counting before
            // the result is read.
            ScopedFault counter(IoOp::Write, INT_MAX);  // counts, never fails
            m.merge(dst, src);
            writes = counter.seen();
        }
        EXPECT_EQ(readFile(m.out("duskmoor.dat")), "dest" + text);
        return writes;
    };
    // An empty text appends nothing: its writes are those of everything else.
    const int writesWithoutText = writesOfMerge(0);
    struct Case {
        const char* name;
        std::size_t size;
        int pieces;
    };
    // The buffer holds 65400 bytes. One byte more takes a second write, and 130801 is twice 65400
    // plus one, so three.
    const Case cases[] = {{"one buffer", 65400, 1}, {"one byte more", 65401, 2}, {"two buffers and a byte", 130801, 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(writesOfMerge(c.size) - writesWithoutText, c.pieces);
    }
}

// Files named in the source's reader list are copied into the result, except where the name, in
// any case, belongs to a file the merge itself builds.
TEST(RecordMergeTest, ReaderFilesArriveButNeverReplaceAMember) {
    MergeBench m;
    PacketDesc dst = packetOf({area("1", "D1", {message("d", "DEST")})});
    dst.newFiles = std::vector<std::string>{"old list"};
    dst.extraFiles["README.TXT"] = "old readme";
    PacketDesc src = packetOf({area("1", "S1", {message("s", "SRC")})});
    // Three of these names are packet members in other spellings, and the last is listed without
    // existing, which must not stop the merge.
    src.readerFiles = {"readme.txt", "DUSKMOOR.DAT", "NEWFILES.BW", "Duskmoor.Inf", "missing.txt"};
    src.extraFiles["readme.txt"] = "new readme";
    src.extraFiles["NEWFILES.BW"] = "source list\r\n";

    m.merge(dst, src);

    const auto files = snapshot(m.work2());
    EXPECT_EQ(files.at("readme.txt"), "new readme");
    // The destination's copy goes although its name differs in case, so no two spellings of one
    // name remain.
    EXPECT_FALSE(files.contains("README.TXT"));
    // A plain copy of the source's file would leave "SRC" alone.
    EXPECT_EQ(files.at("duskmoor.dat"), "DESTSRC");
    EXPECT_EQ(files.at("newfiles.bw"), "source list\r\n" + kBlock + "old list\r\n");
    EXPECT_EQ(m.areas(), (std::vector<std::string>{"1 S1"}));
    EXPECT_FALSE(files.contains("missing.txt"));
}

// Counts in the .MIX are 16-bit words, so a joined area can hold at most 65535. The check has to
// come before the first change, or the destination would be left half merged.
TEST(RecordMergeTest, TotalsBeyondAWordStopBeforeWork2Changes) {
    // Counts that do not match the .FTI never get here: the rule book refuses them
    // before the call (tests/ops/packet_rules_test.cpp).
    MergeBench m;
    // The personal counts overflow here, 40000 + 30000 = 70000, while the message totals are only
    // 2 + 2.
    PacketDesc dst = packetOf({area("1", "D1", messages("d", 2), 40000)});
    PacketDesc src = packetOf({area("1", "S1", messages("s", 2), 30000)});
    // Written once ahead of time for the snapshot; merge() writes the same description again
    // before it calls the code under test.
    writePacketFiles(dst, m.work2());
    const auto before = snapshot(m.work2());
    try {
        m.merge(dst, src);
        ADD_FAILURE() << "no stop";
    } catch (const OpError& e) {
        EXPECT_EQ(e.message().en, msg::totalTooLarge("1").en);
    }
    // Names and contents are both compared, so a new file left behind would fail as well.
    EXPECT_EQ(snapshot(m.work2()), before);
}

}  // namespace
}  // namespace pakmeld::ops
