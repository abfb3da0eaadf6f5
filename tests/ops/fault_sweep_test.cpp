// Every file operation of a validation, a merge of two sources and a purge made
// to fail in turn, one per run, for every operation index the clean run performs.
// After each: the archive is the old one byte for byte or wholly the new one, the
// sources are intact, work2 is as before or marked for a reselection, the user
// was told, no stray file lies in the work directory, and a run without the fault
// then gives the clean result.
#include <gtest/gtest.h>
#include <zip.h>

#include <chrono>
#include <functional>
#include <iostream>
#include <optional>

#include "ops/clock.h"
#include "ops/merge_driver.h"
#include "ops/merge_ledger.h"
#include "ops/messages.h"
#include "ops/purge.h"
#include "ops/undo.h"
#include "ops/undo_set.h"
#include "ops/validate.h"
#include "ops/work_copy.h"
#include "rebuild/merge_ledger.h"
#include "rebuild/scan_record.h"
#include "tests/support/answering_host.h"
#include "tests/support/counting_fault.h"
#include "tests/support/held_packet.h"
#include "tests/support/op_bench.h"
#include "tests/support/packet_builder.h"
#include "tests/support/tree_snapshot.h"
#include "tests/support/undo_support.h"
#include "tests/rebuild/deflate_fixtures.h"

namespace pakmeld::testing {
namespace {

using namespace std::chrono;
using Files = std::map<std::string, std::string>;

const ops::FixedClock kToday{year{2026} / December / 20};

// Small packets: the sweep runs once per operation index, and a packet this size
// already reaches every kind of operation.
PacketDesc destination() {
    PacketDesc p;
    p.areas = {{"1", "GENERAL", "General", {datedMessage("19 Dec 26  10:00:00", "recent"), datedMessage("01 Oct 26  10:00:00", "old")}},
               {"3", "FILES", "Files", {datedMessage("02 Oct 26  10:00:00", "old file news")}}};
    p.newFiles = std::vector<std::string>{"DEST.ZIP"};
    p.readerFiles = {"bulletin"};
    p.extraFiles["bulletin"] = "the sysop's bulletin";
    return p;
}

PacketDesc source(std::string area, std::string reader) {
    PacketDesc p;
    p.areas = {{area, "AREA" + area, "Area " + area, {datedMessage("20 Dec 26  08:00:00", "new in " + area)}}};
    p.newFiles = std::vector<std::string>{"SRC" + area + ".ZIP"};
    p.readerFiles = {reader};
    p.extraFiles[reader] = "reader file " + reader;
    return p;
}

// A work directory and a work-area root of their own.
struct Scene {
    TempDir temp;
    fs::path packets = temp / "packets";
    ops::Session session;
    AnsweringHost host{session, true};
    FakePacketList list;

    Scene() {
        fs::create_directories(packets);
        fs::create_directories(temp / "app");
        session.workPath.set(packets.string(), ops::Session::kWorkPathWidth);
        session.workRoot = temp / "app";
        session.streamKey = kTestKey;
        list.directory = packets.string();
    }

    // The destination as a validation leaves it.
    void validated() {
        writePacketArchive(destination(), packets / "duskmoor.999");
        writePacketFiles(destination(), session.work2());
        session.destName.set("duskmoor.999", ops::Session::kDestNameWidth);
        bindWork2(session);
    }
    void selectSources() {
        list.entries = {{"duskmoor.mo1", true}, {"duskmoor.mo2", true}};
    }
    std::string archiveBytes() const {
        return fs::exists(packets / "duskmoor.999") ? readFile(packets / "duskmoor.999") : std::string();
    }
    bool informed() const {
        for (const auto& line : host.dialogs()) {
            if (line.rfind("inform: ", 0) == 0) return true;
        }
        return false;
    }

    // What the scene held before the operation ran (archives carry the time they
    // were written, so each scene is compared with its own).
    Files packetsBefore, work2Before;
    Files work2HeldBefore;  // work2's packet, a .DAT left packed standing for its member
    Files original;  // the work directory before an undone change
    void takeBaseline() {
        packetsBefore = snapshot(packets);
        work2Before = snapshot(session.work2());
        work2HeldBefore = fs::exists(packets / "duskmoor.999") ? heldPacket(session.work2(), packets / "duskmoor.999")
                                                                : Files{};
    }
};

// Runs `operation` once to count its operations, then once per index with that
// operation failing, judging each run with `judge`.
void sweep(const char* what, const std::function<void(Scene&)>& prepare, const std::function<void(Scene&)>& operation,
           const std::function<void(Scene& clean, Scene& faulted)>& judge) {
    Scene clean;
    prepare(clean);
    clean.takeBaseline();
    int total = 0;
    {
        CountingFault counter;
        operation(clean);
        total = counter.count();
    }
    EXPECT_GT(total, 0) << what << ": the clean run asked about no file operation";
    for (int k = 1; k <= total; ++k) {
        Scene s;
        prepare(s);
        s.takeBaseline();
        std::optional<base::IoOp> failed;
        {
            CountingFault fault(k);
            operation(s);
            failed = fault.failed();
        }
        SCOPED_TRACE(std::string(what) + ": operation " + std::to_string(k) + " of " + std::to_string(total) + " (" +
                     (failed ? ioOpName(*failed) : std::string("not reached")) + ") failed");
        judge(clean, s);
        if (::testing::Test::HasFailure()) break;  // one run's report is enough to go on
    }
    std::cout << "[reliability] fault sweep, " << what << ": " << total << " fault points covered\n";
}

// The work directory holds only the packets named, nothing hidden or temporary
// but an undo set (judged on its own).
void expectOnlyArchives(const Scene& s, std::vector<std::string> names) {
    std::vector<std::string> present;
    for (const auto& entry : fs::directory_iterator(s.packets)) present.push_back(entry.path().filename().string());
    present = withoutUndoSets(present);
    std::sort(present.begin(), present.end());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(present, names) << "a stray file in the work directory";
}

// A run that changed the packet never told the user that it did not.
void expectNoWordOfNoChange(Scene& s) {
    for (const std::string& shown : s.host.dialogs()) {
        EXPECT_EQ(shown.find("not changed"), std::string::npos) << "the packet was changed, yet: " << shown;
        EXPECT_EQ(shown.find("unchanged"), std::string::npos) << "the packet was changed, yet: " << shown;
    }
}

TEST(FaultSweepTest, Validation) {
    auto prepare = [](Scene& s) {
        // A packet chosen while duskmoor.999 exists: the rename clashes and the
        // answer Yes replaces it. work2 holds a crashed merge's leftovers.
        writePacketArchive(destination(), s.packets / "duskmoor.mo1");
        writePacketArchive(source("9", "other"), s.packets / "duskmoor.999");
        writePacketFiles(source("8", "stale"), s.session.work2());
        ASSERT_TRUE(ops::writeWorkCopy(s.session.work2(), {.origin = std::nullopt, .unfinished = true, .streams = {}}));
    };
    auto validate = [](Scene& s) { ops::validateDestinationPacket(s.session, s.host, "duskmoor.mo1"); };
    sweep("validation", prepare, validate, [&](Scene& clean, Scene& s) {
        // The chosen archive keeps its name or has replaced duskmoor.999, which
        // its undo set then keeps.
        const Files& before = s.packetsBefore;
        const Files after = snapshot(s.packets);
        Files replaced{{"duskmoor.999", before.at("duskmoor.mo1")}};
        const bool isReplaced = withoutUndoSets(after) == replaced;
        EXPECT_TRUE(after == before || isReplaced) << treeDifference(before, after);
        if (isReplaced) expectNoWordOfNoChange(s);
        const std::string dest = s.session.destName.value;
        if (dest == "*") {
            EXPECT_TRUE(s.informed()) << "an invalid destination without a word";
        } else {
            // A destination is only ever set over a work2 that holds its whole packet.
            ASSERT_TRUE(fs::exists(s.packets / dest)) << "DestName names no archive: " << dest;
            EXPECT_EQ(treeDifference(archiveMembers(s.packets / dest).value_or(Files{}),
                                     withoutRecord(heldPacket(s.session.work2(), s.packets / dest))),
                      "")
                << "work2 does not hold the packet " << dest;
        }
        if (!isReplaced || dest != clean.session.destName.value) {
            EXPECT_TRUE(s.informed()) << "a failed rename or overwrite without a word";
        }
        if (!isReplaced) return;
        // Whatever failed, the packet replaced comes back, and the chosen one under its name.
        ASSERT_EQ(ops::undoStateOf(s.packets / "duskmoor.999", s.session.streamKey).kind,
                  ops::UndoState::Kind::Available)
            << "duskmoor.999 was replaced without an undo set";
        AnsweringHost yes(s.session, true);
        EXPECT_EQ(ops::undoLastChange(s.packets / "duskmoor.999", "duskmoor.999", yes, s.session.streamKey),
                  ops::UndoOutcome::Undone)
            << ::testing::PrintToString(yes.transcript);
        EXPECT_EQ(treeDifference(before, snapshot(s.packets)), "") << "the undo did not give back the state before";
    });
}

// Judges a merge or a purge run against the clean one: the archive and work2
// together are the old packet or the new one (or work2 is marked), and a run
// without the fault then gives the clean result.
void judgeRebuild(const std::function<void(Scene&)>& operation, Scene& clean, Scene& s,
                  const std::vector<std::string>& sources) {
    const std::string oldArchive = s.packetsBefore.at("duskmoor.999");
    // A .DAT that the run unpacked from the old archive is still the old packet.
    const Files oldWork2 = s.work2HeldBefore;
    const Files newWork2 = heldPacket(clean.session.work2(), clean.packets / "duskmoor.999");
    const auto newMembers = archiveMembers(clean.packets / "duskmoor.999");
    ASSERT_TRUE(newMembers.has_value());

    const bool archiveOld = s.archiveBytes() == oldArchive;
    const bool archiveNew = !archiveOld && archiveMembers(s.packets / "duskmoor.999") == newMembers;
    ASSERT_TRUE(archiveOld || archiveNew) << "the archive is neither the old one nor wholly the new one:\n"
                                          << treeDifference(*newMembers, archiveMembers(s.packets / "duskmoor.999").value_or(Files{}))
                                          << ::testing::PrintToString(s.host.transcript);

    if (archiveNew) expectNoWordOfNoChange(s);

    std::vector<std::string> present{"duskmoor.999"};
    for (const auto& name : sources) {
        if (!fs::exists(s.packets / name)) {
            EXPECT_TRUE(archiveNew) << name << " was deleted but the archive is the old one";
            continue;
        }
        present.push_back(name);
        EXPECT_EQ(readFile(s.packets / name), s.packetsBefore.at(name)) << name << " changed";
    }
    expectOnlyArchives(s, present);

    const bool marked = ops::readWorkCopy(s.session.work2()).unfinished;
    const Files work2 = marked ? Files{} : heldPacket(s.session.work2(), s.packets / "duskmoor.999");
    if (!marked) {
        EXPECT_EQ(treeDifference(withoutRecord(archiveOld ? oldWork2 : newWork2), withoutRecord(work2)), "")
            << "work2 is not the packet of the archive and carries no marker";
        EXPECT_TRUE(ops::readWorkCopy(s.session.work2()).belongsTo(s.session.destArchive()))
            << "work2 carries no marker and does not name its archive";
    }
    if (archiveOld || marked) {
        EXPECT_TRUE(s.informed()) << "the run failed without a word";
    }
    const fs::path dest = s.packets / "duskmoor.999";
    const ops::UndoState undo = ops::undoStateOf(dest, s.session.streamKey);
    if (archiveOld) {
        EXPECT_NE(undo.kind, ops::UndoState::Kind::Available) << "an undo offered for a change that never happened";
    }
    if (archiveNew) {
        // The change either keeps a set that gives back exactly the state before
        // it, or says that it kept none.
        if (undo.kind != ops::UndoState::Kind::Available) {
            const auto& dialogs = s.host.dialogs();
            EXPECT_NE(std::find(dialogs.begin(), dialogs.end(), "inform: " + ops::msg::undoNotKept("duskmoor.999").en),
                      dialogs.end())
                << "the change kept no undo set and said nothing";
            return;
        }
        AnsweringHost yes(s.session, true);
        EXPECT_EQ(ops::undoLastChange(dest, "duskmoor.999", yes, s.session.streamKey), ops::UndoOutcome::Undone)
            << ::testing::PrintToString(yes.transcript);
        EXPECT_EQ(treeDifference(s.packetsBefore, snapshot(s.packets)), "") << "the undo did not give back the state before";
        return;
    }

    // The next run, after a reselection when work2 is marked, completes as a clean one would.
    Scene& next = s;
    next.host.transcript.clear();
    if (marked) {
        ops::validateDestinationPacket(next.session, next.host, "duskmoor.999");
        ASSERT_EQ(next.session.destName.value, "duskmoor.999");
    }
    operation(next);
    EXPECT_EQ(treeDifference(*newMembers, archiveMembers(next.packets / "duskmoor.999").value_or(Files{})), "")
        << "the run after the fault did not give the clean result";
    EXPECT_EQ(treeDifference(withoutRecord(newWork2),
                             withoutRecord(heldPacket(next.session.work2(), next.packets / "duskmoor.999"))),
              "");
}

TEST(FaultSweepTest, MergeOfTwoSources) {
    auto prepare = [](Scene& s) {
        s.validated();
        writePacketArchive(source("2", "welcome"), s.packets / "duskmoor.mo1");
        writePacketArchive(source("4", "rules"), s.packets / "duskmoor.mo2");
        s.selectSources();
    };
    // Yes to the closing question: the sources go once the new archive is in place.
    auto merge = [](Scene& s) {
        s.selectSources();
        ops::mergePackets(s.session, s.host, s.list);
    };
    sweep("merge of two sources", prepare, merge, [&](Scene& clean, Scene& s) {
        judgeRebuild(merge, clean, s, {"duskmoor.mo1", "duskmoor.mo2"});
    });
}

// The destination's archive with a ledger, signed with `key`, that lists `merged`.
void listMerged(Scene& s, const PacketDesc& merged, const ops::StreamKey& key) {
    TempDir unpacked;
    writePacketFiles(merged, unpacked.path());
    const ops::SourceIdentity identity = ops::sourceIdentity(unpacked.path(), "duskmoor", nullptr);
    const std::vector<std::uint8_t> ledger = ops::ledgerBytes({{identity, 1'700'000'000}}, key);
    const fs::path archive = s.packets / "duskmoor.999";
    int error = 0;
    zip_t* za = zip_open(archive.c_str(), 0, &error);
    ASSERT_NE(za, nullptr);
    const zip_int64_t inf = zip_name_locate(za, "duskmoor.inf", 0);
    ASSERT_GE(inf, 0);
    ASSERT_EQ(zip_file_extra_field_set(za, static_cast<zip_uint64_t>(inf), rebuild::kLedgerFieldId, ZIP_EXTRA_FIELD_NEW,
                                       ledger.data(), static_cast<zip_uint16_t>(ledger.size()), ZIP_FL_CENTRAL),
              0);
    ASSERT_EQ(zip_close(za), 0);
    bindWork2(s.session);
}

// With the user's key: the ledger of the destination is read, each source's
// identity is taken, the one the ledger lists is asked about (and merged again on
// Yes), and the rebuilt archive carries the ledger of both.
TEST(FaultSweepTest, MergeOfTwoSourcesWithALedger) {
    const ops::StreamKey key{9, 9, 9};
    auto prepare = [&](Scene& s) {
        s.session.streamKey = key;
        s.validated();
        writePacketArchive(source("2", "welcome"), s.packets / "duskmoor.mo1");
        writePacketArchive(source("4", "rules"), s.packets / "duskmoor.mo2");
        listMerged(s, source("4", "rules"), key);
        s.selectSources();
    };
    auto merge = [](Scene& s) {
        s.selectSources();
        ops::mergePackets(s.session, s.host, s.list);
    };
    sweep("merge of two sources with a ledger", prepare, merge, [&](Scene& clean, Scene& s) {
        // A new archive lists what the old one did and both sources of this run.
        if (s.archiveBytes() != s.packetsBefore.at("duskmoor.999")) {
            EXPECT_EQ(ops::readLedger(s.packets / "duskmoor.999", "duskmoor.999", key).size(), 3u);
        }
        judgeRebuild(merge, clean, s, {"duskmoor.mo1", "duskmoor.mo2"});
    });
}

// A destination whose .DAT is large enough to keep its record, merged with one
// source: the rebuild continues its member, cuts the new texts off work2 while it
// writes, and leaves work2's .DAT packed once the archive is in place.
TEST(FaultSweepTest, MergeIntoALargeDestination) {
    const auto large = [](Scene& s) {
        PacketDesc p = destination();
        for (int i = 0; i < 12; ++i) p.areas[0].messages.push_back(datedMessage("18 Dec 26  10:00:00", mailText(100000, i)));
        writePacketArchive(p, s.packets / "duskmoor.999");
        writePacketFiles(p, s.session.work2());
        s.session.destName.set("duskmoor.999", ops::Session::kDestNameWidth);
        bindWork2(s.session);
        PacketDesc texts = source("2", "welcome");
        texts.areas[0].messages.push_back(datedMessage("20 Dec 26  09:00:00", mailText(150000, 40)));
        writePacketArchive(texts, s.packets / "duskmoor.mo1");
    };
    auto merge = [](Scene& s) {
        s.list.entries = {{"duskmoor.mo1", true}};
        ops::mergePackets(s.session, s.host, s.list);
    };
    sweep("merge into a large destination", large, merge,
          [&](Scene& clean, Scene& s) { judgeRebuild(merge, clean, s, {"duskmoor.mo1"}); });
}

TEST(FaultSweepTest, Purge) {
    auto prepare = [](Scene& s) { s.validated(); };
    auto purge = [](Scene& s) { ops::purgePacketDays(s.session, s.host, kToday, 30); };
    sweep("purge", prepare, purge, [&](Scene& clean, Scene& s) { judgeRebuild(purge, clean, s, {}); });
}

// A destination whose kept texts are large enough for the purge to deflate them as
// it goes and leave work2's .DAT packed beside its record: once from a work2 that
// holds the .DAT unpacked, once from one a first purge left packed, whose texts the
// fill reads and whose record goes aside.
TEST(FaultSweepTest, PurgeOfALargeDestination) {
    struct Case {
        const char* name;
        bool purgedBefore;  // a 60-day purge ran first and left work2's .DAT packed
    };
    const Case cases[] = {
        {.name = "purge of a large destination", .purgedBefore = false},
        {.name = "second purge of a large destination", .purgedBefore = true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto prepare = [&](Scene& s) {
            PacketDesc p = destination();
            for (int i = 0; i < 12; ++i) p.areas[0].messages.push_back(datedMessage("18 Dec 26  10:00:00", mailText(100000, i)));
            p.areas[0].messages.push_back(datedMessage("05 Nov 26  10:00:00", mailText(30000, 50)));
            writePacketArchive(p, s.packets / "duskmoor.999");
            writePacketFiles(p, s.session.work2());
            s.session.destName.set("duskmoor.999", ops::Session::kDestNameWidth);
            bindWork2(s.session);
            if (!c.purgedBefore) return;
            ASSERT_TRUE(ops::purgePacketDays(s.session, s.host, kToday, 60).done);
            ASSERT_TRUE(recordedStream(s.session.work2(), "duskmoor.dat", rebuild::MemberStream::Kind::Packed).has_value());
            // Only the last change can be undone: the judge undoes the swept one alone.
            fs::remove_all(ops::undoSetDir(s.packets / "duskmoor.999"));
            s.host.transcript.clear();
        };
        const auto purge = [](Scene& s) { ops::purgePacketDays(s.session, s.host, kToday, 30); };
        sweep(c.name, prepare, purge, [&](Scene& clean, Scene& s) {
            // The clean run took the path that writes no .DAT: work2's is left packed.
            ASSERT_TRUE(recordedStream(clean.session.work2(), "duskmoor.dat", rebuild::MemberStream::Kind::Packed).has_value());
            judgeRebuild(purge, clean, s, {});
        });
    }
}

void undoOf999(Scene& s) {
    (void)ops::undoLastChange(s.packets / "duskmoor.999", "duskmoor.999", s.host, s.session.streamKey);
}

// An undo run with one fault: the work directory is as before the change (the
// original), or as the change left it with its undo still on offer and the user
// told, and an undo without the fault then gives the original.
void judgeUndo(Scene& s) {
    const Files after = snapshot(s.packets);
    const bool undone = withoutUndoSets(after) == s.original;
    const bool asChanged = withoutUndoSets(after) == withoutUndoSets(s.packetsBefore);
    ASSERT_TRUE(undone || asChanged) << "neither as before the change nor as after it:\n"
                                     << treeDifference(s.original, after);
    if (undone) {
        // What is left of the set is never offered, and the next run tidies it away.
        EXPECT_NE(ops::undoStateOf(s.packets / "duskmoor.999", s.session.streamKey).kind,
                  ops::UndoState::Kind::Available);
        (void)ops::settleUndoSets(s.packets / "duskmoor.999", s.session.streamKey);
        EXPECT_EQ(treeDifference(s.original, snapshot(s.packets)), "");
        return;
    }
    EXPECT_TRUE(s.informed()) << "the undo failed without a word";
    EXPECT_EQ(ops::undoStateOf(s.packets / "duskmoor.999", s.session.streamKey).kind, ops::UndoState::Kind::Available)
        << "a failed undo lost the set";
    EXPECT_EQ(ops::undoLastChange(s.packets / "duskmoor.999", "duskmoor.999", s.host, s.session.streamKey),
              ops::UndoOutcome::Undone);
    EXPECT_EQ(treeDifference(s.original, snapshot(s.packets)), "");
}

// An undo of a merge whose sources were deleted: each of its file operations made
// to fail in turn. After each, the work directory is as the merge left it (its
// undo still on offer, and the user told) or as before the merge, byte for byte;
// an undo without the fault then gives the state before the merge.
TEST(FaultSweepTest, UndoOfAMergeWithDeletion) {
    auto prepare = [](Scene& s) {
        s.validated();
        writePacketArchive(source("2", "welcome"), s.packets / "duskmoor.mo1");
        writePacketArchive(source("4", "rules"), s.packets / "duskmoor.mo2");
        s.original = snapshot(s.packets);
        s.selectSources();
        ops::mergePackets(s.session, s.host, s.list);
        s.host.transcript.clear();
    };
    sweep("undo of a merge with deletion", prepare, undoOf999, [&](Scene&, Scene& s) {
        ASSERT_EQ(s.packetsBefore.count("duskmoor.mo1"), 0u) << "the merge did not delete its sources";
        judgeUndo(s);
    });
}

// The same for an undo of the overwrite at validation: the .999 replaced and the
// chosen packet come back under their names, or the overwrite stays as it was.
TEST(FaultSweepTest, UndoOfAnOverwrite) {
    auto prepare = [](Scene& s) {
        writePacketArchive(destination(), s.packets / "duskmoor.mo1");
        writePacketArchive(source("9", "other"), s.packets / "duskmoor.999");
        s.original = snapshot(s.packets);
        ops::validateDestinationPacket(s.session, s.host, "duskmoor.mo1");
        s.host.transcript.clear();
    };
    sweep("undo of an overwrite", prepare, undoOf999, [&](Scene&, Scene& s) {
        ASSERT_EQ(withoutUndoSets(s.packetsBefore), (Files{{"duskmoor.999", s.original.at("duskmoor.mo1")}}))
            << "the validation did not replace duskmoor.999";
        judgeUndo(s);
    });
}

}  // namespace
}  // namespace pakmeld::testing
