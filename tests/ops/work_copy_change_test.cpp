#include "ops/work_copy_change.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>

#include "ops/work_copy.h"
#include "tests/support/op_bench.h"
#include "tests/support/packet_builder.h"

namespace pakmeld::ops {
namespace {

using base::IoOp;
using testing::readFile;
using testing::ScopedFault;
using testing::snapshot;
using testing::TempDir;
using testing::writeFile;
namespace fs = std::filesystem;
using Files = std::map<std::string, std::string>;

// work2 with an old packet (one index file in capitals, as some packers write
// them), work3 with the new index files and an empty directory for the old ones.
struct Scene {
    TempDir root;
    fs::path work2 = root / "work2";
    fs::path work3 = root / "work3";
    fs::path previous = work3 / "previous";

    Scene() {
        fs::create_directories(work2);
        fs::create_directories(previous);
        writeFile(work2 / "DUSKMOOR.MIX", "old mix");
        writeFile(work2 / "duskmoor.fti", "old fti");
        writeFile(work2 / "duskmoor.dat", "old texts");
        writeFile(work2 / "bulletin", "kept as it is");
        writeFile(work3 / "duskmoor.mix", "new mix");
        writeFile(work3 / "duskmoor.fti", "new fti");
        // As validation leaves it: on record, finished.
        if (!writeWorkCopy(work2, {.origin = std::nullopt, .unfinished = false, .streams = {}})) {
            ADD_FAILURE() << "no record";
        }
    }

    // The steps of a merge: the .DAT grows, two old files go aside, two new come
    // in. False at the first step that fails.
    bool change(WorkCopyChange& c) {
        if (!c.begin()) return false;
        c.appendingTo(work2 / "duskmoor.dat", fs::file_size(work2 / "duskmoor.dat"));
        writeFile(work2 / "duskmoor.dat", "old texts and new ones");
        return c.moveAside("DUSKMOOR.MIX") && c.moveAside("duskmoor.fti") &&
               c.moveIn(work3 / "duskmoor.mix", "duskmoor.mix") && c.moveIn(work3 / "duskmoor.fti", "duskmoor.fti");
    }
};

// Whichever move fails, the roll-back (called, or left to the destructor) gives
// back work2 as it was, the new files to work3, and its record as it was.
TEST(WorkCopyChangeTest, AFailedMoveIsRolledBackToTheOldFiles) {
    for (const bool explicitly : {true, false}) {
        // The first rename puts the marked record in place.
        for (int failing = 2; failing <= 5; ++failing) {
            SCOPED_TRACE(::testing::Message() << "move " << failing << (explicitly ? ", rollBack()" : ", destructor"));
            Scene s;
            const Files work2Before = snapshot(s.work2);
            const Files newFiles{{"duskmoor.fti", "new fti"}, {"duskmoor.mix", "new mix"}};
            {
                WorkCopyChange change(s.work2, s.previous);
                {
                    ScopedFault fault(IoOp::Rename, failing);
                    EXPECT_FALSE(s.change(change));
                    EXPECT_EQ(fault.failed(), 1);
                }
                EXPECT_TRUE(readWorkCopy(s.work2).unfinished);
                if (explicitly) {
                    EXPECT_TRUE(change.rollBack());
                }
            }
            EXPECT_EQ(snapshot(s.work2), work2Before);
            EXPECT_EQ(snapshot(s.work3), newFiles);
        }
    }
}

TEST(WorkCopyChangeTest, CommitKeepsTheNewFilesDropsTheOldOnesAndLeavesTheRecordMarked) {
    Scene s;
    {
        WorkCopyChange change(s.work2, s.previous);
        ASSERT_TRUE(s.change(change));
        change.commit();
    }
    EXPECT_TRUE(readWorkCopy(s.work2).unfinished);
    const Files expected{{"bulletin", "kept as it is"},
                         {"duskmoor.dat", "old texts and new ones"},
                         {"duskmoor.fti", "new fti"},
                         {"duskmoor.mix", "new mix"}};
    Files work2 = snapshot(s.work2);
    work2.erase(kWorkCopyRecord);
    EXPECT_EQ(work2, expected);
    EXPECT_EQ(snapshot(s.work3), Files{});
}

// When the mark stays after a roll-back, and when begin() fails.
TEST(WorkCopyChangeTest, TheMarkGoesOnlyWithAWholeRollBackOfItsOwnChange) {
    struct Case {
        const char* name;
        bool markedBefore;                   // an earlier change of the run marked it
        std::optional<IoOp> faultOp;         // failing during the change's steps
        int faultNth;
        bool begun;                          // begin() succeeded
        bool whole;                          // rollBack() put everything back
        bool marked;                         // afterwards
    };
    const Case cases[] = {
        {.name = "placed by this change", .markedBefore = false, .faultOp = std::nullopt, .faultNth = 0,
         .begun = true, .whole = true, .marked = false},
        {.name = "left by an earlier change", .markedBefore = true, .faultOp = std::nullopt, .faultNth = 0,
         .begun = true, .whole = true, .marked = true},
        // The mark's rename and the four moves succeed; the sixth rename is the
        // first move back.
        {.name = "a file that can't go back", .markedBefore = false, .faultOp = IoOp::Rename, .faultNth = 6,
         .begun = true, .whole = false, .marked = true},
        {.name = "the mark not flushed", .markedBefore = false, .faultOp = IoOp::Sync, .faultNth = 1,
         .begun = false, .whole = true, .marked = false},
        // Renamed into place, then not known to be on disk: the write takes it away,
        // and the record as it was comes back.
        {.name = "the marked record's folder not flushed", .markedBefore = false, .faultOp = IoOp::Sync, .faultNth = 2,
         .begun = false, .whole = true, .marked = false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scene s;
        if (c.markedBefore) {
            ASSERT_TRUE(markWorkCopyUnfinished(s.work2));
        }
        const Files work2Before = snapshot(s.work2);
        std::optional<ScopedFault> fault;
        if (c.faultOp) fault.emplace(*c.faultOp, c.faultNth);
        WorkCopyChange change(s.work2, s.previous);
        EXPECT_EQ(s.change(change), c.begun);
        EXPECT_EQ(change.rollBack(), c.whole);
        if (fault) {
            EXPECT_EQ(fault->failed(), 1);
        }
        fault.reset();
        EXPECT_EQ(readWorkCopy(s.work2).unfinished, c.marked);
        if (c.whole) {
            EXPECT_EQ(snapshot(s.work2), work2Before);
        }
    }
}

}  // namespace
}  // namespace pakmeld::ops
