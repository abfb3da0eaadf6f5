// Which kind of question each operation asks, and when: the command-line tool
// answers by kind, so a question asked under the wrong kind would get another
// question's answer.
#include "ops/question.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>

#include "ops/clock.h"
#include "ops/merge_driver.h"
#include "ops/purge.h"
#include "ops/undo.h"
#include "ops/validate.h"
#include "tests/support/op_bench.h"

namespace pakmeld::ops {
namespace {

using namespace std::chrono;
using namespace pakmeld::testing;
using Q = Question;

// The date is fixed so that the purge cases give the same result whatever day the tests run.
const FixedClock kToday{year{2026} / December / 20};

PacketDesc packet() { return packetOf({area("1", "GENERAL", messages("d", 2))}); }

// A destination validated as duskmoor.999 and one source selected beside it.
void destinationAndSource(OpBench& b) {
    b.setDestination("duskmoor.999", packet());
    b.addSource("duskmoor.mo1", packetOf({area("2", "TECH", messages("s", 1))}));
}

// Each case gets a fresh bench, scripts its answers, runs its operations and is compared with the
// exact kinds asked. An ASSERT inside a case's lambda leaves only that lambda, so the checks after
// the run still take place.
TEST(QuestionTest, EachOperationAsksUnderTheKindOfItsQuestion) {
    struct Case {
        const char* name;
        std::function<void(OpBench&)> run;  // answers what it expects to be asked, then runs
        std::vector<Question> asked;
    };
    const Case cases[] = {
        {"validation of a packet not yet named 999",
         [](OpBench& b) {
             writePacketArchive(packet(), b.archive("duskmoor.mo1"));
             // Refusing the rename ends the questions: with no second answer scripted, the
             // overwrite question must not come up.
             b.host.answerNo();
             validateDestinationPacket(b.session, b.host, "duskmoor.mo1");
         },
         {Q::RenameToDestination}},
        {"validation renaming onto a 999 that exists",
         [](OpBench& b) {
             writePacketArchive(packet(), b.archive("duskmoor.mo1"));
             writePacketArchive(packet(), b.archive("duskmoor.999"));
             // The answers are given in the order of the questions: yes to the rename, which then
             // meets the existing 999, and no to overwriting it.
             b.host.answerYes();
             b.host.answerNo();
             validateDestinationPacket(b.session, b.host, "duskmoor.mo1");
         },
         {Q::RenameToDestination, Q::OverwriteDestination}},
        {"validation of a 999",
         [](OpBench& b) {
             writePacketArchive(packet(), b.archive("duskmoor.999"));
             validateDestinationPacket(b.session, b.host, "duskmoor.999");
         },
         {}},
        {"merge",
         [](OpBench& b) {
             destinationAndSource(b);
             b.host.answerNo();
             ASSERT_TRUE(mergePackets(b.session, b.host, b.list).completed);
         },
         {Q::DeleteMergedSources}},
        {"merge of a source that the destination lists as merged",
         [](OpBench& b) {
             b.session.streamKey = StreamKey{1, 2, 3};
             destinationAndSource(b);
             // Declining the deletion keeps the source's archive for the second merge below.
             b.host.answerNo();
             ASSERT_TRUE(mergePackets(b.session, b.host, b.list).completed);
             // Selects the source again, so that the second merge has it to work on whatever the
             // first did to the flag.
             b.list.entries.back().selected = true;
             // This answers the question about merging again. The refusal stops the merge before
             // it could ask about deletion a second time, so that kind is expected once.
             b.host.answerNo();
             EXPECT_FALSE(mergePackets(b.session, b.host, b.list).completed);
         },
         {Q::DeleteMergedSources, Q::MergeAgain}},
        {"merge with the deletion agreed beforehand",
         [](OpBench& b) {
             destinationAndSource(b);
             ASSERT_TRUE(mergePackets(b.session, b.host, b.list, SourceDeletion::Agreed).completed);
         },
         {}},
        {"purge button",
         [](OpBench& b) {
             b.setDestination("duskmoor.999", packet());
             // The number of days is asked for as text and does not count as a Question, so the
             // expected list holds only the confirmation.
             b.host.answerText("30");
             b.host.answerNo();
             purgePacket(b.session, b.host, kToday);
         },
         {Q::Purge}},
        {"purge with the days given",
         [](OpBench& b) {
             b.setDestination("duskmoor.999", packet());
             ASSERT_TRUE(purgePacketDays(b.session, b.host, kToday, 30).done);
         },
         {}},
        {"undo",
         [](OpBench& b) {
             destinationAndSource(b);
             // Undo needs a change to take back. The deletion is agreed beforehand so that this
             // merge adds no question of its own to the list.
             ASSERT_TRUE(mergePackets(b.session, b.host, b.list, SourceDeletion::Agreed).completed);
             b.host.answerNo();
             EXPECT_EQ(undoLastChange(b.archive("duskmoor.999"), "duskmoor.999", b.host, kTestKey),
                       UndoOutcome::Declined);
         },
         {Q::Undo}},
    };
    std::set<Question> seen;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OpBench b;
        c.run(b);
        // Compares order and number as well as kinds, so a question asked twice fails too.
        EXPECT_EQ(b.host.questions, c.asked);
        // An answer left over would mean that an expected prompt never came, including text
        // prompts, which the list above does not show.
        EXPECT_FALSE(b.host.answersLeft());
        // Collects the expected kinds, which the comparison above ties to those really asked. A
        // new kind in kQuestions therefore needs a case here.
        seen.insert(c.asked.begin(), c.asked.end());
    }
    // A kind that no operation asks any more is dead weight in every host's policy.
    for (const Question kind : kQuestions) EXPECT_TRUE(seen.count(kind)) << "kind " << static_cast<int>(kind);
}

}  // namespace
}  // namespace pakmeld::ops
