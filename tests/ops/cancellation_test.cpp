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
#include "ops/undo_set.h"
#include "tests/support/op_bench.h"

namespace pakmeld::ops {
namespace {

using namespace pakmeld::testing;
using namespace std::chrono;

const FixedClock kToday{year{2026} / December / 20};

// What one run left: the packets' files, what it said, and how many yields it made.
struct Outcome {
    // The work directory, every file, byte for byte as before the operation. The
    // lock file and a pending-deletion record, had they stayed, show here too.
    bool unchanged = false;
    std::vector<std::string> names;              // of the work directory's files afterwards
    std::map<std::string, std::string> members;  // of the destination archive afterwards
    std::vector<std::string> dialogs;
    std::string status;
    int yields = 0;
    bool cancelled = false;  // the cancel was asked for (the run reached that yield)
    // At the yield that asked for it, the run had passed its last check: the undo
    // set of the new archive was being made (just before the rename), or it was there.
    bool pastTheLastCheck = false;
};

// An operation on a fresh bench, with the host asking to cancel at yield
// `cancelAt` (1 = the first; 0: never).
using Scene = std::function<void(OpBench&)>;

Outcome runCancelledAt(const Scene& setUp, const Scene& operation, int cancelAt) {
    OpBench b;
    setUp(b);
    Outcome out;
    const std::map<std::string, std::string> before = snapshot(b.workDir());
    const fs::path undoSet = undoSetDir(b.session.destArchive());
    b.host.onYield = [&] {
        if (b.host.yields != cancelAt) return;
        b.host.cancel = out.cancelled = true;
        out.pastTheLastCheck = fs::exists(undoSet) || fs::exists(undoSet.string() + "-new");
    };
    operation(b);
    const std::map<std::string, std::string> after = snapshot(b.workDir());
    out.unchanged = after == before;
    for (const auto& [name, bytes] : after) out.names.push_back(name);
    out.members = archiveMembers(b.session.destArchive()).value_or(std::map<std::string, std::string>{});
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
        const Outcome clean = runCancelledAt(c.setUp, c.operation, 0);
        ASSERT_EQ(clean.dialogs, c.doneDialogs);
        ASSERT_FALSE(clean.unchanged);

        bool late = false;
        bool inTime = false;
        for (int n = 1; n <= clean.yields; ++n) {
            SCOPED_TRACE("cancel at yield " + std::to_string(n) + " of " + std::to_string(clean.yields));
            const Outcome run = runCancelledAt(c.setUp, c.operation, n);
            // The yields of work on other threads come as fast as it goes: this run
            // may have made fewer.
            if (!run.cancelled) continue;
            if (!run.pastTheLastCheck) {
                EXPECT_TRUE(run.unchanged) << "a cancel in time changed the packet";
                EXPECT_EQ(run.dialogs, std::vector<std::string>{cancelled});
                EXPECT_EQ(run.status, msg::kCancelled.en);
                inTime = true;
            } else {
                late = true;
                // The new archive's dates are its own: what it holds is the clean run's.
                EXPECT_EQ(run.names, clean.names);
                EXPECT_TRUE(run.members == clean.members) << "not the packet of the clean run";
                std::vector<std::string> dialogs = c.doneDialogs;
                dialogs.insert(dialogs.begin(), tooLate);
                EXPECT_EQ(run.dialogs, dialogs);
            }
        }
        EXPECT_TRUE(inTime) << "no cancel came in time";
        EXPECT_TRUE(late) << "the last yields come after the rename";
    }
}

}  // namespace
}  // namespace pakmeld::ops
