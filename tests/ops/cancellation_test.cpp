// A merge or purge cancelled at any of its yields: up to the rename of the new
// archive it stops with the archive, the sources and the message as they must be;
// after it, the change is made and the run says the cancel came too late.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "ops/clock.h"
#include "ops/merge_driver.h"
#include "ops/messages.h"
#include "ops/purge.h"
#include "tests/support/op_bench.h"

namespace pakmeld::ops {
namespace {

using namespace pakmeld::testing;
using namespace std::chrono;

const FixedClock kToday{year{2026} / December / 20};

// What one run left: the packets' files, what it said, and how many yields it made.
struct Outcome {
    std::map<std::string, std::string> packets;  // the work directory, every file
    std::vector<std::string> dialogs;
    std::string status;
    int yields = 0;
    int firstChangedAt = 0;  // the first yield that saw the new archive in place
};

// An operation on a fresh bench, with the host asking to cancel at yield
// `cancelAt` (1 = the first; 0: never).
using Scene = std::function<void(OpBench&)>;

Outcome runCancelledAt(const Scene& setUp, const Scene& operation, int cancelAt) {
    OpBench b;
    setUp(b);
    Outcome out;
    const std::string oldArchive = readFile(b.session.destArchive());
    b.host.onYield = [&] {
        if (b.host.yields == cancelAt) b.host.cancel = true;
        if (out.firstChangedAt == 0 && readFile(b.session.destArchive()) != oldArchive) {
            out.firstChangedAt = b.host.yields;
        }
    };
    operation(b);
    // The lock file and a pending-deletion record, had they stayed, show here too.
    out.packets = snapshot(b.workDir());
    out.dialogs = b.host.dialogs();
    out.status = b.host.status;
    out.yields = b.host.yields;
    return out;
}

struct Case {
    const char* name;
    Scene setUp;
    Scene operation;
    std::vector<std::string> doneDialogs;  // of the clean run, in order
};

PacketDesc dated(const std::string& tag, std::vector<std::string> dates) {
    std::vector<MessageDesc> list;
    for (const std::string& date : dates) list.push_back(datedMessage(date, tag + " text of " + date));
    return packetOf({area("1", "A1", std::move(list))});
}

TEST(Cancellation, BeforeTheRenameNothingChangesAfterItTheRunSaysTooLate) {
    const std::string tooLate = "inform: " + msg::kTooLateToCancel.en;
    const std::string cancelled = "inform: " + msg::kCancelled.en;
    const Case cases[] = {
        {.name = "a merge of two sources that deletes them",
         .setUp =
             [](OpBench& b) {
                 b.setDestination("duskmoor.999", dated("d", {"19 Dec 26  10:00:00"}));
                 b.addSource("duskmoor.mo1", dated("a", {"18 Dec 26  10:00:00", "17 Dec 26  10:00:00"}));
                 b.addSource("duskmoor.mo2", dated("b", {"16 Dec 26  10:00:00"}));
                 b.host.answerYes();
             },
         .operation = [](OpBench& b) { (void)mergePackets(b.session, b.host, b.list, SourceDeletion::Ask); },
         .doneDialogs = {"confirm: " + msg::mergeDone(4).en}},
        {.name = "a purge that drops one message of two",
         .setUp =
             [](OpBench& b) {
                 b.setDestination("duskmoor.999", dated("d", {"19 Dec 26  10:00:00", "01 Jan 26  10:00:00"}));
             },
         .operation = [](OpBench& b) { (void)purgePacketDays(b.session, b.host, kToday, 30); },
         .doneDialogs = {"inform: " + msg::purgeDone(1, 1).en}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OpBench before;
        c.setUp(before);
        const std::map<std::string, std::string> old = snapshot(before.workDir());
        const Outcome clean = runCancelledAt(c.setUp, c.operation, 0);
        ASSERT_EQ(clean.dialogs, c.doneDialogs);
        ASSERT_NE(clean.packets, old);
        ASSERT_GT(clean.firstChangedAt, 1);

        bool late = false;
        int cancelledRuns = 0;
        for (int n = 1; n <= clean.yields; ++n) {
            SCOPED_TRACE("cancel at yield " + std::to_string(n) + " of " + std::to_string(clean.yields));
            const Outcome run = runCancelledAt(c.setUp, c.operation, n);
            // The yield before the one that saw the change may be the rename's own
            // first, after the last check: every earlier one is in time.
            if (n < clean.firstChangedAt - 1) {
                EXPECT_EQ(run.packets, old) << "a cancel in time changed the packet";
            }
            if (run.packets == old) {
                // Once the change is made, no later cancel can undo it.
                EXPECT_FALSE(late) << "a later cancel left the packet unchanged";
                EXPECT_EQ(run.dialogs, std::vector<std::string>{cancelled});
                EXPECT_EQ(run.status, msg::kCancelled.en);
                ++cancelledRuns;
            } else {
                late = true;
                EXPECT_EQ(run.packets, clean.packets);
                std::vector<std::string> dialogs = c.doneDialogs;
                dialogs.insert(dialogs.begin(), tooLate);
                EXPECT_EQ(run.dialogs, dialogs);
            }
        }
        EXPECT_NE(cancelledRuns, 0) << "no cancel came in time";
        EXPECT_TRUE(late) << "the last yields come after the rename";
    }
}

}  // namespace
}  // namespace pakmeld::ops
