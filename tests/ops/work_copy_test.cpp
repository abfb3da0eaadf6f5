// The work copy's record: what one read finds of work2, and its write after a
// change, which binds work2 to the new archive and only then clears the marker.
#include "ops/work_copy.h"

#include <gtest/gtest.h>

#include <functional>

#include "ops/work_areas.h"
#include "ops/work_copy_origin.h"
#include "tests/support/op_bench.h"

namespace pakmeld::ops {
namespace {

using namespace pakmeld::testing;
using base::IoOp;

PacketDesc destination() { return packetOf({area("1", "D1", messages("d", 2))}); }
PacketDesc newer() { return packetOf({area("1", "D1", messages("d", 3))}); }

TEST(WorkCopyTest, OneReadTellsWhetherWork2IsTheArchivesPacket) {
    struct Case {
        const char* name;
        std::function<void(OpBench&)> after;  // after the destination was set
        bool unfinished;
        bool belongs;
    };
    const Case cases[] = {
        {.name = "as validation left it", .after = [](OpBench&) {}, .unfinished = false, .belongs = true},
        {.name = "a change broke off",
         .after = [](OpBench& b) { ASSERT_TRUE(placeMarker(b.session.work2())); },
         .unfinished = true,
         .belongs = true},
        {.name = "the archive was changed by another program",
         .after = [](OpBench& b) { writePacketArchive(newer(), b.archive("duskmoor.999")); },
         .unfinished = false,
         .belongs = false},
        {.name = "no origin on record",
         .after = [](OpBench& b) { fs::remove(b.session.work2() / kOriginRecord); },
         .unfinished = false,
         .belongs = false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OpBench b;
        b.setDestination("duskmoor.999", destination());
        c.after(b);
        const WorkCopyRecord record = readWorkCopy(b.session.work2());
        EXPECT_EQ(record.unfinished, c.unfinished);
        EXPECT_EQ(record.belongsTo(b.archive("duskmoor.999")), c.belongs);
        EXPECT_EQ(record.trustedFor(b.archive("duskmoor.999")), !c.unfinished && c.belongs);
        EXPECT_FALSE(record.belongsTo(b.archive("duskmoor.998")));
    }
}

TEST(WorkCopyTest, TheWriteAfterAChangeClearsTheMarkerOnlyOnceTheOriginIsOnRecord) {
    struct Case {
        const char* name;
        IoOp fails;
        int nth;  // 0: nothing fails
        WorkCopyWritten expected;
    };
    const Case cases[] = {
        {.name = "written whole", .fails = IoOp::Write, .nth = 0, .expected = {.bound = true, .markerRemoved = true}},
        {.name = "the origin can't be written",
         .fails = IoOp::Write,
         .nth = 1,
         .expected = {.bound = false, .markerRemoved = false}},
        {.name = "the marker can't go",
         .fails = IoOp::Remove,
         .nth = 1,
         .expected = {.bound = true, .markerRemoved = false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OpBench b;
        b.setDestination("duskmoor.999", destination());
        const fs::path work2 = b.session.work2();
        ASSERT_TRUE(placeMarker(work2));
        writePacketArchive(newer(), b.archive("duskmoor.999"));
        const auto installed = identifyArchive(b.archive("duskmoor.999"));
        ASSERT_TRUE(installed.has_value());
        WorkCopyWritten written;
        {
            FailWhen fault(c.fails, c.nth, [] { return true; });
            written = writeWorkCopy(work2, *installed);
        }
        EXPECT_EQ(written.bound, c.expected.bound);
        EXPECT_EQ(written.markerRemoved, c.expected.markerRemoved);
        const WorkCopyRecord record = readWorkCopy(work2);
        EXPECT_EQ(record.unfinished, !c.expected.markerRemoved);
        EXPECT_EQ(record.belongsTo(b.archive("duskmoor.999")), c.expected.bound);
    }
}

}  // namespace
}  // namespace pakmeld::ops
