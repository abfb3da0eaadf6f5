// Archives and member files built to attack or confuse, each used as the
// destination (validation, a merge into it, a purge) and as a source (merged
// into a good destination). Each ends with a clear message or a clean skip,
// nothing is written outside the work areas, and nothing crashes.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <iostream>

#include "base/file_ops.h"
#include "ops/clock.h"
#include "ops/archive.h"
#include "ops/merge_driver.h"
#include "ops/packet_rules.h"
#include "ops/purge.h"
#include "ops/validate.h"
#include "packet/codec.h"
#include "tests/support/answering_host.h"
#include "tests/support/op_bench.h"
#include "tests/support/packet_builder.h"
#include "tests/support/undo_support.h"
#include "tests/support/tree_snapshot.h"
#include "tests/support/zip_writer.h"

namespace pakmeld::testing {
namespace {

using namespace std::chrono;

// The purge counts its 30 days back from this fixed date. The oldest message in these packets is
// of 16 Dec 26, four days earlier, so a purge has nothing to delete and kPurged can say 0.
const ops::FixedClock kToday{year{2026} / December / 20};

// The good packet on the other side of every run: two messages in area 1.
PacketDesc goodPacket() {
    PacketDesc p;
    // Two messages here and one in hostileBase() make the 3 that kMerged and kPurged name,
    // whichever packet is the destination.
    p.areas = {{"1", "GENERAL", "General", {datedMessage("19 Dec 26  10:00:00", "good one"), datedMessage("18 Dec 26  10:00:00", "good two")}}};
    p.newFiles = std::vector<std::string>{"GOOD.ZIP"};
    return p;
}

// The packet that each case takes apart: one message in area 2.
PacketDesc hostileBase() {
    PacketDesc p;
    p.areas = {{"2", "TECH", "Technics", {datedMessage("17 Dec 26  10:00:00", "hostile text")}}};
    p.newFiles = std::vector<std::string>{"HOSTILE.ZIP"};
    return p;
}

using Members = std::vector<ZipEntry>;

ZipEntry plainMember(std::string name, std::string data) {
    ZipEntry e;
    e.name = std::move(name);
    e.data = std::move(data);
    return e;
}

Members membersOf(const PacketDesc& p) {
    Members out;
    for (const auto& [name, content] : packetFiles(p)) out.push_back(plainMember(name, content));
    return out;
}

// The search takes the first exact match, case included. The reference points into the vector: a
// push_back may move the entries and leave it dangling, so a row that adds members must copy what
// it needs first.
ZipEntry& member(Members& members, const std::string& name) {
    for (auto& m : members) {
        if (m.name == name) return m;
    }
    throw std::runtime_error("no member " + name);
}

// Rewrites one field of every .FTI record of the hostile packet.
std::string withFti(const std::function<void(packet::FtiRecord&)>& change) {
    std::string fti = packetFiles(hostileBase()).at("duskmoor.fti");
    for (std::size_t at = 0; at + packet::FtiRecord::kSize <= fti.size(); at += packet::FtiRecord::kSize) {
        packet::FtiRecord r;
        std::copy_n(fti.begin() + static_cast<std::ptrdiff_t>(at), packet::FtiRecord::kSize, r.bytes().begin());
        change(r);
        fti.replace(at, packet::FtiRecord::kSize, bytesOf(r.bytes()));
    }
    return fti;
}

// One row of the table. The first dialog of asDestination and of asSource also tells whether the
// packet is accepted: the test compares it with kMerged and expects that to agree with `rule`
// being "ok". Neither list may be empty, as front() is called on both.
struct Case {
    const char* name;
    // The archive's bytes; `root` is the test's directory, for absolute names inside it.
    std::function<std::string(const fs::path& root)> archive;
    // Beginnings of the dialogs, in order: as the destination, then as a source.
    std::vector<std::string> asDestination;
    std::vector<std::string> asSource;
    // The rule book's first refusal, as `pakmeld-cli check` reports it: "ok" for a
    // packet the operations accept, "no archive" for one that does not open.
    std::string rule = "ok";
};

// Dialogs are matched by their beginnings, byte for byte, so the wording, spelling and spacing of
// these strings must be those of the program.
const std::string kMerged = "confirm: Merge successfully. Now you have 3 messages";
const std::string kPurged = "inform: Purge sucessfully. Now destination packet contains 3 messages . 0 were deleted";
// This is also the beginning of kNotCarried, so a row that expects it would match that longer
// dialog too. The `rule` of the row tells the two refusals apart.
const std::string kNotAPacket = "inform: Specified File is invalid";
const std::string kSourceInvalid = "inform: Source file is invalid";
const std::string kNotCarried = "inform: Specified File is invalid: these members could not go back into the rebuilt packet: ";

std::string zipOf(Members members) { return zipBytes(members); }

// An accepted row expects a merge and a purge as the destination, a merge as the source, and
// leaves `rule` at "ok". A refused row expects one dialog on either side: a refused destination
// ends before the merge, and a refused source ends the merge.
std::vector<Case> cases() {
    return {
        {"member names that climb out",
         [](const fs::path& root) {
             // The row expects a normal merge, so the packet must be found under the bare names
             // with the folders cut off. The relative names, if followed, would land among the
             // files that outside() watches: from a/b/app/work1, `../` is a/b/app and `../../` is
             // a/b.
             Members m = membersOf(hostileBase());
             member(m, "duskmoor.inf").name = "../duskmoor.inf";
             member(m, "duskmoor.mix").name = "../../duskmoor.mix";
             member(m, "duskmoor.fti").name = "../../../sentinel/duskmoor.fti";
             member(m, "duskmoor.dat").name = (root / "a" / "duskmoor.dat").string();  // absolute
             member(m, "duskmoor.xti").name = "/duskmoor.xti";
             return zipOf(m);
         },
         {kMerged, kPurged},
         {kMerged}},
        {"drive letters and backslashes",
         [](const fs::path&) {
             // On POSIX systems a backslash is an ordinary character in a file name. The row
             // expects a merge, so the unpacking has to treat it as a separator as well and drop
             // the drive letter.
             Members m = membersOf(hostileBase());
             member(m, "duskmoor.inf").name = "C:\\duskmoor.inf";
             member(m, "duskmoor.mix").name = "..\\..\\duskmoor.mix";
             member(m, "duskmoor.fti").name = "C:\\BBS\\..\\..\\duskmoor.fti";
             member(m, "duskmoor.dat").name = "\\\\server\\share\\duskmoor.dat";
             member(m, "newfiles.bw").name = "a/b\\..\\newfiles.bw";
             return zipOf(m);
         },
         {kMerged, kPurged},
         {kMerged}},
        {"a symbolic link member",
         [](const fs::path&) {
             Members m = membersOf(hostileBase());
             ZipEntry& inf = member(m, "duskmoor.inf");
             // A link member's data is its target. From a work area such as a/b/app/work1 four
             // levels up is the test's directory, so the link would lead to sentinel/keep.txt,
             // which Field writes and outside() watches.
             inf.data = "../../../../sentinel/keep.txt";
             inf.symlink = true;
             inf.deflate = false;
             return zipOf(m);
         },
         {kNotCarried + "duskmoor.inf (not a plain file)."},
         {kSourceInvalid},
         "member-not-carried"},
        {"an encrypted member",
         [](const fs::path&) {
             Members m = membersOf(hostileBase());
             member(m, "duskmoor.dat").encrypted = true;
             return zipOf(m);
         },
         {kNotCarried + "duskmoor.dat (encrypted)."},
         {kSourceInvalid},
         "member-not-carried"},
        {"two members whose names differ only in case",
         [](const fs::path&) {
             Members m = membersOf(hostileBase());
             // plainMember takes the data by value, so it is copied before push_back can move the
             // entries. The copies hold the same bytes as the originals, so the merge gives 3
             // messages; expectContained checks that no two names differing only in case stay side
             // by side.
             m.push_back(plainMember("DUSKMOOR.MIX", member(m, "duskmoor.mix").data));
             m.push_back(plainMember("Duskmoor.Dat", member(m, "duskmoor.dat").data));
             return zipOf(m);
         },
         // The later of each replaces the earlier, as an unpack in order does.
         {kMerged, kPurged},
         {kMerged}},
        {"an index cut in the middle of a record",
         [](const fs::path&) {
             Members m = membersOf(hostileBase());
             member(m, "duskmoor.fti").data.resize(packet::FtiRecord::kSize / 2);
             return zipOf(m);
         },
         {kNotAPacket},
         {kSourceInvalid},
         "fti-partial-record"},
        {"an area index cut in the middle of a record",
         [](const fs::path&) {
             Members m = membersOf(hostileBase());
             // The length 4 is needed: without it the string would end at the first zero byte and
             // hold just "3". Four bytes then stand after the last whole record.
             member(m, "duskmoor.mix").data += std::string("3\0\0\0", 4);
             return zipOf(m);
         },
         {kNotAPacket},
         {kSourceInvalid},
         "mix-partial-record"},
        {".MIX counts larger than the .FTI",
         [](const fs::path&) {
             Members m = membersOf(hostileBase());
             std::string& mix = member(m, "duskmoor.mix").data;
             // Bytes 6 and 7 of the first record hold the area's message count, low byte first. It
             // now claims 40 messages where the .FTI has one header.
             const auto claimed = *packet::wordToBytes(40);
             mix[6] = static_cast<char>(claimed[0]);
             mix[7] = static_cast<char>(claimed[1]);
             return zipOf(m);
         },
         {kNotAPacket},
         {kSourceInvalid},
         "mix-count-too-large"},
        {"msgptr beyond the .DAT",
         [](const fs::path&) {
             Members m = membersOf(hostileBase());
             member(m, "duskmoor.fti").data = withFti([](packet::FtiRecord& r) { r.msgptr = *packet::longToBytes(1 << 20); });
             return zipOf(m);
         },
         {kNotAPacket},
         {kSourceInvalid},
         "text-beyond-dat"},
        {"msglength beyond the .DAT",
         [](const fs::path&) {
             Members m = membersOf(hostileBase());
             // The value still fits in 32 signed bits, but adding an offset of 16 reaches 2^31.
             // The end of a text must be worked out in a wider type, or the sum would overflow and
             // could seem to lie inside the .DAT.
             member(m, "duskmoor.fti").data = withFti([](packet::FtiRecord& r) { r.msglength = *packet::longToBytes(0x7FFFFFF0); });
             return zipOf(m);
         },
         {kNotAPacket},
         {kSourceInvalid},
         "text-beyond-dat"},
        {"reader-file names that climb out or name a member",
         [](const fs::path&) {
             PacketDesc p = hostileBase();
             // From a work area `../../keep` is a/b/keep, and from the work directory it is
             // a/keep; Field writes both, so a change or a deletion shows. DUSKMOOR.DAT names the
             // packet's own texts in another case, and reader.txt is the one entry with an
             // ordinary extra file behind it.
             p.readerFiles = {"../../keep", "/etc/passwd", "..\\..\\keep", "DUSKMOOR.DAT", "reader.txt"};
             p.extraFiles["reader.txt"] = "read me";
             return zipOf(membersOf(p));
         },
         {kMerged, kPurged},
         {kMerged}},
        {"a file that is not a ZIP",
         [](const fs::path&) { return std::string("PK\x03\x04 but nothing after it that a ZIP would hold"); },
         {kNotAPacket},
         {kSourceInvalid},
         "no archive"},
        {"a member that inflates beyond its declared size",
         [](const fs::path&) {
             Members m = membersOf(hostileBase());
             member(m, "duskmoor.dat").data = std::string(100000, 'x');
             member(m, "duskmoor.dat").declaredSize = 3;
             return zipOf(m);
         },
         {kNotCarried + "duskmoor.dat (damaged, or not of its declared size)."},
         {kSourceInvalid},
         "member-not-carried"},
        {"a member whose CRC is wrong",
         [](const fs::path&) {
             Members m = membersOf(hostileBase());
             // Data and declared size still agree, so the checksum alone can give this member
             // away.
             member(m, "duskmoor.dat").crc = 0xDEADBEEF;
             return zipOf(m);
         },
         {kNotCarried + "duskmoor.dat (damaged, or not of its declared size)."},
         {kSourceInvalid},
         "member-not-carried"},
        // Offsets and lengths of 2^31 and more were read as 0: a purge erased an
        // intact text or copied part of another's.
        {"msgptr of 2^31 and more",
         [](const fs::path&) {
             Members m = membersOf(hostileBase());
             // 0x80000000 is 2,147,483,648, one more than a signed 32-bit number holds, so the
             // field is written through the unsigned conversion.
             member(m, "duskmoor.fti").data =
                 withFti([](packet::FtiRecord& r) { r.msgptr = *packet::unsignedLongToBytes(0x80000000LL); });
             return zipOf(m);
         },
         {kNotAPacket},
         {kSourceInvalid},
         "text-beyond-dat"},
        {"msglength of 2^31 and more",
         [](const fs::path&) {
             Members m = membersOf(hostileBase());
             // 4,294,967,295 has all 32 bits set and would read as -1 in a signed field, which a
             // plain test against the size of the .DAT would let through.
             member(m, "duskmoor.fti").data =
                 withFti([](packet::FtiRecord& r) { r.msglength = *packet::unsignedLongToBytes(0xFFFFFFFFLL); });
             return zipOf(m);
         },
         {kNotAPacket},
         {kSourceInvalid},
         "text-beyond-dat"},
        // The merge added the messages the counts claimed and deleted the source.
        {".MIX counts that cover fewer headers than the .FTI holds",
         [](const fs::path&) {
             PacketDesc p = hostileBase();
             p.areas[0].messages.push_back(datedMessage("16 Dec 26  10:00:00", "second hostile"));
             Members m = membersOf(p);
             // Lowers the low byte of the count from 2 to 1; the high byte is 0 already. One
             // header in the .FTI then belongs to no area.
             member(m, "duskmoor.mix").data[6] = 1;
             return zipOf(m);
         },
         {kNotAPacket},
         {kSourceInvalid},
         "mix-count-too-small"},
        // Reading stopped at it: the purge dropped every later message as deleted.
        {"a .MIX area number that repeats the one before it",
         [](const fs::path&) {
             PacketDesc p = hostileBase();
             p.areas.push_back({"3", "MORE", "More", {datedMessage("16 Dec 26  10:00:00", "later text")}});
             Members m = membersOf(p);
             std::string& mix = member(m, "duskmoor.mix").data;
             // The first 6 bytes of a record are the area number. Copying them over the second
             // record's makes both say area 2 and leaves the second count alone, so the counts
             // still add up to the 2 headers and the repeated number is the one thing wrong.
             std::copy_n(mix.begin(), 6, mix.begin() + packet::MixRecord::kSize);
             return zipOf(m);
         },
         {kNotAPacket},
         {kSourceInvalid},
         "mix-area-repeated"},
        // Every message left the index of the rebuilt destination. The later one
        // is the packet's .MIX now, and its counts do not cover the .FTI.
        {"two members of one name, the second empty",
         [](const fs::path&) {
             Members m = membersOf(hostileBase());
             m.push_back(plainMember("duskmoor.mix", ""));
             return zipOf(m);
         },
         {kNotAPacket},
         {kSourceInvalid},
         "mix-count-too-small"},
        {"a member whose name starts with a dot",
         [](const fs::path&) {
             Members m = membersOf(hostileBase());
             // The packet's own files are intact. The extra member alone gets it refused, since a
             // rebuild that could not put it back would lose it.
             m.push_back(plainMember(".profile", "kept"));
             return zipOf(m);
         },
         {kNotCarried + ".profile (name starts with a dot)."},
         {kSourceInvalid},
         "member-not-carried"},
        {"a member name with control characters",
         [](const fs::path&) {
             Members m = membersOf(hostileBase());
             // The escape ends at the dot, which is no hexadecimal digit. The dialog spells the
             // character out as \x07 in place of the raw byte.
             m.push_back(plainMember("NOTE\x07.TXT", "kept"));
             return zipOf(m);
         },
         {kNotCarried + "NOTE\\x07.TXT (control characters in the name)."},
         {kSourceInvalid},
         "member-not-carried"},
        {"two members that share a bare name in different folders",
         [](const fs::path&) {
             Members m = membersOf(hostileBase());
             // With the folders cut off both would be NOTE.TXT in one directory. Unlike full names
             // that differ only in case, where the later replaces the earlier, these two are
             // refused, and the dialog names the first.
             m.push_back(plainMember("a/NOTE.TXT", "first"));
             m.push_back(plainMember("b/NOTE.TXT", "second"));
             return zipOf(m);
         },
         {kNotCarried + "a/NOTE.TXT (the same name as another member)."},
         {kSourceInvalid},
         "shared-name"},
        {"a member that declares less than it holds, besides the packet",
         [](const fs::path&) {
             Members m = membersOf(hostileBase());
             ZipEntry note = plainMember("NOTE.TXT", std::string(5000, 'n'));
             note.declaredSize = 10;
             m.push_back(note);
             return zipOf(m);
         },
         {kNotCarried + "NOTE.TXT (damaged, or not of its declared size)."},
         {kSourceInvalid},
         "member-not-carried"},
        // It ended in "disk full or write-protected?", which was not the cause.
        {"a member name of 300 bytes",
         [](const fs::path&) {
             Members m = membersOf(hostileBase());
             // 296 letters and `.txt` make 300 bytes, over the 255 that common Linux file systems
             // allow for one name.
             m.push_back(plainMember(std::string(296, 'n') + ".txt", "long"));
             return zipOf(m);
         },
         {kNotCarried + std::string(296, 'n') + ".txt (name too long)."},
         {kSourceInvalid},
         "member-not-carried"},
    };
}

// A work directory and a work-area root with files all around them, so that a
// write which climbs out of either lands among files the test watches.
class Field {
public:
    // Members are built in the order they are declared: the two paths need temp, and host needs
    // session. Destruction runs the other way, so the directory outlives the rest.
    TempDir temp;
    fs::path packets = temp / "a" / "b" / "packets";
    fs::path app = temp / "a" / "b" / "app";
    ops::Session session;
    AnsweringHost host{session, false};
    FakePacketList list;

    Field() {
        fs::create_directories(packets);
        fs::create_directories(app);
        fs::create_directories(temp / "sentinel");
        writeFile(temp / "sentinel" / "keep.txt", "keep");
        writeFile(temp / "a" / "keep", "a");
        writeFile(temp / "a" / "b" / "keep", "b");
        session.workPath.set(packets.string(), ops::Session::kWorkPathWidth);
        session.workRoot = app;
        session.streamKey = kTestKey;
        list.directory = packets.string();
    }

    // Everything but the work areas and the work directory.
    std::map<std::string, std::string> outside() const {
        // What the listed directories hold is left out. The entries of the work areas themselves
        // are then erased, because the constructor does not make them and a run that does would
        // show up as a difference.
        auto tree = treeSnapshot(temp.path(), {"a/b/packets", "a/b/app/work1", "a/b/app/work2", "a/b/app/work3"});
        for (const char* area : {"a/b/app/work1/", "a/b/app/work2/", "a/b/app/work3/"}) tree.erase(area);
        return tree;
    }

    void merge(const std::string& source) {
        list.entries = {{source, true}};
        ops::mergePackets(session, host, list);
    }

    // The checks that hold after every run, whatever the case.
    void expectContained(const std::map<std::string, std::string>& before) const {
        EXPECT_EQ(treeDifference(before, outside()), "") << "written outside the work areas";
        std::vector<std::string> archives;
        for (const auto& entry : fs::directory_iterator(packets)) archives.push_back(entry.path().filename().string());
        std::sort(archives.begin(), archives.end());
        // The undo set of a merge that went through is the program's own.
        EXPECT_EQ(withoutUndoSets(archives), (std::vector<std::string>{"duskmoor.999", "duskmoor.mo1"}))
            << "the work directory changed";
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(session.work2())) {
            // is_regular_file() follows links, so a link to a regular file would pass without the
            // second test.
            EXPECT_TRUE(entry.is_regular_file() && !entry.is_symlink()) << entry.path();
            names.push_back(entry.path().filename().string());
        }
        for (std::size_t i = 0; i < names.size(); ++i) {
            for (std::size_t j = i + 1; j < names.size(); ++j) {
                EXPECT_FALSE(base::sameNameIgnoringCase(names[i], names[j])) << names[i] << " and " << names[j];
            }
        }
    }
};

// The first refusal of the rule book over the archive, unpacked as `pakmeld-cli
// check` unpacks it.
std::string firstRefusal(const std::string& archiveBytes) {
    TempDir dir;
    writeFile(dir / "duskmoor.999", archiveBytes);
    fs::create_directories(dir / "packet");
    const ops::UnpackResult unpacked = ops::unpackPacket(dir / "duskmoor.999", dir / "packet", "*.*", nullptr);
    if (!unpacked.opened) return "no archive";
    const ops::RuleReport report = ops::checkUnpackedPacket(unpacked, dir / "packet", "duskmoor");
    return report.sound() ? "ok" : report.refusals.front().rule;
}

// A dialog that starts with the expected text is replaced by that text, and another stays whole,
// so a failed comparison shows the real wording. With one text expected, a second dialog has no
// partner and stays whole, and a missing one leaves the result shorter; both make the comparison
// fail.
std::vector<std::string> dialogsMatch(const std::vector<std::string>& dialogs, const std::vector<std::string>& expected) {
    std::vector<std::string> shown;
    for (std::size_t i = 0; i < dialogs.size(); ++i) {
        const bool matches = i < expected.size() && dialogs[i].rfind(expected[i], 0) == 0;
        shown.push_back(matches ? expected[i] : dialogs[i]);
    }
    return shown;
}

// Takes a row through three runs, each in directories of its own: the rule book alone, the archive
// as the destination, and the archive as a source. The first run must agree with the dialogs of
// the other two, so the rules and the operations cannot drift apart unnoticed.
TEST(HostilePacketTest, EachAttackEndsInAMessageOrASkipAndStaysInsideTheWorkAreas) {
    const auto all = cases();
    for (const Case& c : all) {
        SCOPED_TRACE(c.name);
        {
            SCOPED_TRACE("as `check` sees it");
            TempDir root;
            const std::string rule = firstRefusal(c.archive(root.path()));
            EXPECT_EQ(rule, c.rule);
            // One rule book: what the check passes, the operations take, and the other way round.
            EXPECT_EQ(rule == "ok", c.asDestination.front() == kMerged);
            EXPECT_EQ(rule == "ok", c.asSource.front() == kMerged);
        }
        {
            SCOPED_TRACE("as the destination");
            Field f;
            // The archive is built with this Field's own directory, so an absolute name in it
            // points into the tree that outside() watches.
            writeFile(f.packets / "duskmoor.999", c.archive(f.temp.path()));
            writePacketArchive(goodPacket(), f.packets / "duskmoor.mo1");
            const auto before = f.outside();
            ops::validateDestinationPacket(f.session, f.host, "duskmoor.999");
            // A refused destination leaves "*" as the name, and the row's single dialog means that
            // nothing more may run.
            if (f.session.destName.value != "*") {
                f.merge("duskmoor.mo1");
                ops::purgePacketDays(f.session, f.host, kToday, 30);
            }
            EXPECT_EQ(dialogsMatch(f.host.dialogs(), c.asDestination), c.asDestination);
            f.expectContained(before);
        }
        {
            SCOPED_TRACE("as a source");
            Field f;
            writePacketArchive(goodPacket(), f.packets / "duskmoor.999");
            writeFile(f.packets / "duskmoor.mo1", c.archive(f.temp.path()));
            const auto before = f.outside();
            ops::validateDestinationPacket(f.session, f.host, "duskmoor.999");
            // The good packet must be accepted first. Without a destination the merge would say
            // nothing about the source, so the whole test stops.
            ASSERT_EQ(f.session.destName.value, "duskmoor.999");
            f.merge("duskmoor.mo1");
            EXPECT_EQ(dialogsMatch(f.host.dialogs(), c.asSource), c.asSource);
            f.expectContained(before);
            if (c.asSource.front() == kMerged) {
                // The source's texts follow the destination's, and nothing a header
                // named replaced them.
                EXPECT_EQ(readArchiveMember(f.packets / "duskmoor.999", "duskmoor.dat"),
                          packetFiles(goodPacket()).at("duskmoor.dat") + packetFiles(hostileBase()).at("duskmoor.dat"));
            }
        }
    }
    std::cout << "[reliability] hostile packets: " << all.size() << " cases, each as destination and as source ("
              << 2 * all.size() << " runs), no crash, nothing written outside the work areas\n";
}

}  // namespace
}  // namespace pakmeld::testing
