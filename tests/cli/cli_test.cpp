// End-to-end runs of the command-line tool, in-process, on fixture packets.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <sstream>
#include <thread>
#include <utility>

#include "base/io_fault.h"
#include "cli/run.h"
#include "ops/archive.h"
#include "ops/clock.h"
#include "ops/destination_lock.h"
#include "ops/merge_driver.h"
#include "ops/merge_ledger.h"
#include "ops/messages.h"
#include "ops/stream_key.h"
#include "ops/validate.h"
#include "packet/codec.h"
#include "rebuild/deflate_append.h"
#include "rebuild/zip_handles.h"
#include "tests/support/lock_holder.h"
#include "tests/support/op_bench.h"
#include "tests/cli/cli_runner.h"
#include "tests/support/packet_builder.h"
#include "tests/support/tree_snapshot.h"
#include "tests/support/zip_writer.h"

namespace pakmeld::testing {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono;

using Result = CliResult;

const ops::FixedClock& kToday = kCliToday;

// Three messages in two areas, whose texts make the .DAT "new oneold onetech". Only "old one" is
// old enough for a purge of 30 days. Many expected counts below start from these 3 messages.
PacketDesc destinationDesc() {
    PacketDesc p;
    p.areas = {{"1", "GENERAL", "General chat", {datedMessage("19 Dec 26  10:00:00", "new one"), datedMessage("01 Oct 26  10:00:00", "old one")}},
               {"2", "TECH", "Technics", {datedMessage("18 Dec 26  10:00:00", "tech")}}};
    return p;
}

// One recent message in one area. Area "2" already exists in destinationDesc, so such a source
// adds to it; area "3" does not, so such a source brings a new one.
PacketDesc sourceDesc(std::string area, std::string text) {
    PacketDesc p;
    p.areas = {{area, "AREA" + area, "Area " + area, {datedMessage("20 Dec 26  09:00:00", std::move(text))}}};
    return p;
}

// Each test gets its own fixture object, and with it a fresh directory and fresh archives, so
// tests may delete or spoil them freely. `dir` has to be declared before the paths, which are
// built from it.
class CliTest : public ::testing::Test {
protected:
    TempDir dir;
    // All three packets share the base name "duskmoor" and differ in the extension. A source with
    // another base name is refused, as DeleteSourcesRemovesOnlyMergedOnes shows.
    fs::path dest = dir / "duskmoor.999";
    fs::path src1 = dir / "duskmoor.mo1";
    fs::path src2 = dir / "duskmoor.tu1";

    void SetUp() override {
        writePacketArchive(destinationDesc(), dest);
        writePacketArchive(sourceDesc("2", "source one"), src1);
        writePacketArchive(sourceDesc("3", "source two"), src2);
    }

    // Lists the area numbers in the order of the .MIX records. readMix wants a file, so the member
    // is first copied out to a directory that goes away on return. The member name is fixed, so
    // this works for packets named duskmoor only.
    std::vector<std::string> mixAreas(const fs::path& archive) {
        TempDir t;
        writeFile(t / "x.mix", readArchiveMember(archive, "duskmoor.mix"));
        std::vector<std::string> areas;
        for (const auto& m : readMix(t / "x.mix")) areas.push_back(fieldText(m.areanum));
        return areas;
    }
};

TEST_F(CliTest, MergeFoldsSourcesInOrderAndKeepsThem) {
    const Result r = runCli({"merge", dest.string(), src1.string(), src2.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("now holds 5 messages"));
    EXPECT_EQ(mixAreas(dest), (std::vector<std::string>{"1", "2", "3"}));
    // The merge appends the source texts to the old .DAT in the order of the arguments, not by
    // area: "source one" belongs to area 2 like "tech", and "source two" to the new area 3.
    const std::string dat = readArchiveMember(dest, "duskmoor.dat");
    EXPECT_EQ(dat, "new oneold onetechsource onesource two");
    EXPECT_TRUE(fs::exists(src1));
    EXPECT_TRUE(fs::exists(src2));
    EXPECT_EQ(runCli({"check", dest.string()}).status, 0);
}

TEST_F(CliTest, DeleteSourcesRemovesOnlyMergedOnes) {
    const fs::path other = dir / "hilltop.tu0";
    PacketDesc hill = sourceDesc("3", "hill");
    hill.base = "hilltop";
    writePacketArchive(hill, other);
    const Result r = runCli({"merge", "--delete-sources", dest.string(), src1.string(), other.string()});
    ASSERT_EQ(r.status, 3) << r.err;  // merged, with a source skipped
    EXPECT_THAT(r.err, HasSubstr("Source file is invalid"));
    EXPECT_FALSE(fs::exists(src1));
    EXPECT_TRUE(fs::exists(other));
    EXPECT_TRUE(fs::exists(src2));
}

TEST_F(CliTest, RefusedPacketsNameTheRuleAndWhereCheckAgrees) {
    // Counts that cover fewer headers than the .FTI holds: the merge once took the
    // messages they claimed and deleted the source.
    auto hostile = packetFiles(sourceDesc("2", "source one"));
    // The source holds one message. Doubling both members keeps the .XTI in step with the .FTI, so
    // what is left to find is the count: the .MIX still says 1 message where there are now 2
    // headers.
    hostile.at("duskmoor.fti") += hostile.at("duskmoor.fti");
    hostile.at("duskmoor.xti") += hostile.at("duskmoor.xti");
    const fs::path bad = dir / "duskmoor.we1";
    writeArchive(bad, hostile);
    const std::string badBytes = readFile(bad), destBytes = readFile(dest);

    // The refused packet is the only source, so nothing is merged and the status is 1. The source
    // must survive --delete-sources, and the destination must keep its bytes exactly.
    const Result merge = runCli({"merge", "--delete-sources", dest.string(), bad.string()});
    EXPECT_EQ(merge.status, 1);
    EXPECT_THAT(merge.err, HasSubstr("Source file is invalid\n  duskmoor.mix: mix-count-too-small: the counts add up to 1 messages, duskmoor.fti holds 2"));
    EXPECT_EQ(readFile(bad), badBytes);
    EXPECT_EQ(readFile(dest), destBytes);

    const Result check = runCli({"check", bad.string()});
    EXPECT_EQ(check.status, 1);
    EXPECT_THAT(check.out, HasSubstr("duskmoor.mix: mix-count-too-small:"));

    // A member that can't be unpacked whole: the merge names it as check does.
    {
        // Its .FTI's CRC does not fit its bytes.
        std::vector<ZipEntry> entries;
        for (const auto& [name, data] : packetFiles(sourceDesc("2", "source one"))) {
            // Every member is written as it is, and only the .FTI then gets a checksum that does
            // not fit. The data itself stays a valid packet, so the refusal can only come from
            // unpacking.
            entries.push_back({.name = name, .data = data});
            if (name == "duskmoor.fti") entries.back().crc = 0x12345678;
        }
        const fs::path damaged = dir / "duskmoor.th1";
        writeFile(damaged, zipBytes(entries));
        const Result damagedMerge = runCli({"merge", "--delete-sources", dest.string(), damaged.string()});
        EXPECT_EQ(damagedMerge.status, 1);
        EXPECT_THAT(damagedMerge.err, HasSubstr("Source file is invalid"));
        EXPECT_THAT(damagedMerge.err, HasSubstr("duskmoor.fti: member-not-carried:"));
        EXPECT_THAT(runCli({"check", damaged.string()}).out, HasSubstr("duskmoor.fti: member-not-carried:"));
        EXPECT_TRUE(fs::exists(damaged));
        EXPECT_EQ(readFile(dest), destBytes);
    }

    // The dry run has to refuse the packet with the same message as the real purge, or it would
    // promise a result that the purge can't deliver.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"purge", "--days", "30", bad.string()},
          std::vector<std::string>{"purge", "--days", "30", "--dry-run", bad.string()}}) {
        // The number of arguments tells the two runs apart in a failure message: 4 without
        // --dry-run, 5 with it.
        SCOPED_TRACE(args.size());
        const Result purge = runCli(args);
        EXPECT_EQ(purge.status, 1);
        EXPECT_THAT(purge.err, HasSubstr("Specified File is invalid\n  duskmoor.mix: mix-count-too-small:"));
        EXPECT_EQ(readFile(bad), badBytes);
    }
}

// A destination of 30,000 members once took minutes and gigabytes: the rebuild kept
// an open copy of the old archive (its whole directory) for each member at once.
TEST_F(CliTest, ThirtyThousandMembersAreMergedPurgedAndCheckedWithAFewOpensOfTheArchive) {
    constexpr int kNotes = 30000;
    auto files = packetFiles(destinationDesc());
    for (int i = 0; i < kNotes; ++i) files["note" + std::to_string(i) + ".txt"] = "note " + std::to_string(i);
    writeArchive(dest, files);

    auto opensOf = [](const std::vector<std::string>& args) {
        const Result r = runCli(args);
        EXPECT_EQ(r.status, 0) << r.err;
        return std::pair{r, r.statistics.archiveOpens};
    };
    // Validation, the .XTI, the source, the old archive and one handle per rebuild thread.
    constexpr std::uint64_t kBound = 8;
    const auto [merge, mergeOpens] = opensOf({"merge", dest.string(), src1.string()});
    EXPECT_THAT(merge.out, HasSubstr("now holds 4 messages"));
    EXPECT_LE(mergeOpens, kBound);
    const auto [purge, purgeOpens] = opensOf({"purge", "--days", "30", dest.string()});
    EXPECT_THAT(purge.out, HasSubstr("contains 3 messages . 1 were deleted"));
    EXPECT_LE(purgeOpens, kBound);
    const auto [check, checkOpens] = opensOf({"check", dest.string()});
    EXPECT_EQ(check.out, "ok\n");
    EXPECT_LE(checkOpens, kBound);

    const auto members = archiveMembers(dest);
    ASSERT_TRUE(members);
    EXPECT_EQ(members->size(), files.size());
    for (int i : {0, 1, kNotes / 2, kNotes - 1}) {
        EXPECT_EQ(members->at("note" + std::to_string(i) + ".txt"), "note " + std::to_string(i));
    }
    // The purge rewrote the texts in .FTI order, where a shared area lists the source first.
    EXPECT_EQ(members->at("duskmoor.dat"), "new onesource onetech");
}

TEST_F(CliTest, SourceThatIsDestIsSkippedWithItsWarningInItalian) {
    // The destination is also named as the first source. It is skipped with a warning, and src1 is
    // still merged: 3 + 1 = 4 messages and status 0.
    const Result r = runCli({"merge", "--lang", "it", dest.string(), dest.string(), src1.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.err, HasSubstr("Attenzione: il pacchetto sorgente e di destinazione coincidono."));
    EXPECT_THAT(r.out, HasSubstr("contiene ora 4 messaggi"));
}

TEST_F(CliTest, NothingMergedIsAFailure) {
    // The only source is the destination itself, so it is skipped and no source is left. Unlike
    // the test above, where another source was merged, this ends with status 1.
    const Result r = runCli({"merge", dest.string(), dest.string()});
    EXPECT_EQ(r.status, 1);
}

TEST_F(CliTest, FailedRebuildLeavesDestAndSourcesIntact) {
    const std::string before = readFile(dest), s1 = readFile(src1);
    Result r;
    {
        // The fault lasts for this block only, so that the checks below can read the files
        // normally. That is why `r` is declared outside it.
        ScopedFault fault(base::IoOp::Archive);
        r = runCli({"merge", "--delete-sources", dest.string(), src1.string()});
    }
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(r.err.empty());
    EXPECT_EQ(readFile(dest), before);
    EXPECT_EQ(readFile(src1), s1);
}

// Packets with texts of a few MB: the destination's .DAT takes the incremental way
// (inflated on unpack with its scan record, then appended to); merged twice, it
// holds every text in order and the archive stays sound.
TEST(CliMerge, LargeTextsMergeAfterMerge) {
    // Builds one area of messages of 500 lines each. The standard fixes the sequence of
    // std::mt19937, so a seed gives the same texts on every platform, and the numbers keep the
    // lines from being all alike.
    const auto packet = [](const std::string& area, unsigned seed, int messages) {
        std::mt19937 random(seed);
        PacketDesc p;
        p.areas = {{area, "AREA" + area, "Area " + area, {}}};
        for (int i = 0; i < messages; ++i) {
            std::string text;
            for (int line = 0; line < 500; ++line) {
                text += "Line " + std::to_string(line) + ", seed " + std::to_string(random() % 100000) + ".\r\n";
            }
            p.areas[0].messages.push_back(datedMessage("19 Dec 26  10:00:00", std::move(text)));
        }
        return p;
    };
    TempDir dir;
    const PacketDesc destDesc = packet("1", 1, 200), src1Desc = packet("2", 2, 80), src2Desc = packet("3", 3, 80);
    const fs::path dest = dir / "duskmoor.999", src1 = dir / "duskmoor.mo1", src2 = dir / "duskmoor.mo2";
    writePacketArchive(destDesc, dest);
    writePacketArchive(src1Desc, src1);
    writePacketArchive(src2Desc, src2);
    std::string expected = packetFiles(destDesc).at("duskmoor.dat");
    // Guards the premise of the test: a message is about 11 KB, so 200 of them come to roughly 2.2
    // MiB. Whoever shortens the texts would otherwise test small packets without noticing.
    ASSERT_GT(expected.size(), std::size_t{2} << 20);

    // The second round merges into what the first one wrote. `expected` therefore grows along with
    // the .DAT, and each source's texts must follow everything that was there before.
    for (const auto& [source, desc] : {std::pair{src1, src1Desc}, std::pair{src2, src2Desc}}) {
        SCOPED_TRACE(source.filename().string());
        const Result r = runCli({"merge", dest.string(), source.string()});
        ASSERT_EQ(r.status, 0) << r.err;
        expected += packetFiles(desc).at("duskmoor.dat");
        // Compared inside EXPECT_TRUE, because EXPECT_EQ would print megabytes of text on a
        // mismatch.
        EXPECT_TRUE(readArchiveMember(dest, "duskmoor.dat") == expected);
        EXPECT_EQ(runCli({"check", dest.string()}).status, 0);
    }
}

// Packets of large texts, as Info-ZIP or libzip make them.
enum class Zipper { Libzip, InfoZipPiped, InfoZipStored, InfoZipBzip2 };

// The archives of other writers, and the reader that checks them, are on the machine.
bool haveInfoZipAndPython() {
    return std::system("command -v zip >/dev/null && command -v unzip >/dev/null && command -v python3 >/dev/null") == 0;
}

// Writes the packet with the library or by running the zip command on its members laid out as
// files. The members are named in the order packetFiles gives them, and the `cd` keeps directory
// names out of the archive. An ASSERT needs a function that returns void, and a failure leaves
// this helper only, not the test that called it.
void writeZipped(const PacketDesc& desc, const fs::path& archive, Zipper zipper) {
    if (zipper == Zipper::Libzip) {
        writePacketArchive(desc, archive);
        return;
    }
    TempDir files;
    std::string names;
    for (const auto& [name, content] : packetFiles(desc)) {
        writeFile(files / name, content);
        names += " " + name;
    }
    // "-0" stores the members uncompressed, and "-Z bzip2" packs them with a method that the merge
    // refuses.
    const std::string how = zipper == Zipper::InfoZipStored ? "-0" : zipper == Zipper::InfoZipBzip2 ? "-Z bzip2" : "";
    // Written to a pipe, zip can't go back to the headers: every member gets a data descriptor.
    const std::string command = "cd '" + files.path().string() + "' && zip -q " + how + " -" + names + " | cat > '" +
                                archive.string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// Messages of 400 lines, about 9 KB each, so 160 of them make some 1.4 MB. If `everyOtherDate` is
// given, the messages with an odd index get it: with 160 messages, 80 carry that date and 80 the
// recent one. The same arguments give the same packet.
PacketDesc largeTexts(const std::string& area, unsigned seed, int messages, const char* everyOtherDate = nullptr) {
    std::mt19937 random(seed);
    PacketDesc p;
    p.areas = {{area, "AREA" + area, "Area " + area, {}}};
    for (int i = 0; i < messages; ++i) {
        std::string text;
        for (int line = 0; line < 400; ++line) {
            text += "Line " + std::to_string(line) + ", seed " + std::to_string(random() % 100000) + ".\r\n";
        }
        const char* date = everyOtherDate != nullptr && i % 2 == 1 ? everyOtherDate : "19 Dec 26  10:00:00";
        p.areas[0].messages.push_back(datedMessage(date, std::move(text)));
    }
    return p;
}

// Gives the tool's data directory `dataHome` a key that others may read.
void writeUntrustedKey(const fs::path& dataHome) {
    const fs::path dataDir = dataHome / "pakmeld";
    fs::create_directories(dataDir);
    writeFile(dataDir / "stream-key", std::string(32, 'k'));
    // Set explicitly after writing, because the umask might have taken away the read rights of
    // group and others, and those are what makes the tool turn the key down.
    fs::permissions(dataDir / "stream-key", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                                fs::perms::others_read);
}

// A merge into a destination that an earlier merge wrote leaves its .DAT in the
// archive and goes on from its stream there; the archives hold, member for member,
// what merges that unpack everything hold (their key is one no one may trust: a
// file others could read). Destinations and sources as Info-ZIP writes them too.
TEST(CliMerge, MergesAfterOurOwnGoOnFromTheArchiveAndHoldWhatFullRebuildsHold) {
    if (!haveInfoZipAndPython()) GTEST_SKIP() << "Info-ZIP or Python missing";
    struct Case {
        const char* name;
        Zipper dest;
    };
    const Case cases[] = {
        {"libzip destination", Zipper::Libzip},
        {"Info-ZIP destination with data descriptors", Zipper::InfoZipPiped},
        {"Info-ZIP destination with a stored .DAT", Zipper::InfoZipStored},
    };
    struct Step {
        const char* name;
        Zipper source;
        int status;
    };
    const Step steps[] = {
        {"first merge: no field yet", Zipper::InfoZipPiped, 0},
        {"a stored source", Zipper::InfoZipStored, 0},
        {"a source in another method is refused", Zipper::InfoZipBzip2, 1},
        {"a libzip source", Zipper::Libzip, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir keyed, plain;
        // A key that others may read is not one to trust: those merges unpack everything.
        writeUntrustedKey(plain / "data");
        for (TempDir* run : {&keyed, &plain}) writeZipped(largeTexts("1", 1, 160), *run / "duskmoor.999", c.dest);
        for (std::size_t i = 0; i < std::size(steps); ++i) {
            const Step& step = steps[i];
            SCOPED_TRACE(step.name);
            std::optional<std::map<std::string, std::string>> members[2];
            for (int r = 0; r < 2; ++r) {
                TempDir& run = r == 0 ? keyed : plain;
                const DataHome home(run / "data");
                const fs::path dest = run / "duskmoor.999", source = run / ("duskmoor.s" + std::to_string(i));
                writeZipped(largeTexts(std::to_string(i + 2), static_cast<unsigned>(10 + i), 20), source, step.source);
                const Result result = runCli({"merge", dest.string(), source.string()});
                EXPECT_EQ(result.status, step.status) << result.err;
                // The .DAT stays in the archive whenever it is deflated: continued from its
                // field once a keyed merge wrote it, else found whole by one inflate.
                const bool leftPacked = i > 0 || c.dest != Zipper::InfoZipStored;
                EXPECT_EQ(result.statistics.membersLeftPacked, leftPacked ? 1u : 0u) << (r == 0 ? "keyed" : "plain");
                members[r] = archiveMembers(dest);
                ASSERT_TRUE(members[r].has_value());
                EXPECT_EQ(runCli({"check", dest.string()}).status, 0);
                const std::string test = "unzip -tqq '" + dest.string() + "' >/dev/null && python3 -c \"import zipfile,sys; "
                                         "sys.exit(zipfile.ZipFile(sys.argv[1]).testzip() is not None)\" '" +
                                         dest.string() + "'";
                EXPECT_EQ(std::system(test.c_str()), 0) << "Info-ZIP or Python rejects " << dest;
            }
            EXPECT_TRUE(*members[0] == *members[1]) << "the merges differ";
            // From the first merge on, the keyed archive's .DAT carries its field.
            int error = 0;
            const rebuild::ZipHandle z(zip_open((keyed / "duskmoor.999").c_str(), ZIP_RDONLY, &error));
            ASSERT_NE(z, nullptr);
            const zip_int64_t dat = zip_name_locate(z.get(), "duskmoor.dat", 0);
            ASSERT_GE(dat, 0);
            zip_uint16_t length = 0;
            EXPECT_NE(zip_file_extra_field_get_by_id(z.get(), static_cast<zip_uint64_t>(dat), 0x4d50, 0, &length,
                                                     ZIP_FL_CENTRAL),
                      nullptr);
        }
    }
}

rebuild::ByteSource sourceOfString(const std::string& bytes) {
    auto at = std::make_shared<std::size_t>(0);
    return [&bytes, at](std::span<std::uint8_t> into) -> std::int64_t {
        const std::size_t n = std::min(into.size(), bytes.size() - *at);
        std::copy_n(bytes.data() + *at, n, into.data());
        *at += n;
        return static_cast<std::int64_t>(n);
    };
}

// The raw (compressed) bytes of the member `name` of `archive`; empty when there is none.
std::string compressedMember(const fs::path& archive, const char* name) {
    int error = 0;
    const rebuild::ZipHandle z(zip_open(archive.c_str(), ZIP_RDONLY, &error));
    if (!z) return {};
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat(z.get(), name, 0, &st) != 0) return {};
    const rebuild::ZipFileHandle f(zip_fopen(z.get(), name, ZIP_FL_COMPRESSED));
    if (!f) return {};
    std::string bytes(st.comp_size, '\0');
    if (zip_fread(f.get(), bytes.data(), bytes.size()) != static_cast<zip_int64_t>(bytes.size())) return {};
    return bytes;
}

// The first merge into a packet as a BBS wrote it leaves the deflated .DAT in its
// archive, found whole by one inflate that writes none of it, and continues its
// stream there; a stored one is unpacked. Either way the archive holds, member
// for member, what the window's merge holds, which unpacks the .DAT, and its
// .DAT begins with the old one's bytes.
TEST(CliMerge, AFirstMergeContinuesTheBbssStreamAndHoldsWhatTheWindowsMergeHolds) {
    if (std::system("command -v zip >/dev/null && command -v unzip >/dev/null") != 0) {
        GTEST_SKIP() << "Info-ZIP missing";
    }
    struct Case {
        const char* name;
        Zipper dest;
        std::uint64_t leftPacked;
    };
    const Case cases[] = {
        {.name = "Info-ZIP with data descriptors", .dest = Zipper::InfoZipPiped, .leftPacked = 1},
        {.name = "libzip", .dest = Zipper::Libzip, .leftPacked = 1},
        {.name = "a stored .DAT", .dest = Zipper::InfoZipStored, .leftPacked = 0},
    };
    const PacketDesc destination = largeTexts("1", 3, 160);
    const PacketDesc source = largeTexts("1", 4, 20);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir run;
        const DataHome home(run / "data");
        const fs::path dest = run / "duskmoor.999", from = run / "duskmoor.s1";
        writeZipped(destination, dest, c.dest);
        writeZipped(source, from, Zipper::Libzip);
        OpBench window;
        fs::copy_file(dest, window.archive("duskmoor.999"));
        fs::copy_file(from, window.archive("duskmoor.s1"));

        const std::string oldStream = compressedMember(dest, "duskmoor.dat");
        const Result result = runCli({"merge", dest.string(), from.string()});
        ASSERT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.statistics.membersLeftPacked, c.leftPacked);
        if (c.leftPacked > 0) {
            // Continued: the new stream holds the old one's bytes up to its last block.
            const rebuild::DeflateScan scan = rebuild::scanDeflate(sourceOfString(oldStream));
            ASSERT_TRUE(scan.ok());
            const std::size_t kept = static_cast<std::size_t>(scan.lastBlockBit / 8);
            EXPECT_EQ(compressedMember(dest, "duskmoor.dat").substr(0, kept), oldStream.substr(0, kept));
            EXPECT_GT(kept, oldStream.size() / 2);
        }

        ops::validateDestinationPacket(window.session, window.host, "duskmoor.999");
        ASSERT_EQ(window.session.destName.value, "duskmoor.999");
        window.list.entries = {{"duskmoor.s1", true}};
        window.host.answerNo();  // the source stays
        ops::mergePackets(window.session, window.host, window.list);

        const auto merged = archiveMembers(dest);
        const auto reference = archiveMembers(window.archive("duskmoor.999"));
        ASSERT_TRUE(merged && reference);
        EXPECT_TRUE(*merged == *reference) << "the merges differ";
        const std::string oldDat = packetFiles(destination).at("duskmoor.dat");
        EXPECT_EQ(merged->at("duskmoor.dat").substr(0, oldDat.size()), oldDat);
        EXPECT_GT(merged->at("duskmoor.dat").size(), oldDat.size());
        EXPECT_EQ(runCli({"check", dest.string()}).status, 0);
        EXPECT_EQ(std::system(("unzip -tqq '" + dest.string() + "' >/dev/null").c_str()), 0);
    }
}

// A .DAT damaged since a keyed merge wrote it, its field still vouching for it: the
// next merge finds it out as it reads the old bytes, and says the member can't be
// read, not that the packet could not be written. Nothing changes.
TEST(CliMerge, ADamagedDatUnderItsFieldIsReportedAsARead) {
    TempDir run;
    const DataHome home(run / "data");
    const fs::path dest = run / "duskmoor.999", first = run / "duskmoor.s1", second = run / "duskmoor.s2";
    writeZipped(largeTexts("1", 1, 160), dest, Zipper::Libzip);
    writeZipped(largeTexts("2", 5, 20), first, Zipper::Libzip);
    writeZipped(largeTexts("3", 6, 20), second, Zipper::Libzip);
    ASSERT_EQ(runCli({"merge", dest.string(), first.string()}).status, 0);  // the .DAT is now one we wrote
    damageMember(dest, "duskmoor.dat");
    const auto before = treeSnapshot(run.path());
    const Result r = runCli({"merge", "--delete-sources", dest.string(), second.string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "pakmeld-cli: " + dest.string() +
                         ": Could not read duskmoor.dat in duskmoor.999: its data is damaged. The previous packet is "
                         "unchanged and no source file was deleted.\n");
    EXPECT_EQ(treeDifference(before, treeSnapshot(run.path())), "");
}

// A purge of a packet that a keyed merge wrote, and its dry run, leave the .DAT in
// the archive at validation; they report and make what a purge that unpacks
// everything does.
TEST(CliPurge, APurgeOfAPacketWeWroteLeavesItsDatInTheArchiveAtValidation) {
    TempDir keyed, plain;
    // A key that others may read is not one to trust: that purge unpacks everything.
    writeUntrustedKey(plain / "data");
    std::optional<std::map<std::string, std::string>> members[2];
    std::string reports[2];
    for (int r = 0; r < 2; ++r) {
        SCOPED_TRACE(r == 0 ? "keyed" : "plain");
        TempDir& run = r == 0 ? keyed : plain;
        const DataHome home(run / "data");
        const fs::path dest = run / "duskmoor.999", source = run / "duskmoor.s1";
        writeZipped(largeTexts("1", 1, 160, "01 Oct 26  10:00:00"), dest, Zipper::Libzip);
        writeZipped(largeTexts("2", 5, 20), source, Zipper::Libzip);
        ASSERT_EQ(runCli({"merge", dest.string(), source.string()}).status, 0);  // the .DAT is now one we wrote
        const Result dry = runCli({"purge", "--days", "30", "--dry-run", dest.string()});
        ASSERT_EQ(dry.status, 0) << dry.err;
        const Result purged = runCli({"purge", "--days", "30", dest.string()});
        ASSERT_EQ(purged.status, 0) << purged.err;
        EXPECT_EQ(dry.statistics.membersLeftPacked + purged.statistics.membersLeftPacked, r == 0 ? 2u : 0u);
        reports[r] = dry.out + purged.out;
        members[r] = archiveMembers(dest);
        EXPECT_EQ(runCli({"check", dest.string()}).status, 0);
    }
    EXPECT_THAT(reports[0], HasSubstr("A purge would keep 100 messages and delete 80."));
    EXPECT_EQ(reports[0], reports[1]);
    ASSERT_TRUE(members[0].has_value() && members[1].has_value());
    EXPECT_TRUE(*members[0] == *members[1]) << "the purges differ";
}

// A purge of a packet as a BBS wrote it, then of the purge's own result (a stream
// in segments, left in the archive at validation, whose untouched segments are
// copied): each time the archive holds the kept texts in order, as a full rebuild
// of them would, its index agrees with them, and unzip and Python read it.
TEST(CliPurge, APurgeOfABbssPacketAndThenOfItsOwnResultHoldTheKeptTexts) {
    if (!haveInfoZipAndPython()) GTEST_SKIP() << "Info-ZIP or Python missing";
    struct Case {
        const char* name;
        Zipper dest;
    };
    const Case cases[] = {
        {.name = "Info-ZIP with data descriptors", .dest = Zipper::InfoZipPiped},
        {.name = "libzip", .dest = Zipper::Libzip},
        {.name = "a stored .DAT", .dest = Zipper::InfoZipStored},
    };
    // Every other message is old; of the rest, a few in the middle go in the second purge.
    PacketDesc destination = largeTexts("1", 8, 480);
    const auto date = [](int i) {
        if (i % 2 == 1) return "01 Oct 26  10:00:00";
        return i >= 200 && i < 212 ? "10 Dec 26  10:00:00" : "19 Dec 26  10:00:00";
    };
    for (int i = 0; i < 480; ++i) destination.areas[0].messages[static_cast<std::size_t>(i)].date = date(i);
    const auto keptTexts = [&](int days) {
        std::string texts;
        for (int i = 0; i < 480; ++i) {
            const std::string_view d = date(i);
            const int age = d.starts_with("01 Oct") ? 80 : d.starts_with("10 Dec") ? 10 : 1;
            if (age < days) texts += destination.areas[0].messages[static_cast<std::size_t>(i)].text;
        }
        return texts;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir run;
        const DataHome home(run / "data");
        const fs::path dest = run / "duskmoor.999";
        writeZipped(destination, dest, c.dest);
        for (const auto& [days, report] : {std::pair{"30", "contains 240 messages . 240 were deleted"},
                                           std::pair{"5", "contains 234 messages . 6 were deleted"}}) {
            SCOPED_TRACE(std::string("--days ") + days);
            const Result purged = runCli({"purge", "--days", days, dest.string()});
            ASSERT_EQ(purged.status, 0) << purged.err;
            EXPECT_THAT(purged.out, HasSubstr(report));
            const auto members = archiveMembers(dest);
            ASSERT_TRUE(members.has_value());
            EXPECT_TRUE(members->at("duskmoor.dat") == keptTexts(std::stoi(days))) << "the kept texts differ";
            EXPECT_EQ(runCli({"check", dest.string()}).status, 0);
            const std::string test = "unzip -tqq '" + dest.string() + "' >/dev/null && python3 -c \"import zipfile,sys; "
                                     "sys.exit(zipfile.ZipFile(sys.argv[1]).testzip() is not None)\" '" +
                                     dest.string() + "'";
            EXPECT_EQ(std::system(test.c_str()), 0);
        }
    }
}

TEST_F(CliTest, PurgeAndDryRun) {
    const std::string before = readFile(dest);
    // A dry run reports from the same 3 messages that the purge below works on, and must leave
    // every byte of the archive as it was.
    const Result dry = runCli({"purge", "--days", "30", "--dry-run", dest.string()});
    ASSERT_EQ(dry.status, 0) << dry.err;
    EXPECT_THAT(dry.out, HasSubstr("keep 2 messages and delete 1"));
    EXPECT_EQ(readFile(dest), before);

    const Result r = runCli({"purge", "--days", "30", dest.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("Purge sucessfully. Now destination packet contains 2 messages . 1 were deleted"));
    // The text of "old one" is cut out of the .DAT, and the texts on both sides of it move
    // together.
    EXPECT_EQ(readArchiveMember(dest, "duskmoor.dat"), "new onetech");
    EXPECT_EQ(runCli({"check", dest.string()}).status, 0);
}

TEST_F(CliTest, InfoAndJsonAgree) {
    const Result text = runCli({"info", dest.string()});
    ASSERT_EQ(text.status, 0) << text.err;
    EXPECT_THAT(text.out, HasSubstr("GENERAL"));
    EXPECT_THAT(text.out, HasSubstr("Duskmoor BBS"));

    const Result r = runCli({"info", "--json", dest.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto j = nlohmann::json::parse(r.out);
    // Numbers and names of areas are strings, while the counts and the format are JSON numbers.
    // The total is the sum over the areas: 2 + 1 = 3.
    EXPECT_EQ(j["format"], 1);
    EXPECT_EQ(j["bbs"], "duskmoor");
    EXPECT_EQ(j["systemname"], "Duskmoor BBS");
    ASSERT_EQ(j["areas"].size(), 2u);
    EXPECT_EQ(j["areas"][0]["number"], "1");
    EXPECT_EQ(j["areas"][0]["echotag"], "GENERAL");
    EXPECT_EQ(j["areas"][0]["messages"], 2);
    EXPECT_EQ(j["areas"][1]["title"], "Technics");
    EXPECT_EQ(j["total"], 3);
}

// The members of the output are those that docs/info-json.md requires of its format,
// at the top and in each area.
TEST_F(CliTest, InfoJsonHasTheDocumentedMembers) {
    std::ifstream doc(std::string(PAKMELD_SOURCE_DIR) + "/docs/info-json.md");
    const std::string text((std::istreambuf_iterator<char>(doc)), std::istreambuf_iterator<char>());
    // Looks for the JSON block that opens with "$schema", so other JSON examples in the document
    // are passed over. Its first lines must keep exactly this layout, or the test can't find it.
    const std::size_t start = text.find("```json\n{\n  \"$schema\"");
    ASSERT_NE(start, std::string::npos) << "the schema block is missing";
    // Skips the fence line itself: the schema runs from the next line up to the closing fence.
    const std::size_t from = text.find('\n', start) + 1;
    const auto schema = nlohmann::json::parse(text.substr(from, text.find("```", from) - from));
    // A set, so the order of the members in the output and in the document does not matter.
    const auto keys = [](const nlohmann::json& object) {
        std::set<std::string> names;
        for (const auto& [name, value] : object.items()) names.insert(name);
        return names;
    };
    const auto required = [](const nlohmann::json& list) { return list.get<std::set<std::string>>(); };

    const Result r = runCli({"info", "--json", dest.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto j = nlohmann::json::parse(r.out);
    EXPECT_EQ(j["format"], schema["properties"]["format"]["const"]);
    // Equality works both ways: a member missing from the output fails, and so does one the schema
    // does not require. A new member therefore needs a change in the document too.
    EXPECT_EQ(keys(j), required(schema["required"]));
    // Without an area the loop below would check nothing and still pass.
    ASSERT_FALSE(j["areas"].empty());
    for (const auto& area : j["areas"]) {
        EXPECT_EQ(keys(area), required(schema["properties"]["areas"]["items"]["required"]));
    }
}

// Each way of breaking a packet that `check` must name.
TEST(CliCheck, ReportsEachBrokenRuleAndWarnsOfWhatTheOperationsMend) {
    // One way to spoil a sound packet: `spoil` edits the bytes of the member with the extension
    // `ext`, and `expected` must turn up in the report.
    struct Case {
        const char* name;
        const char* ext;  // member to spoil
        std::function<void(std::string&)> spoil;
        const char* expected;
        int status;  // 1: the operations refuse the packet; 0: they mend it
    };
    // An .FTI record has 186 bytes and a .MIX record 14, with the area number in its first 6. The
    // sound packet has 3 headers: without the last 186 bytes, 2 are left for counts that add up to
    // 3. Offset 14 starts the second .MIX record, so copying the first 6 bytes there repeats area
    // 1, and swapping them gives the order 2, 1. Byte 14 + 10 lies in that record's header
    // pointer. A .DAT of 3 bytes is too short for the first text, "new one", which has 7.
    const std::vector<Case> cases = {
        {"fti too short", "fti", [](std::string& s) { s.resize(s.size() - 186); },
         "duskmoor.mix: mix-count-too-large: the counts add up to", 1},
        {"fti longer than the counts", "fti", [](std::string& s) { s += s.substr(0, 186); },
         "duskmoor.mix: mix-count-too-small:", 1},
        {"fti cut in a record", "fti", [](std::string& s) { s += "x"; }, "duskmoor.fti: fti-partial-record:", 1},
        {"mix cut in a record", "mix", [](std::string& s) { s += "x"; }, "duskmoor.mix: mix-partial-record:", 1},
        {"area repeated", "mix", [](std::string& s) { std::copy_n(s.begin(), 6, s.begin() + 14); },
         "duskmoor.mix record 2: mix-area-repeated:", 1},
        {"text beyond dat", "dat", [](std::string& s) { s.resize(3); }, "duskmoor.fti record 1: text-beyond-dat: text at", 1},
        {"xti too long", "xti", [](std::string& s) { s += "xx"; }, "warning: duskmoor.xti: xti-length:", 0},
        {"inf not whole records", "inf", [](std::string& s) { s += "x"; }, "warning: duskmoor.inf: inf-partial-record:",
         0},
        {"areas not ascending", "mix",
         [](std::string& s) { std::swap_ranges(s.begin(), s.begin() + 6, s.begin() + 14); },
         "warning: duskmoor.mix record 2: areas-not-ascending:", 0},
        {"msghptr wrong", "mix", [](std::string& s) { s[14 + 10] = 0x7f; }, "warning: duskmoor.mix record 2: mix-msghptr:",
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        // Built afresh for each case, so that the damage of one does not carry over to the next.
        auto files = packetFiles(destinationDesc());
        c.spoil(files.at(std::string("duskmoor.") + c.ext));
        const fs::path archive = dir / "duskmoor.999";
        writeArchive(archive, files);
        const Result r = runCli({"check", archive.string()});
        EXPECT_EQ(r.status, c.status);
        EXPECT_THAT(r.out, HasSubstr(c.expected));
        // The closing "ok" goes with status 0: a packet with warnings still gets it, a refused one
        // must not.
        EXPECT_EQ(r.out.ends_with("ok\n"), c.status == 0);
    }
}

// Asks the tool itself through `info --json`. If the run fails, the output may not parse, and the
// exception then ends the test.
int messagesIn(const fs::path& archive) {
    const Result info = runCli({"info", "--json", archive.string()});
    EXPECT_EQ(info.status, 0) << info.err;
    return nlohmann::json::parse(info.out).at("total").get<int>();
}

// The search goes on one character after each hit, so overlapping hits count as well: "aa" is
// found twice in "aaa".
int occurrences(const std::string& text, const std::string& part) {
    int n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

TEST_F(CliTest, ASourceNamedTwiceIsMergedOnce) {
    fs::create_symlink(src1, dir / "link.mo1");
    // The same file under another spelling. Together with the symbolic link, it takes more than
    // comparing path strings to see that these are one packet.
    const std::string again = (dir.path() / "." / "duskmoor.mo1").string();
    const Result r = runCli({"merge", "--delete-sources", dest.string(), src1.string(), src1.string(), again,
                             (dir / "link.mo1").string(), src2.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("now holds 5 messages"));
    // src1 is named four times in all: the first is merged and the other three each get the
    // warning. The count stays at 3 + 1 + 1 = 5.
    EXPECT_EQ(occurrences(r.err, ops::msg::kSamePacket.en), 3) << r.err;
    EXPECT_EQ(messagesIn(dest), 5);
    EXPECT_EQ(readArchiveMember(dest, "duskmoor.dat"), "new oneold onetechsource onesource two");
    EXPECT_FALSE(fs::exists(src1));
    EXPECT_FALSE(fs::exists(src2));
}

TEST_F(CliTest, ASecondWriterStopsAtOnceOrAfterItsWaitAndChangesNothing) {
    const LockHeldElsewhere other(dest);
    ASSERT_TRUE(other.held());
    // Taken once the lock is held, so anything that holding it leaves in the directory is in both
    // snapshots and does not show up as a change.
    const auto before = treeSnapshot(dir.path());
    const std::string busy = ops::msg::destinationBusy(dest.string()).en;
    // Each command runs once without a wait and once with one. The lock is held until the test
    // ends, so the waits of 0.3 and 0.2 seconds are bound to run out.
    const std::vector<std::vector<std::string>> writers{
        {"merge", "--delete-sources", dest.string(), src1.string()},
        {"merge", "--wait", "0.3", dest.string(), src1.string()},
        {"purge", "--days", "30", dest.string()},
        {"purge", "--days", "30", "--wait", "0.2", dest.string()},
    };
    for (const auto& args : writers) {
        SCOPED_TRACE(::testing::PrintToString(args));
        const Result r = runCli(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_THAT(r.err, HasSubstr(busy));
        EXPECT_EQ(r.out, "");
        // Covers the whole directory: the destination, the sources despite --delete-sources, and
        // any temporary file that a stopped writer might leave.
        EXPECT_EQ(treeDifference(before, treeSnapshot(dir.path())), "");
    }
    const Result italian = runCli({"merge", "--lang", "it", dest.string(), src1.string()});
    EXPECT_THAT(italian.err, HasSubstr(ops::msg::destinationBusy(dest.string()).it));
    // Reading needs no lock.
    EXPECT_EQ(runCli({"purge", "--days", "30", "--dry-run", dest.string()}).status, 0);
    EXPECT_EQ(runCli({"info", dest.string()}).status, 0);
    EXPECT_EQ(runCli({"check", dest.string()}).status, 0);
}

TEST_F(CliTest, AWaitingWriterGoesOnOnceTheOtherHasFinished) {
    // On the heap, so that the other thread can let the lock go in the middle of the test. It is
    // asserted before the thread starts, because leaving the test with a thread not yet joined
    // would end the program.
    auto other = std::make_unique<LockHeldElsewhere>(dest);
    ASSERT_TRUE(other->held());
    // The lock goes after 0.3 seconds, far within the 60 that the merge may wait, so even a slow
    // machine has time to spare.
    std::thread release([&] {
        std::this_thread::sleep_for(milliseconds(300));
        other.reset();
    });
    const Result r = runCli({"merge", "--wait", "60", dest.string(), src1.string()});
    // Joined before anything is checked, since the thread uses `other`, a local of this test.
    release.join();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(messagesIn(dest), 4);
}

// Whether a second run could have the destination's lock, asked before every file
// operation of the run under test: the lock file opened anew, as another process
// would open it, and its lock tried. What it found, each change once, in order.
class SecondRunAtEveryStep : public base::FaultInjector {
public:
    explicit SecondRunAtEveryStep(fs::path lockFile)
        : lockFile_(std::move(lockFile)), previous_(base::setFaultInjector(this)) {}
    ~SecondRunAtEveryStep() override { base::setFaultInjector(previous_); }
    SecondRunAtEveryStep(const SecondRunAtEveryStep&) = delete;
    SecondRunAtEveryStep& operator=(const SecondRunAtEveryStep&) = delete;

    bool shouldFail(base::IoOp) override {
        std::lock_guard guard(mutex_);
        std::string found = "no lock file";
        if (const int fd = ::open(lockFile_.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC); fd >= 0) {
            found = ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? "free" : "held";
            ::close(fd);  // lets go of it at once, had it been free
        }
        if (found_.empty() || found_.back() != found) found_.push_back(found);
        return false;
    }
    std::vector<std::string> found() const {
        std::lock_guard guard(mutex_);
        return found_;
    }

private:
    fs::path lockFile_;
    base::FaultInjector* previous_;
    mutable std::mutex mutex_;
    std::vector<std::string> found_;
};

// One lock for the whole command: from the moment it has it to its end, through
// validation, the change and the deletion of the sources, no second run can
// slip in, nor does the run let go and take it again.
TEST_F(CliTest, OneRunHoldsTheDestinationsLockFromItsValidationToItsEnd) {
    struct Case {
        const char* name;
        std::vector<std::string> before;  // a command run first, unwatched
        std::vector<std::string> args;
        std::function<void()> check;
    };
    const Case cases[] = {
        {.name = "merge deleting its sources",
         .before = {},
         .args = {"merge", "--delete-sources", dest.string(), src1.string(), src2.string()},
         .check = [&] {
             EXPECT_EQ(messagesIn(dest), 5);
             EXPECT_FALSE(fs::exists(src1));
             EXPECT_FALSE(fs::exists(src2));
         }},
        {.name = "purge",
         .before = {},
         .args = {"purge", "--days", "30", dest.string()},
         .check = [&] { EXPECT_EQ(messagesIn(dest), 2); }},
        {.name = "undo of a merge that deleted its source",
         .before = {"merge", "--delete-sources", dest.string(), src1.string()},
         .args = {"undo", "--yes", dest.string()},
         .check = [&] {
             EXPECT_EQ(messagesIn(dest), 3);
             EXPECT_TRUE(fs::exists(src1));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();  // the packets as they were
        if (!c.before.empty()) {
            ASSERT_EQ(runCli(c.before).status, 0);
        }
        std::vector<std::string> found;
        {
            SecondRunAtEveryStep second(ops::lockFileOf(dest));
            const Result r = runCli(c.args);
            ASSERT_EQ(r.status, 0) << r.err;
            found = second.found();
        }
        c.check();
        // Taken once, held to the end, and gone with the run.
        EXPECT_EQ(found, (std::vector<std::string>{"no lock file", "held"}));
        EXPECT_FALSE(fs::exists(ops::lockFileOf(dest)));
    }
}

TEST(CliUsage, ErrorsExitWithTwo) {
    // Bad command lines end with 2, to be told from the 1 of a failed operation: an unknown
    // command, a merge without sources, a purge without --days or with 0 days, an unknown
    // language, and info without a packet. The files named need not exist.
    const std::vector<std::vector<std::string>> cases = {
        {}, {"frobnicate"}, {"merge", "only-dest"}, {"purge", "x.999"}, {"purge", "--days", "0", "x.999"},
        {"merge", "--lang", "de", "a", "b"}, {"info"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(::testing::PrintToString(args));
        const Result r = runCli(args);
        EXPECT_EQ(r.status, 2);
        EXPECT_FALSE(r.err.empty());
    }
    EXPECT_EQ(runCli({"--help"}).status, 0);
    const Result v = runCli({"--version"});
    EXPECT_EQ(v.status, 0);
    EXPECT_THAT(v.out, HasSubstr("pakmeld-cli"));
}

// "nan" counted every message as old; 0 and -5 ended with a range message that
// printed a 309-digit number.
TEST_F(CliTest, DaysMustBeAFiniteNumberAboveZero) {
    const std::string before = readFile(dest);
    // Covers words that number parsers accept, such as "nan" and "inf", numbers out of range, and
    // a number with something after it. 1e309 is beyond the largest double, about 1.8e308, and so
    // not finite either.
    for (const char* days : {"nan", "NaN", "inf", "-inf", "1e309", "0", "-5", "-0.5", "", "abc", "30x"}) {
        SCOPED_TRACE(days);
        for (bool dryRun : {false, true}) {
            std::vector<std::string> args{"purge", "--days", days, dest.string()};
            // Goes right after the command, so --days and its value stay next to each other.
            if (dryRun) args.insert(args.begin() + 1, "--dry-run");
            const Result r = runCli(args);
            EXPECT_EQ(r.status, 2);
            EXPECT_EQ(r.err, "pakmeld-cli: --days: a number of days greater than 0\n");
            EXPECT_EQ(r.out, "");
        }
    }
    EXPECT_EQ(readFile(dest), before);
    // Fractions of a day are allowed; the rule is above zero, not at least one.
    const Result fraction = runCli({"purge", "--dry-run", "--days", "0.5", dest.string()});
    EXPECT_EQ(fraction.status, 0) << fraction.err;
}

TEST_F(CliTest, ReadingFailuresAreNotBlamedOnThePacket) {
    for (const char* command : {"info", "check"}) {
        SCOPED_TRACE(command);
        Result r;
        {
            ScopedFault unreadable(base::IoOp::Read);
            r = runCli({command, dest.string()});
        }
        EXPECT_EQ(r.status, 1);
        // Named once: a read that failed on the way has no reason of its own to give.
        EXPECT_EQ(r.err, "pakmeld-cli: " + dest.string() + ": could not read\n");
        EXPECT_THAT(r.err + r.out, ::testing::Not(HasSubstr("not a Blue Wave packet")));
        EXPECT_THAT(r.out, ::testing::Not(HasSubstr("missing")));
    }
}

TEST(CliUsage, MissingOrForeignFilesFailWithOne) {
    TempDir dir;
    writeFile(dir / "junk.999", "not a zip at all");
    // The command line is well formed, so a missing or unreadable packet gives status 1, not the 2
    // of a usage error.
    EXPECT_EQ(runCli({"info", (dir / "nothing.999").string()}).status, 1);
    EXPECT_EQ(runCli({"check", (dir / "junk.999").string()}).status, 1);
    EXPECT_EQ(runCli({"merge", (dir / "junk.999").string(), (dir / "junk.999").string()}).status, 1);
    // A DEST in a directory that does not exist is missing, not a lock that can't be made.
    for (const char* command : {"merge", "purge"}) {
        SCOPED_TRACE(command);
        const std::string missing = (dir / "no-such-dir" / "duskmoor.999").string();
        const Result r = std::string(command) == "merge" ? runCli({"merge", missing, (dir / "junk.999").string()})
                                                         : runCli({"purge", "--days", "30", missing});
        EXPECT_EQ(r.status, 1);
        EXPECT_THAT(r.err, HasSubstr("no such file"));
        // Neither command may create the directory, for a lock file or anything else, on its way
        // to the error.
        EXPECT_FALSE(fs::exists(dir / "no-such-dir"));
    }
}

// The date on which DEST's ledger says its last source was merged.
std::int64_t lastMergedAt(const fs::path& dest) {
    const auto key = ops::loadStreamKey(ops::userDataDirectory());
    EXPECT_TRUE(key.has_value());
    if (!key) return 0;
    const auto ledger = ops::readLedger(dest, dest.filename().string(), *key);
    EXPECT_FALSE(ledger.empty());
    return ledger.empty() ? 0 : ledger.back().mergedAt;
}

// A source that DEST lists as merged already is kept and named on standard error,
// and the run succeeds; --again merges it once more. Its first merge may have
// ended with a failed write of the report: the messages are in DEST all the same.
TEST_F(CliTest, ASourceMergedBeforeIsKeptUnlessAgainIsGiven) {
    struct Case {
        const char* name;
        bool firstOutputFails = false;
        std::vector<std::string> options = {};  // of the second run
        bool withSecondSource = false;     // src2 after src1 in the second run
        bool copyUnderAnotherName = false;  // the second run merges a copy of src1
        bool missingSource = false;         // the second run names a source that is not there too
        int status = 0;
        bool mergedAgain = false;
        std::string out = {};
        bool src2Deleted = false;
    };
    const Case cases[] = {
        {.name = "merged again"},
        {.name = "after a first run whose report could not be written", .firstOutputFails = true},
        {.name = "under another name", .copyUnderAnotherName = true},
        {.name = "beside a source that is not there", .missingSource = true, .status = 1},
        {.name = "with --again", .options = {"--again"}, .mergedAgain = true,
         .out = "The destination packet now holds 5 messages.\n"},
        {.name = "with --delete-sources", .options = {"--delete-sources"}, .withSecondSource = true,
         .out = "The destination packet now holds 5 messages.\n", .src2Deleted = true},
    };
    const std::string destBytes = readFile(dest), src1Bytes = readFile(src1), src2Bytes = readFile(src2);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(dest, destBytes);
        writeFile(src2, src2Bytes);
        std::ostringstream firstOut, firstErr;
        if (c.firstOutputFails) firstOut.setstate(std::ios::badbit);
        const int first = cli::run({"merge", "--no-undo", dest.string(), src1.string()}, firstOut, firstErr, &kToday).status;
        ASSERT_EQ(first, c.firstOutputFails ? 4 : 0) << firstErr.str();
        const std::string merged = readFile(dest);
        const std::int64_t when = lastMergedAt(dest);

        const fs::path again = c.copyUnderAnotherName ? dir / "duskmoor.we1" : src1;
        if (c.copyUnderAnotherName) fs::copy_file(src1, again, fs::copy_options::overwrite_existing);
        std::vector<std::string> args{"merge", "--no-undo"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.push_back(dest.string());
        args.push_back(again.string());
        if (c.withSecondSource) args.push_back(src2.string());
        const fs::path missing = dir / "duskmoor.sa1";
        if (c.missingSource) args.push_back(missing.string());
        const Result r = runCli(args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.out, c.out);
        const std::string kept = "pakmeld-cli: " + again.string() + ": " +
                                 ops::msg::alreadyMergedKept(again.filename().string(), when).en + "\n";
        const std::string notThere = c.missingSource ? "pakmeld-cli: " + missing.string() + ": no such file\n" : "";
        EXPECT_EQ(r.err, c.mergedAgain ? "" : notThere + kept);
        const std::size_t messages = readArchiveMember(dest, "duskmoor.fti").size() / packet::FtiRecord::kSize;
        EXPECT_EQ(messages, c.mergedAgain || c.withSecondSource ? 5u : 4u);
        if (!c.mergedAgain && !c.withSecondSource) {
            EXPECT_EQ(readFile(dest), merged) << "DEST was rebuilt";
        }
        EXPECT_EQ(readFile(again), src1Bytes) << "the source did not stay";
        EXPECT_EQ(fs::exists(src2), !c.src2Deleted);
        if (c.copyUnderAnotherName) fs::remove(again);
    }
}

// DEST through a symbolic link of another name (mail.999 -> duskmoor.999): the
// members keep their target's base name, the merge, the purge, check and info
// take them so, and the link stays a link to the rewritten archive.
TEST_F(CliTest, ADestinationThroughALinkOfAnotherNameIsChanged) {
    const fs::path link = dir / "mail.999";
    fs::create_symlink(dest.filename(), link);
    const Result merged = runCli({"merge", "--delete-sources", link.string(), src1.string(), src2.string()});
    ASSERT_EQ(merged.status, 0) << merged.err;
    EXPECT_THAT(merged.out, HasSubstr("now holds 5 messages"));
    EXPECT_EQ(readArchiveMember(dest, "duskmoor.dat"), "new oneold onetechsource onesource two");
    EXPECT_FALSE(fs::exists(src1));
    EXPECT_FALSE(fs::exists(src2));
    const Result purged = runCli({"purge", "--days", "30", link.string()});
    EXPECT_EQ(purged.status, 0) << purged.err;
    EXPECT_THAT(purged.out, HasSubstr(". 1 were deleted"));
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(fs::read_symlink(link), dest.filename());
    EXPECT_EQ(listArchive(dest), listArchive(link));
    const Result checked = runCli({"check", link.string()});
    EXPECT_EQ(checked.status, 0) << checked.err;
    const Result info = runCli({"info", link.string()});
    EXPECT_EQ(info.status, 0) << info.err;
    EXPECT_THAT(info.out, HasSubstr("Total:  4 messages\n"));
}

}  // namespace
}  // namespace pakmeld::testing
