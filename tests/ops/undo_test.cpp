// Undo of the last merge or purge: what the undo set keeps, what an undo gives
// back, and when it refuses.
#include "base/file_ops.h"
#include "ops/undo.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstdio>
#include <ctime>
#include <algorithm>
#include <functional>

#include "ops/clock.h"
#include "ops/merge_driver.h"
#include "ops/messages.h"
#include "ops/purge.h"
#include "ops/undo_set.h"
#include "ops/validate.h"
#include "ops/work_copy.h"
#include "tests/support/held_packet.h"
#include "tests/support/op_bench.h"
#include "tests/support/tree_snapshot.h"
#include "tests/support/undo_support.h"

namespace pakmeld::ops {
namespace {

using namespace std::chrono;
using testing::kTestKey;
using testing::OpBench;
using testing::area;
using testing::datedMessage;
using testing::message;
using testing::packetOf;
using testing::snapshot;
using testing::writeFile;
using Files = std::map<std::string, std::string>;
namespace fs = std::filesystem;
using base::listFiles;

constexpr const char* kDest = "duskmoor.999";
// With 30 days to keep, this date puts the limit in November 2026: the message of 19 December
// stays and the one of 1 October goes, so a purge of the scene does change the archive.
const FixedClock kToday{year{2026} / December / 20};

// The form in which the scripted host lists a notice among its dialogs; a question starts with
// "confirm: " instead.
std::string told(const Text& t) { return "inform: " + t.en; }

// A destination with old and recent messages, and two sources of other areas.
void scene(OpBench& b) {
    // The three packets share no area, so the merge adds areas 2 and 3 beside area 1.
    b.setDestination(kDest, packetOf({area("1", "GENERAL", {datedMessage("19 Dec 26  10:00:00", "recent"),
                                                            datedMessage("01 Oct 26  10:00:00", "old")})}));
    b.addSource("duskmoor.mo1", packetOf({area("2", "TECH", {message("s1"), message("s2")})}));
    b.addSource("duskmoor.mo2", packetOf({area("3", "FILES", {message("s3")})}));
}

// Ask needs a yes queued before the merge starts, while Agreed needs no answer. A failed ASSERT
// leaves only this helper, not the test that called it.
void mergeDeleting(OpBench& b, SourceDeletion deletion) {
    for (auto& e : b.list.entries) e.selected = true;
    if (deletion == SourceDeletion::Ask) b.host.answerYes();
    ASSERT_TRUE(mergePackets(b.session, b.host, b.list, deletion).completed);
}

TEST(UndoTest, AMergeWithDeletionIsUndoneByteForByte) {
    struct Case {
        const char* name;
        SourceDeletion deletion;
        bool italian;
        const char* question;  // with the change's time for %s
    };
    const Case cases[] = {
        {"Yes in the window", SourceDeletion::Ask, false,
         "Restore duskmoor.999 as it was before the merge of %s, and 2 source packets (duskmoor.mo1, duskmoor.mo2)?"},
        {"--delete-sources", SourceDeletion::Agreed, false,
         "Restore duskmoor.999 as it was before the merge of %s, and 2 source packets (duskmoor.mo1, duskmoor.mo2)?"},
        {"in Italian", SourceDeletion::Agreed, true,
         "Ripristinare duskmoor.999 com'era prima dell'unione del %s, e 2 pacchetti sorgente (duskmoor.mo1, duskmoor.mo2)?"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OpBench b;
        if (c.italian) b.session.languageSetting.set(kItalian, Session::kLanguageWidth);
        scene(b);
        const Files before = snapshot(b.workDir());
        const std::int64_t start = std::time(nullptr);
        mergeDeleting(b, c.deletion);
        const std::int64_t end = std::time(nullptr);
        ASSERT_FALSE(fs::exists(b.archive("duskmoor.mo1")));
        ASSERT_FALSE(fs::exists(b.archive("duskmoor.mo2")));

        const UndoState state = undoStateOf(b.archive(kDest), kTestKey);
        ASSERT_EQ(state.kind, UndoState::Kind::Available);
        EXPECT_EQ(state.set->kind, ChangeKind::Merge);
        EXPECT_GE(state.set->when, start);
        EXPECT_LE(state.set->when, end);
        ASSERT_EQ(state.set->sources.size(), 2u);
        EXPECT_EQ(state.set->sources[0].original, b.archive("duskmoor.mo1"));
        // The set lies beside the archive, hidden: no listing of packets shows it.
        EXPECT_EQ(undoSetDir(b.archive(kDest)), b.workDir() / ".duskmoor.999.pakmeld-undo");
        EXPECT_EQ(listFiles(b.workDir(), "duskmoor.*"), std::vector<std::string>{kDest});

        b.host.transcript.clear();
        b.host.answerYes();
        EXPECT_EQ(undoLastChange(b.archive(kDest), kDest, b.host, kTestKey), UndoOutcome::Undone);
        EXPECT_EQ(testing::treeDifference(before, snapshot(b.workDir())), "") << "not the state before the merge";
        const std::string time = msg::changeTime(state.set->when).pick(c.italian);
        char question[256];
        std::snprintf(question, sizeof question, c.question, time.c_str());
        ASSERT_FALSE(b.host.dialogs().empty());
        EXPECT_EQ(b.host.dialogs().front(), std::string("confirm: ") + question);
        EXPECT_EQ(undoStateOf(b.archive(kDest), kTestKey).kind, UndoState::Kind::None);
    }
}

TEST(UndoTest, APurgeIsUndoneByteForByte) {
    OpBench b;
    scene(b);
    const Files before = snapshot(b.workDir());
    ASSERT_TRUE(purgePacketDays(b.session, b.host, kToday, 30).done);
    ASSERT_NE(snapshot(b.workDir()).at(kDest), before.at(kDest));
    const UndoState state = undoStateOf(b.archive(kDest), kTestKey);
    ASSERT_EQ(state.kind, UndoState::Kind::Available);
    EXPECT_EQ(state.set->kind, ChangeKind::Purge);
    EXPECT_TRUE(state.set->sources.empty());

    b.host.transcript.clear();
    b.host.answerYes();
    EXPECT_EQ(undoLastChange(b.archive(kDest), kDest, b.host, kTestKey), UndoOutcome::Undone);
    EXPECT_EQ(testing::treeDifference(before, snapshot(b.workDir())), "");
    EXPECT_EQ(b.host.dialogs().front(), "confirm: Restore duskmoor.999 as it was before the purge of " +
                                            msg::changeTime(state.set->when).en + "?");
}

// Each refusal says why and changes nothing, and asks no question.
TEST(UndoTest, RefusesWhatItCouldNotRestoreFaithfully) {
    struct Case {
        const char* name;
        std::function<void(OpBench&)> after;  // what happens between the change and the undo
        bool changeFirst;
        Text message;
    };
    const Case cases[] = {
        {"nothing ever changed", [](OpBench&) {}, false, msg::nothingToUndo(kDest)},
        {"undone already",
         [](OpBench& b) {
             b.host.answerYes();
             ASSERT_EQ(undoLastChange(b.archive(kDest), kDest, b.host, kTestKey), UndoOutcome::Undone);
             // The undo told what came back; the case judges only what follows.
             b.host.transcript.clear();
         },
         true, msg::nothingToUndo(kDest)},
        {"a later change without undo",
         [](OpBench& b) {
             b.session.keepUndo = false;
             ASSERT_TRUE(purgePacketDays(b.session, b.host, kToday, 30).done);
             b.host.transcript.clear();
         },
         true, msg::nothingToUndo(kDest)},
        {"the archive replaced by hand",
         [](OpBench& b) {
             testing::writePacketArchive(packetOf({area("4", "OTHER", {message("o1")})}), b.archive(kDest));
         },
         true,
         msg::undoOutdated(kDest)},
        {"a source of the same name exists again",
         [](OpBench& b) { writeFile(b.archive("duskmoor.mo2"), "a new packet of that name"); }, true,
         msg::undoSourceExists(kDest, "duskmoor.mo2")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OpBench b;
        scene(b);
        if (c.changeFirst) mergeDeleting(b, SourceDeletion::Agreed);
        c.after(b);
        b.host.transcript.clear();
        const Files before = snapshot(b.workDir());
        EXPECT_EQ(undoLastChange(b.archive(kDest), kDest, b.host, kTestKey), UndoOutcome::Refused);
        EXPECT_EQ(b.host.dialogs(), std::vector<std::string>{told(c.message)});
        EXPECT_EQ(testing::treeDifference(before, snapshot(b.workDir())), "") << "a refused undo changed something";
    }
}

// A source that can't be moved into the set (a folder the user may not write to)
// can't be deleted either: it stays, the merge keeps its set all the same, and the
// undo gives back the packet before it and the source that did move.
TEST(UndoTest, ASourceThatCantBeMovedStaysAndTheSetIsKept) {
    OpBench b;
    scene(b);
    const Files before = snapshot(b.workDir());
    {
        // The first rename once the set has the record of where duskmoor.mo1 lay: its move.
        testing::FailWhen fault(base::IoOp::Rename, 1,
                                [&] { return fs::exists(undoSetDir(b.archive(kDest)) / "source-1.from"); });
        mergeDeleting(b, SourceDeletion::Agreed);
    }
    const Files after = snapshot(b.workDir());
    EXPECT_TRUE(after.contains("duskmoor.mo1") && after.at("duskmoor.mo1") == before.at("duskmoor.mo1"));
    EXPECT_FALSE(fs::exists(b.archive("duskmoor.mo2")));
    const auto dialogs = b.host.dialogs();
    EXPECT_EQ(std::count(dialogs.begin(), dialogs.end(), told(msg::sourceStaysUndoKept("duskmoor.mo1"))), 1)
        << ::testing::PrintToString(dialogs);
    EXPECT_EQ(std::count(dialogs.begin(), dialogs.end(), told(msg::undoNotKept(kDest))), 0);
    EXPECT_EQ(msg::sourceStaysUndoKept("duskmoor.mo1").en,
              "Could not delete duskmoor.mo1: it stays, and the undo of the merge still gives back the packet before it.");

    const UndoState state = undoStateOf(b.archive(kDest), kTestKey);
    ASSERT_EQ(state.kind, UndoState::Kind::Available);
    ASSERT_EQ(state.set->sources.size(), 1u);
    EXPECT_EQ(state.set->sources[0].original, b.archive("duskmoor.mo2"));
    b.host.answerYes();
    EXPECT_EQ(undoLastChange(b.archive(kDest), kDest, b.host, kTestKey), UndoOutcome::Undone);
    EXPECT_EQ(testing::treeDifference(before, snapshot(b.workDir())), "") << "not the state before the merge";
}

// The archive deleted since its change: the set holds all there was, so the undo
// says it is missing and brings it back, with the sources of a merge.
TEST(UndoTest, ADeletedArchiveIsRestored) {
    struct Case {
        const char* name;
        bool purge;
        const char* question;  // with the change's time for %s
    };
    const Case cases[] = {
        {"merge", false,
         "duskmoor.999 is missing, and can be restored. Restore it as it was before the merge of %s, and 2 source "
         "packets (duskmoor.mo1, duskmoor.mo2)?"},
        {"purge", true, "duskmoor.999 is missing, and can be restored. Restore it as it was before the purge of %s?"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OpBench b;
        scene(b);
        const Files before = snapshot(b.workDir());
        if (c.purge) {
            ASSERT_TRUE(purgePacketDays(b.session, b.host, kToday, 30).done);
        } else {
            mergeDeleting(b, SourceDeletion::Agreed);
        }
        ASSERT_TRUE(fs::remove(b.archive(kDest)));
        const UndoState state = undoStateOf(b.archive(kDest), kTestKey);
        ASSERT_EQ(state.kind, UndoState::Kind::Missing);
        b.host.transcript.clear();
        b.host.answerYes();
        EXPECT_EQ(undoLastChange(b.archive(kDest), kDest, b.host, kTestKey), UndoOutcome::Undone);
        char question[256];
        std::snprintf(question, sizeof question, c.question, msg::changeTime(state.set->when).en.c_str());
        ASSERT_FALSE(b.host.dialogs().empty());
        EXPECT_EQ(b.host.dialogs().front(), std::string("confirm: ") + question);
        EXPECT_EQ(testing::treeDifference(before, snapshot(b.workDir())), "") << "not the state before the change";
        EXPECT_EQ(undoStateOf(b.archive(kDest), kTestKey).kind, UndoState::Kind::None);
    }
}

TEST(UndoTest, TheNextChangeReplacesTheSet) {
    OpBench b;
    scene(b);
    b.list.current = 0;
    b.list.entries = {{"duskmoor.mo1", true}};
    ASSERT_TRUE(mergePackets(b.session, b.host, b.list, SourceDeletion::Agreed).completed);
    const Files afterFirst = snapshot(b.workDir());
    b.list.current = 0;
    b.list.entries = {{"duskmoor.mo2", true}};
    ASSERT_TRUE(mergePackets(b.session, b.host, b.list, SourceDeletion::Agreed).completed)
        << ::testing::PrintToString(b.host.dialogs());
    const UndoState state = undoStateOf(b.archive(kDest), kTestKey);
    ASSERT_EQ(state.kind, UndoState::Kind::Available);
    ASSERT_EQ(state.set->sources.size(), 1u);
    EXPECT_EQ(state.set->sources[0].original, b.archive("duskmoor.mo2"));

    b.host.answerYes();
    EXPECT_EQ(undoLastChange(b.archive(kDest), kDest, b.host, kTestKey), UndoOutcome::Undone);
    // Only the second merge is undone: the first one's set went with it.
    EXPECT_EQ(testing::treeDifference(testing::withoutUndoSets(afterFirst), snapshot(b.workDir())), "");
    EXPECT_EQ(undoStateOf(b.archive(kDest), kTestKey).kind, UndoState::Kind::None);
}

TEST(UndoTest, NoUndoKeepsNoSetAndRemovesTheEarlierOne) {
    OpBench b;
    scene(b);
    ASSERT_TRUE(purgePacketDays(b.session, b.host, kToday, 30).done);
    ASSERT_TRUE(fs::exists(undoSetDir(b.archive(kDest))));
    b.session.keepUndo = false;
    mergeDeleting(b, SourceDeletion::Agreed);
    // The sources are really deleted, and nothing of a set is left.
    EXPECT_EQ(snapshot(b.workDir()).size(), 1u) << ::testing::PrintToString(snapshot(b.workDir()));
    EXPECT_EQ(undoStateOf(b.archive(kDest), kTestKey).kind, UndoState::Kind::None);
}

TEST(UndoTest, NoToTheQuestionChangesNothing) {
    OpBench b;
    scene(b);
    mergeDeleting(b, SourceDeletion::Agreed);
    const Files before = snapshot(b.workDir());
    b.host.answerNo();
    EXPECT_EQ(undoLastChange(b.archive(kDest), kDest, b.host, kTestKey), UndoOutcome::Declined);
    EXPECT_EQ(snapshot(b.workDir()), before);
    EXPECT_EQ(undoStateOf(b.archive(kDest), kTestKey).kind, UndoState::Kind::Available);
}

// The kept archive is the old file itself under a second name; were it changed
// since, the undo would give back something else, so it refuses.
TEST(UndoTest, ADamagedSetIsRefused) {
    OpBench b;
    scene(b);
    mergeDeleting(b, SourceDeletion::Agreed);
    writeFile(undoSetDir(b.archive(kDest)) / "archive", "not the old packet");
    const Files before = snapshot(b.workDir());
    EXPECT_EQ(undoLastChange(b.archive(kDest), kDest, b.host, kTestKey), UndoOutcome::Refused);
    EXPECT_EQ(b.host.dialogs(), std::vector<std::string>{told(msg::undoSetDamaged(kDest))});
    EXPECT_EQ(snapshot(b.workDir()), before);
}

// On a full disk the undo set's records may hold the last free room; the work
// copy's record of its new archive needs it more: the set gives way, the change
// completes and says that it can't be undone.
TEST(UndoTest, TheSetGivesWayToTheWorkCopysRecord) {
    for (const bool purge : {false, true}) {
        SCOPED_TRACE(purge ? "purge" : "merge");
        OpBench b;
        scene(b);
        const std::string before = testing::readFile(b.archive(kDest));
        {
            // The first write once the new archive is in place: the work copy's record.
            testing::FailWhen fault(base::IoOp::Write, 1,
                                    [&] { return testing::readFile(b.archive(kDest)) != before; });
            if (purge) {
                ASSERT_TRUE(purgePacketDays(b.session, b.host, kToday, 30).done);
            } else {
                mergeDeleting(b, SourceDeletion::Agreed);
            }
        }
        EXPECT_FALSE(readWorkCopy(b.session.work2()).unfinished) << "the work copy is not bound to its archive";
        EXPECT_TRUE(readWorkCopy(b.session.work2()).belongsTo(b.archive(kDest)));
        EXPECT_EQ(undoStateOf(b.archive(kDest), kTestKey).kind, UndoState::Kind::None);
        const auto dialogs = b.host.dialogs();
        EXPECT_NE(std::find(dialogs.begin(), dialogs.end(), told(msg::undoNotKept(kDest))), dialogs.end())
            << ::testing::PrintToString(dialogs);
    }
}

// Today's packet chosen at validation while the .999 holds the mail merged so
// far, with Yes to the rename and Yes to the overwrite.
struct OverwriteScene {
    OpBench b;
    testing::PacketDesc day = packetOf({area("2", "TECH", {message("today")})});
    Files before;  // the work directory before the overwrite

    // `mergedBefore`: the .999 has the undo set of a merge of duskmoor.mo1.
    OverwriteScene(bool italian, bool keepUndo, bool mergedBefore) {
        if (italian) b.session.languageSetting.set(kItalian, Session::kLanguageWidth);
        b.setDestination(kDest, packetOf({area("1", "GENERAL", {message("a week of mail")})}));
        if (mergedBefore) {
            b.addSource("duskmoor.mo1", packetOf({area("3", "FILES", {message("s1")})}));
            mergeDeleting(b, SourceDeletion::Agreed);
        }
        testing::writePacketArchive(day, b.archive("duskmoor.th1"));
        b.session.keepUndo = keepUndo;
        before = snapshot(b.workDir());
        b.host.transcript.clear();
    }
    void choose(bool overwrite) {
        b.host.answerYes();  // the rename to 999
        overwrite ? b.host.answerYes() : b.host.answerNo();
        validateDestinationPacket(b.session, b.host, "duskmoor.th1");
    }
};

// The .999 replaced goes into the undo set first, with the day's packet as the
// one source: an undo gives both back, byte for byte, under their names.
TEST(UndoTest, AnOverwriteAtValidationIsUndoneByteForByte) {
    struct Case {
        const char* name;
        bool italian;
        bool mergedBefore;
        std::string overwriteQuestion;
        const char* undoQuestion;  // with the change's time for %s
        std::string undone;
    };
    const std::string warningEn =
        "Warning: duskmoor.999 is already in your destination directory! Do you wont to replace it?";
    const std::string warningIt = "Attenzione: duskmoor.999 e' gia' presente! Vuoi sovrascriverlo?";
    const Case cases[] = {
        {.name = "English", .italian = false, .mergedBefore = false,
         .overwriteQuestion = warningEn + " The packet it replaces can be restored with Undo.",
         .undoQuestion = "Restore duskmoor.999 as it was before the replacement of %s, and 1 source packet (duskmoor.th1)?",
         .undone = "duskmoor.999 has been restored, and 1 source packet is back."},
        {.name = "Italian", .italian = true, .mergedBefore = false,
         .overwriteQuestion = warningIt + " Il pacchetto sostituito potra' essere ripristinato annullando l'ultima modifica.",
         .undoQuestion = "Ripristinare duskmoor.999 com'era prima della sostituzione del %s, e 1 pacchetto sorgente (duskmoor.th1)?",
         .undone = "duskmoor.999 e' stato ripristinato, insieme a 1 pacchetto sorgente."},
        {.name = "over a merge that could be undone", .italian = false, .mergedBefore = true,
         .overwriteQuestion = warningEn +
                              " The packet it replaces can be restored with Undo; the change before can then no longer be undone.",
         .undoQuestion = "Restore duskmoor.999 as it was before the replacement of %s, and 1 source packet (duskmoor.th1)?",
         .undone = "duskmoor.999 has been restored, and 1 source packet is back."},
        {.name = "Italian, over a merge", .italian = true, .mergedBefore = true,
         .overwriteQuestion = warningIt + " Il pacchetto sostituito potra' essere ripristinato annullando l'ultima "
                                          "modifica; la modifica precedente non potra' piu' essere annullata.",
         .undoQuestion = "Ripristinare duskmoor.999 com'era prima della sostituzione del %s, e 1 pacchetto sorgente (duskmoor.th1)?",
         .undone = "duskmoor.999 e' stato ripristinato, insieme a 1 pacchetto sorgente."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OverwriteScene o(c.italian, true, c.mergedBefore);
        OpBench& b = o.b;
        const std::int64_t start = std::time(nullptr);
        o.choose(true);
        const std::int64_t end = std::time(nullptr);
        const Text rename = msg::renameQuestion("duskmoor.");
        EXPECT_EQ(b.host.dialogs(), (std::vector<std::string>{"confirm: " + rename.pick(c.italian),
                                                              "confirm: " + c.overwriteQuestion}));
        EXPECT_EQ(b.session.destName.value, kDest);
        EXPECT_EQ(testing::withoutUndoSets(snapshot(b.workDir())), (Files{{kDest, o.before.at("duskmoor.th1")}}));
        // work2 is the day's packet, bound to the archive that now bears its name.
        EXPECT_EQ(testing::withoutRecord(testing::heldPacket(b.session.work2(), b.archive(kDest))),
                  testing::packetFiles(o.day));
        EXPECT_TRUE(readWorkCopy(b.session.work2()).belongsTo(b.archive(kDest)));

        const UndoState state = undoStateOf(b.archive(kDest), kTestKey);
        ASSERT_EQ(state.kind, UndoState::Kind::Available);
        EXPECT_EQ(state.set->kind, ChangeKind::Overwrite);
        EXPECT_GE(state.set->when, start);
        EXPECT_LE(state.set->when, end);
        ASSERT_EQ(state.set->sources.size(), 1u);
        EXPECT_EQ(state.set->sources[0].original, b.archive("duskmoor.th1"));

        b.host.transcript.clear();
        b.host.answerYes();
        EXPECT_EQ(undoLastChange(b.archive(kDest), kDest, b.host, kTestKey), UndoOutcome::Undone);
        const std::string time = msg::changeTime(state.set->when).pick(c.italian);
        char question[256];
        std::snprintf(question, sizeof question, c.undoQuestion, time.c_str());
        EXPECT_EQ(b.host.dialogs(), (std::vector<std::string>{std::string("confirm: ") + question, "inform: " + c.undone}));
        // The merge's set went with the overwrite, as with any change.
        EXPECT_EQ(testing::treeDifference(testing::withoutUndoSets(o.before), snapshot(b.workDir())), "")
            << "not the state before the overwrite";
        EXPECT_EQ(undoStateOf(b.archive(kDest), kTestKey).kind, UndoState::Kind::None);
    }
}

// Without undo the question is the one of old and keeps nothing (the set of the
// change before goes, as with any change); a No replaces nothing, and the set of
// the change before stays on offer.
TEST(UndoTest, AnOverwriteWithoutUndoOrDeclinedKeepsNoSet) {
    struct Case {
        const char* name;
        bool keepUndo;
        bool overwrite;
        const char* question;
        bool replaced;
        UndoState::Kind afterwards;
    };
    const Case cases[] = {
        {"undo turned off", false, true,
         "Warning: duskmoor.999 is already in your destination directory! Do you wont to replace it?", true,
         UndoState::Kind::None},
        {"No to the overwrite", true, false,
         "Warning: duskmoor.999 is already in your destination directory! Do you wont to replace it? The packet it "
         "replaces can be restored with Undo; the change before can then no longer be undone.",
         false, UndoState::Kind::Available},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OverwriteScene o(false, c.keepUndo, true);
        OpBench& b = o.b;
        o.choose(c.overwrite);
        EXPECT_EQ(b.host.dialogs(), (std::vector<std::string>{"confirm: " + msg::renameQuestion("duskmoor.").en,
                                                              std::string("confirm: ") + c.question}));
        const Files replaced{{kDest, o.before.at("duskmoor.th1")}};
        EXPECT_EQ(snapshot(b.workDir()), c.replaced ? replaced : o.before);
        const UndoState state = undoStateOf(b.archive(kDest), kTestKey);
        EXPECT_EQ(state.kind, c.afterwards);
        if (state.set) {
            EXPECT_EQ(state.set->kind, ChangeKind::Merge);
        }
    }
}

// The time of a change as the question shows it, in the local time zone.
TEST(UndoTest, TheChangeTimeReadsAsTheCalendarDoes) {
    const char* zone = std::getenv("TZ");
    // Copied before setenv, which may invalidate the pointer from getenv. The pointer is
    // afterwards only tested for null, to tell a variable that was not set from an empty one.
    const std::string saved = zone ? zone : "";
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    const Text at = msg::changeTime(1797848100);  // 2026-12-21 10:15:00 UTC
    const Text question = msg::undoQuestion("DUSKMOOR.999", ChangeKind::Merge, 1797848100, 2);
    // Nine hours later, 10:15 becomes 19:15 on the same day. With 0 sources the part about source
    // packets is left out.
    const Text one = msg::undoQuestion("DUSKMOOR.999", ChangeKind::Purge, 1797848100 + 9 * 3600, 0);
    if (zone) ::setenv("TZ", saved.c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
    // The texts were made while the zone was UTC, so these checks hold on a machine in any zone,
    // although the old setting is already back.
    EXPECT_EQ(at.en, "21 Dec 2026 10:15");
    EXPECT_EQ(at.it, "21 dic 2026 10:15");
    EXPECT_EQ(question.en, "Restore DUSKMOOR.999 as it was before the merge of 21 Dec 2026 10:15, and 2 source packets?");
    EXPECT_EQ(question.it,
              "Ripristinare DUSKMOOR.999 com'era prima dell'unione del 21 dic 2026 10:15, e 2 pacchetti sorgente?");
    EXPECT_EQ(one.en, "Restore DUSKMOOR.999 as it was before the purge of 21 Dec 2026 19:15?");
    EXPECT_EQ(one.it, "Ripristinare DUSKMOOR.999 com'era prima della pulizia del 21 dic 2026 19:15?");
}

}  // namespace
}  // namespace pakmeld::ops
