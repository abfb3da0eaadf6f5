// Members whose names differ only in letter case, or repeat exactly: a reader that
// writes its read markers back into the archive adds its own .XTI beside ours.
// The later of two in one folder wins, as unpacking in order leaves it; one bare
// name in two folders is still refused. Each case goes through `check`, the
// window's validation and merge, and the command-line merge as destination and
// as source.
#include <gtest/gtest.h>
#include <zip.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <random>
#include <sstream>

#include "base/ascii_case.h"
#include "cli/run.h"
#include "ops/archive.h"
#include "ops/clock.h"
#include "ops/merge_driver.h"
#include "ops/validate.h"
#include "tests/support/op_bench.h"
#include "tests/cli/cli_runner.h"
#include "tests/support/packet_builder.h"
#include "tests/support/zip_writer.h"

namespace pakmeld::testing {
namespace {

using namespace std::chrono;

const ops::FixedClock& kToday = kCliToday;

using Result = CliResult;

PacketDesc destinationDesc() {
    PacketDesc p;
    p.areas = {{"1", "GENERAL", "General chat", {datedMessage("19 Dec 26  10:00:00", "first"), datedMessage("18 Dec 26  10:00:00", "second")}},
               {"2", "TECH", "Technics", {datedMessage("18 Dec 26  11:00:00", "tech")}}};
    return p;
}

PacketDesc sourceDesc() {
    PacketDesc p;
    p.areas = {{"3", "AREA3", "Area 3", {datedMessage("20 Dec 26  09:00:00", "from the source")}}};
    return p;
}

ZipEntry entry(std::string name, std::string data) {
    ZipEntry e;
    e.name = std::move(name);
    e.data = std::move(data);
    return e;
}

// The packet's members as plain ZIP entries, in its order.
std::vector<ZipEntry> entriesOf(const PacketDesc& p) {
    std::vector<ZipEntry> out;
    for (const auto& [name, data] : packetFiles(p)) out.push_back(entry(name, data));
    return out;
}

// The same bytes, each changed: what a reader's own copy of a member holds.
std::string otherBytes(std::string bytes) {
    for (char& c : bytes) c = static_cast<char>(c ^ 0x20);
    return bytes;
}

// Adds a member to an existing archive as Info-ZIP's zip does beside a member
// whose name differs only in case: the members there stay as they are.
void addMember(const fs::path& archive, const std::string& name, const std::string& bytes) {
    int error = 0;
    zip_t* z = zip_open(archive.c_str(), 0, &error);
    ASSERT_NE(z, nullptr) << archive;
    zip_source_t* source = zip_source_buffer(z, bytes.data(), bytes.size(), 0);
    ASSERT_NE(source, nullptr);
    ASSERT_GE(zip_file_add(z, name.c_str(), source, ZIP_FL_ENC_GUESS), 0) << zip_strerror(z);
    ASSERT_EQ(zip_close(z), 0) << zip_strerror(z);
}

// `from` as it is once the later member replaced the earlier: the first member
// spelt `earlier` deleted, every other one left as it is.
void writeWithout(const fs::path& from, const fs::path& to, const std::string& earlier) {
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    int error = 0;
    zip_t* z = zip_open(to.c_str(), 0, &error);
    ASSERT_NE(z, nullptr) << to;
    const zip_int64_t count = zip_get_num_entries(z, 0);
    bool deleted = false;
    for (zip_int64_t i = 0; i < count && !deleted; ++i) {
        const char* name = zip_get_name(z, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
        if (name != nullptr && earlier == name) deleted = zip_delete(z, static_cast<zip_uint64_t>(i)) == 0;
    }
    ASSERT_TRUE(deleted) << earlier;
    ASSERT_EQ(zip_close(z), 0) << zip_strerror(z);
}

// A destination whose .DAT is large enough to be continued by the next merge.
PacketDesc largeDestination() {
    std::mt19937 random(7);
    PacketDesc p = destinationDesc();
    for (int i = 0; i < 150; ++i) {
        std::string text;
        for (int line = 0; line < 400; ++line) text += "Line " + std::to_string(random() % 100000) + " of many.\r\n";
        p.areas[0].messages.push_back(datedMessage("17 Dec 26  10:00:00", std::move(text)));
    }
    return p;
}

// A packet that Pakmeld merged: its .DAT carries the field that lets the next
// merge leave it packed and continue it, its .FTI the segments it was written in.
void writeMergedPacket(const fs::path& archive) {
    TempDir t;
    writePacketArchive(largeDestination(), t / "duskmoor.999");
    writePacketArchive(sourceDesc(), t / "duskmoor.mo1");
    const Result merged = runCli({"merge", (t / "duskmoor.999").string(), (t / "duskmoor.mo1").string()});
    ASSERT_EQ(merged.status, 0) << merged.err;
    fs::copy_file(t / "duskmoor.999", archive, fs::copy_options::overwrite_existing);
}

std::vector<std::string> sortedListing(const fs::path& archive) {
    std::vector<std::string> names = listArchive(archive);
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> linesStarting(const std::vector<std::string>& lines, const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& line : lines) {
        if (line.rfind(prefix, 0) == 0) out.push_back(line);
    }
    return out;
}

// The names of `listing` that are `name` without regard to case.
std::vector<std::string> spellings(const std::vector<std::string>& listing, const std::string& name) {
    std::vector<std::string> out;
    for (const auto& n : listing) {
        if (base::equalIgnoringCase(n, name)) out.push_back(n);
    }
    return out;
}

// The bytes of the member `name`, spelt in any case; empty when there is none.
std::string memberNamed(const std::map<std::string, std::string>& members, const std::string& name) {
    for (const auto& [n, bytes] : members) {
        if (base::equalIgnoringCase(n, name)) return bytes;
    }
    return {};
}

// Where two archives' members differ, in a few words: empty when they are the
// same. (A diff of megabytes of texts would not help anyone.)
std::string differences(const std::map<std::string, std::string>& got,
                        const std::map<std::string, std::string>& expected) {
    std::string out;
    for (const auto& [name, bytes] : expected) {
        const auto it = got.find(name);
        if (it == got.end()) {
            out += name + " missing; ";
        } else if (it->second != bytes) {
            const auto at = std::mismatch(bytes.begin(), bytes.end(), it->second.begin(), it->second.end());
            out += name + " differs from byte " + std::to_string(at.first - bytes.begin()) + "; ";
        }
    }
    for (const auto& [name, bytes] : got) {
        if (!expected.contains(name)) out += name + " more; ";
    }
    return out;
}

// What each way of taking a packet up made of it.
struct Outcome {
    Result check;
    // The window's validation of it as the destination, and its merge of a source into it.
    std::vector<std::string> validationDialogs, validationWarnings;
    std::string destChosen;
    std::vector<std::string> windowListing;
    std::map<std::string, std::string> windowMerged;
    // The command-line merge into it, and of it into a good destination.
    Result asDestination, asSource;
    std::uint64_t datsLeftPacked = 0;  // by the merge into it, to be continued from its archive
    std::vector<std::string> destinationListing, sourceListing;
    std::map<std::string, std::string> destinationMerged, sourceMerged;
    std::string destinationBytes;  // the destination's archive after the merge into it
    fs::path destinationPath, sourcePath;  // as given, in a directory gone once taken up
};

Outcome takeUp(const fs::path& archive) {
    Outcome o;
    o.check = runCli({"check", archive.string()});
    {
        OpBench b;
        fs::copy_file(archive, b.archive("duskmoor.999"));
        writePacketArchive(sourceDesc(), b.archive("duskmoor.mo1"));
        ops::validateDestinationPacket(b.session, b.host, "duskmoor.999");
        o.validationDialogs = b.host.dialogs();
        o.validationWarnings = linesStarting(b.host.transcript, "warning: ");
        o.destChosen = b.session.destName.value;
        if (o.destChosen != "*") {
            b.list.entries = {{"duskmoor.mo1", true}};
            b.host.answerNo();  // the source stays
            ops::mergePackets(b.session, b.host, b.list);
        }
        o.windowListing = sortedListing(b.archive("duskmoor.999"));
        o.windowMerged = archiveMembers(b.archive("duskmoor.999")).value_or(std::map<std::string, std::string>{});
    }
    TempDir t;
    fs::create_directories(t / "into");
    o.destinationPath = t / "into" / "duskmoor.999";
    fs::copy_file(archive, o.destinationPath);
    writePacketArchive(sourceDesc(), t / "into" / "duskmoor.mo1");
    o.asDestination = runCli({"merge", "--again", o.destinationPath.string(), (t / "into" / "duskmoor.mo1").string()});
    o.datsLeftPacked = o.asDestination.statistics.membersLeftPacked;
    o.destinationBytes = readFile(o.destinationPath);
    o.destinationListing = sortedListing(o.destinationPath);
    o.destinationMerged = archiveMembers(o.destinationPath).value_or(std::map<std::string, std::string>{});

    fs::create_directories(t / "from");
    writePacketArchive(destinationDesc(), t / "from" / "duskmoor.999");
    o.sourcePath = t / "from" / "duskmoor.mo1";
    fs::copy_file(archive, o.sourcePath);
    o.asSource = runCli({"merge", (t / "from" / "duskmoor.999").string(), o.sourcePath.string()});
    o.sourceListing = sortedListing(t / "from" / "duskmoor.999");
    o.sourceMerged = archiveMembers(t / "from" / "duskmoor.999").value_or(std::map<std::string, std::string>{});
    return o;
}

TEST(MemberNamesTest, TheLaterOfTwoMembersOfOneNameWinsAndOneBareNameInTwoFoldersIsRefused) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> write;  // the archive with the members of one name
        // The member that a later one replaces, as the archive spells it; empty: the packet is refused.
        std::string earlier;
        std::string line;  // what `check` says of it, after "warning: " when it is taken
        // The .DATs that the command-line merge into it leaves packed, each deflated
        // one in turn, the later's record taking the earlier's place: ours, in a
        // packet Pakmeld merged, by its field; another program's once one inflate
        // found it whole.
        std::uint64_t leftPacked = 1;
    };
    const Case cases[] = {
        {.name = "a reader's .XTI in capitals after ours",
         .write =
             [](const fs::path& archive) {
                 std::vector<ZipEntry> m = entriesOf(destinationDesc());
                 m.push_back(entry("DUSKMOOR.XTI", otherBytes(packetFiles(destinationDesc()).at("duskmoor.xti"))));
                 writeFile(archive, zipBytes(m));
             },
         .earlier = "duskmoor.xti",
         .line = "duskmoor.xti: member-replaced: replaced by the later member DUSKMOOR.XTI"},
        {.name = "the same name twice",
         .write =
             [](const fs::path& archive) {
                 std::vector<ZipEntry> m = entriesOf(destinationDesc());
                 m.push_back(entry("NOTE.TXT", "first note"));
                 m.push_back(entry("NOTE.TXT", "the later note"));
                 writeFile(archive, zipBytes(m));
             },
         .earlier = "NOTE.TXT",
         .line = "NOTE.TXT: member-replaced: replaced by the later member NOTE.TXT"},
        {.name = "one bare name in two folders",
         .write =
             [](const fs::path& archive) {
                 std::vector<ZipEntry> m = entriesOf(destinationDesc());
                 m.push_back(entry("a/N.TXT", "first"));
                 m.push_back(entry("b/N.TXT", "second"));
                 writeFile(archive, zipBytes(m));
             },
         .earlier = "",
         .line = "a/N.TXT: shared-name: the same name as another member"},
        {.name = "a merged packet as the reader leaves it",
         .write =
             [](const fs::path& archive) {
                 writeMergedPacket(archive);
                 addMember(archive, "DUSKMOOR.XTI", otherBytes(readArchiveMember(archive, "duskmoor.xti")));
             },
         .earlier = "duskmoor.xti",
         .line = "duskmoor.xti: member-replaced: replaced by the later member DUSKMOOR.XTI"},
        // The merge leaves our .DAT packed, to continue it from the old archive:
        // the later one's bytes are what must be continued.
        {.name = "our .DAT, then another program's of the same name",
         .write =
             [](const fs::path& archive) {
                 writeMergedPacket(archive);
                 std::string texts = readArchiveMember(archive, "duskmoor.dat");
                 std::transform(texts.begin(), texts.end(), texts.begin(), [](char c) {
                     return static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                 });
                 addMember(archive, "DUSKMOOR.DAT", texts);
             },
         .earlier = "duskmoor.dat",
         .line = "duskmoor.dat: member-replaced: replaced by the later member DUSKMOOR.DAT",
         .leftPacked = 2},
    };
    const std::string kNotCarried =
        "inform: Specified File is invalid: these members could not go back into the rebuilt packet: ";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir t;
        const fs::path archive = t / "duskmoor.999";
        c.write(archive);
        const Outcome o = takeUp(archive);
        if (c.earlier.empty()) {
            EXPECT_EQ(o.check.status, 1);
            EXPECT_EQ(o.check.out, c.line + "\n");
            EXPECT_EQ(o.validationDialogs, std::vector<std::string>{kNotCarried + "a/N.TXT (the same name as another member)."});
            EXPECT_EQ(o.validationWarnings, std::vector<std::string>{});
            EXPECT_EQ(o.destChosen, "*");
            EXPECT_EQ(o.asDestination.status, 1);
            EXPECT_EQ(o.asSource.status, 1);
            EXPECT_NE(o.asSource.err.find("Source file is invalid"), std::string::npos) << o.asSource.err;
            // Nothing was rebuilt from either.
            EXPECT_TRUE(o.destinationBytes == readFile(archive));
            EXPECT_EQ(differences(o.sourceMerged, packetFiles(destinationDesc())), "");
            continue;
        }
        // The packet as the later member leaves it, taken up the same ways.
        fs::create_directories(t / "reference");
        writeWithout(archive, t / "reference" / "duskmoor.999", c.earlier);
        const Outcome r = takeUp(t / "reference" / "duskmoor.999");
        ASSERT_EQ(r.check.out, "ok\n");

        EXPECT_EQ(o.check.status, 0);
        EXPECT_EQ(o.check.out, "warning: " + c.line + "\nok\n");
        EXPECT_EQ(o.validationDialogs, std::vector<std::string>{});
        EXPECT_EQ(o.validationWarnings, std::vector<std::string>{"warning: " + c.line});
        EXPECT_EQ(o.destChosen, "duskmoor.999");
        EXPECT_EQ(o.asDestination.status, 0) << o.asDestination.err;
        EXPECT_EQ(o.datsLeftPacked, c.leftPacked);
        EXPECT_EQ(o.asDestination.err, "pakmeld-cli: " + o.destinationPath.string() + ": warning: " + c.line + "\n");
        EXPECT_EQ(o.asSource.status, 0) << o.asSource.err;
        EXPECT_EQ(o.asSource.err, "pakmeld-cli: " + o.sourcePath.string() + ": warning: " + c.line + "\n");
        // One member of the name, holding what the later member holds: each
        // rebuilt archive is the one rebuilt from the packet without the earlier.
        EXPECT_EQ(o.windowListing, r.windowListing);
        EXPECT_EQ(differences(o.windowMerged, r.windowMerged), "");
        EXPECT_EQ(o.destinationListing, r.destinationListing);
        EXPECT_EQ(differences(o.destinationMerged, r.destinationMerged), "");
        EXPECT_EQ(o.sourceListing, r.sourceListing);
        EXPECT_EQ(differences(o.sourceMerged, r.sourceMerged), "");
        // (A source's other files are not merged: its NOTE.TXT stays behind.)
        for (const auto* listing : {&o.windowListing, &o.destinationListing}) {
            EXPECT_EQ(spellings(*listing, c.earlier).size(), 1u) << c.earlier;
        }
        // And the window's merge went through: the source's text follows the destination's.
        EXPECT_NE(memberNamed(o.windowMerged, "duskmoor.dat").find("from the source"), std::string::npos);
    }
}

}  // namespace
}  // namespace pakmeld::testing
