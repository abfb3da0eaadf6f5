// The change of a destination: one rule for the work copy after the change, whatever
// made it, and an abort that leaves the archive, its undo set and its deletion
// record as they were before the replacement, or for the next run after it.
#include "ops/destination_change.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "ops/archive_identity.h"
#include "ops/clock.h"
#include "ops/merge_driver.h"
#include "ops/messages.h"
#include "ops/pending_deletion.h"
#include "ops/purge.h"
#include "ops/undo_set.h"
#include "ops/work_copy.h"
#include "tests/support/op_bench.h"
#include "tests/support/packet_builder.h"

namespace pakmeld::ops {
namespace {

namespace fs = std::filesystem;
using namespace pakmeld::testing;

const std::string kDest = "duskmoor.999";
const FixedClock kToday{std::chrono::year{2026} / std::chrono::December / 20};

std::string told(const Text& text) { return "inform: " + text.en; }

// One message of this week and one of October: a purge of 30 days keeps one.
PacketDesc destination() {
    return packetOf(
        {area("1", "D1", {datedMessage("19 Dec 26  10:00:00", "new"), datedMessage("01 Oct 26  10:00:00", "old")})});
}

TEST(DestinationChange, ARecordThatCannotBeWrittenAfterTheChangeIsToldAndTheNextRunAsksForTheDestination) {
    struct Case {
        const char* name;
        std::function<void(OpBench&)> change;  // the window's operation, its questions answered
        std::function<std::vector<std::string>(const fs::path& record)> dialogs;
    };
    const Case cases[] = {
        {.name = "merge",
         .change =
             [](OpBench& b) {
                 b.addSource("duskmoor.mo1", packetOf({area("1", "D1", messages("s", 1))}));
                 b.host.answerNo();  // the sources stay
                 (void)mergePackets(b.session, b.host, b.list);
             },
         .dialogs =
             [](const fs::path& record) {
                 return std::vector<std::string>{told(msg::writeFailedAfterChange(record.string())),
                                                 told(msg::undoNotKept(kDest)), "confirm: " + msg::mergeDone(3).en};
             }},
        {.name = "purge",
         .change = [](OpBench& b) { (void)purgePacketDays(b.session, b.host, kToday, 30); },
         .dialogs =
             [](const fs::path& record) {
                 return std::vector<std::string>{told(msg::writeFailedAfterChange(record.string())),
                                                 told(msg::undoNotKept(kDest)), told(msg::purgeDone(1, 1))};
             }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OpBench b;
        b.setDestination(kDest, destination());
        const fs::path archive = b.archive(kDest);
        const fs::path record = b.session.work2() / kWorkCopyRecord;
        const std::string before = readFile(archive);
        // Once the new archive is in place, something that no record can be renamed
        // over takes the record's name: a folder. The marked record is gone with it.
        bool blocked = false;
        b.host.onYield = [&] {
            if (blocked || readFile(archive) == before || !fs::is_regular_file(record)) return;
            fs::remove(record);
            fs::create_directory(record);
            blocked = true;
        };
        c.change(b);
        b.host.onYield = nullptr;
        ASSERT_TRUE(blocked);
        EXPECT_EQ(b.host.dialogs(), c.dialogs(record));
        EXPECT_TRUE(readWorkCopy(b.session.work2()).unfinished);

        // The change stands; the work copy is not trusted until it is chosen again.
        const std::string changed = readFile(archive);
        EXPECT_NE(changed, before);
        b.host.transcript.clear();
        EXPECT_FALSE(purgePacketDays(b.session, b.host, kToday, 30).done);
        EXPECT_EQ(b.host.dialogs(), std::vector<std::string>{told(msg::kReselectDestination)});
        EXPECT_EQ(readFile(archive), changed);
    }
}

// A source merged into the archive about to be put in place, recorded for deletion.
struct Scene {
    OpBench b;
    fs::path archive = b.archive(kDest);
    fs::path source = b.archive("duskmoor.mo1");
    fs::path next = b.archive("next.tmp");  // the archive the change puts in place

    Scene() {
        writePacketArchive(destination(), archive);
        writePacketArchive(packetOf({area("1", "D1", messages("s", 1))}), source);
        writePacketArchive(packetOf({area("1", "D1", messages("n", 3))}), next);
    }
};

TEST(DestinationChange, AnAbortPutsBackWhatTheReplacementWouldHaveChangedAndLeavesTheRestToTheNextRun) {
    struct Case {
        const char* name;
        bool replaced;
        bool recordAfter;       // the deletion record is still beside the archive
        bool sourceAfterNext;   // the source is there once the next run has begun
        UndoState::Kind undo;   // the archive's undo set after the next run has begun
    };
    const Case cases[] = {
        // The old archive stays: nothing of the change may remain, least of all a
        // record that deletes a source whose messages are not in the archive.
        {.name = "before the replacement", .replaced = false, .recordAfter = false, .sourceAfterNext = true,
         .undo = UndoState::Kind::None},
        // The new archive is in place: the record finishes the deletion, and the set
        // gives back the archive before.
        {.name = "after the replacement", .replaced = true, .recordAfter = true, .sourceAfterNext = false,
         .undo = UndoState::Kind::Available},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scene s;
        const std::string old = readFile(s.archive);
        const std::string next = readFile(s.next);
        {
            DestinationChange change(
                {.archive = s.archive, .shownName = kDest, .host = &s.b.host, .wait = {}, .key = kTestKey});
            ASSERT_TRUE(change.held());
            change.keepUndo(ChangeKind::Merge, true);
            const auto identity = identifyFile(s.source);
            ASSERT_TRUE(identity.has_value());
            change.deleteAfterwards({{identityPath(s.source), *identity}});
            auto produced = identifyArchive(s.next);
            ASSERT_TRUE(produced.has_value());
            produced->path = identityPath(s.archive);  // the same file, under the name it takes
            ASSERT_TRUE(change.readyToReplace(*produced));
            ASSERT_TRUE(change.undoPrepared());
            ASSERT_TRUE(readPendingDeletion(s.archive, kTestKey).has_value());
            if (c.replaced) fs::rename(s.next, s.archive);
            change.settle(c.replaced);
            change.abort();
        }
        EXPECT_EQ(readFile(s.archive), c.replaced ? next : old);
        EXPECT_EQ(readPendingDeletion(s.archive, kTestKey).has_value(), c.recordAfter);
        EXPECT_TRUE(fs::exists(s.source));

        DestinationChange later(
            {.archive = s.archive, .shownName = kDest, .host = &s.b.host, .wait = {}, .key = kTestKey});
        ASSERT_TRUE(later.held());
        EXPECT_EQ(fs::exists(s.source), c.sourceAfterNext);
        EXPECT_EQ(later.settled().deleted.size(), c.sourceAfterNext ? 0u : 1u);
        EXPECT_FALSE(readPendingDeletion(s.archive, kTestKey).has_value());
        EXPECT_EQ(undoStateOf(s.archive, kTestKey).kind, c.undo);
    }
}

}  // namespace
}  // namespace pakmeld::ops
