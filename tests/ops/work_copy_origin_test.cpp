// work2 knows its archive: a merge or a purge over a work2 that is not the packet
// of the destination archive as it now is asks for a reselection and changes
// nothing, whichever way the two came apart.
#include "ops/work_copy.h"

#include <gtest/gtest.h>

#include <functional>

#include "ops/clock.h"
#include "ops/merge_driver.h"
#include "ops/messages.h"
#include "ops/purge.h"
#include "ops/validate.h"
#include "tests/support/op_bench.h"

namespace pakmeld::ops {
namespace {

using namespace pakmeld::testing;
using namespace std::chrono;

// A fixed day, so that a purge gives the same result whenever the test runs.
const FixedClock kToday{year{2026} / December / 20};

PacketDesc destination() { return packetOf({area("1", "D1", messages("d", 2))}); }
PacketDesc newer() { return packetOf({area("1", "D1", messages("d", 3)), area("5", "N5", messages("n", 1))}); }
PacketDesc source() { return packetOf({area("2", "S2", messages("s", 1))}); }

TEST(WorkCopyOriginTest, RecordsTheArchiveAndTellsEveryChange) {
    OpBench b;
    writePacketArchive(destination(), b.archive("duskmoor.mo1"));
    // The answer must be in place before the call that asks the question.
    b.host.answerNo();  // keep the name
    validateDestinationPacket(b.session, b.host, "duskmoor.mo1");
    ASSERT_EQ(b.session.destName.value, "duskmoor.mo1");
    const auto origin = readWorkCopy(b.session.work2()).origin;
    ASSERT_TRUE(origin.has_value());
    // The record holds the path in the form identityPath gives it, so the plain path is not what
    // to compare with.
    EXPECT_EQ(origin->path, identityPath(b.archive("duskmoor.mo1")));
    EXPECT_EQ(origin, identifyArchive(b.archive("duskmoor.mo1")));
    EXPECT_TRUE(readWorkCopy(b.session.work2()).belongsTo(b.archive("duskmoor.mo1")));
    // Same directory, spelled with an extra dot, but another file name. No such archive was ever
    // written here, so a path without a file must come out as not belonging too.
    EXPECT_FALSE(readWorkCopy(b.session.work2()).belongsTo(b.workDir() / "." / "other.mo1"));
}

// Runs both operations over each of the eight cases, sixteen runs in all, each on a fresh bench.
TEST(WorkCopyOriginTest, AWork2ThatIsNotTheArchivesPacketAsksForAReselectionAndChangesNothing) {
    struct Case {
        const char* name;
        std::function<void(OpBench&)> apart;  // after the destination was validated
    };
    const Case cases[] = {
        {"the archive was changed by another program",
         [](OpBench& b) { writePacketArchive(newer(), b.archive("duskmoor.999")); }},
        {"the archive was replaced by another file",
         [](OpBench& b) {
             // Written elsewhere and renamed over the destination, so the path now leads to a
             // different file instead of the old one with new contents.
             writePacketArchive(newer(), b.workDir() / "elsewhere.zip");
             fs::rename(b.workDir() / "elsewhere.zip", b.archive("duskmoor.999"));
         }},
        {"the archive was moved away",
         [](OpBench& b) { fs::rename(b.archive("duskmoor.999"), b.temp / "moved.999"); }},
        {"the settings name another archive",
         [](OpBench& b) {
             // The second archive is a whole packet of its own, and 999 is untouched. Only the
             // name in the session no longer fits the record in work2.
             writePacketArchive(newer(), b.archive("duskmoor.998"));
             b.session.destName.set("duskmoor.998", Session::kDestNameWidth);
         }},
        {"another window validated another archive into the same work2",
         [](OpBench& b) {
             fs::create_directories(b.temp / "other");
             writePacketArchive(newer(), b.temp / "other" / "duskmoor.999");
             // The copy keeps the same workRoot and so shares work2, while its work path leads to
             // another directory. Both archives are called duskmoor.999, so a comparison of file
             // names alone would not notice the swap.
             Session other = b.session;
             other.workPath.set((b.temp / "other").string(), Session::kWorkPathWidth);
             FakeHost otherHost(other);
             validateDestinationPacket(other, otherHost, "duskmoor.999");
         }},
        {"work2 holds no record of its archive",
         [](OpBench& b) { fs::remove(b.session.work2() / kWorkCopyRecord); }},
        {"work2's record was cut short",
         [](OpBench& b) {
             const fs::path record = b.session.work2() / kWorkCopyRecord;
             fs::resize_file(record, fs::file_size(record) / 2);
         }},
        {"work2 is an earlier version's, with its archive in a file of its own",
         [](OpBench& b) {
             const fs::path work2 = b.session.work2();
             // The identity itself is the right one for the archive. It still doesn't count,
             // because it stands in a separate file and not in the record.
             const auto identity = identifyArchive(b.archive("duskmoor.999"));
             fs::remove(work2 / kWorkCopyRecord);
             writeFile(work2 / ".pakmeld-origin", "pakmeld-origin 1\n" + identityText(*identity) + "\n");
         }},
    };
    const std::vector<std::pair<const char*, std::function<void(OpBench&)>>> operations{
        {"merge", [](OpBench& b) { mergePackets(b.session, b.host, b.list); }},
        {"purge", [](OpBench& b) { purgePacketDays(b.session, b.host, kToday, 1); }},
    };
    for (const auto& [operation, run] : operations) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(operation) + ": " + c.name);
            OpBench b;
            b.setDestination("duskmoor.999", destination());
            b.addSource("duskmoor.mo1", source());
            c.apart(b);
            // Both snapshots come after apart(), whose own changes must not count as changes made
            // by the operation.
            const auto packets = snapshot(b.workDir());
            const auto work2 = snapshot(b.session.work2());

            run(b);

            // The whole list is compared, so the request to reselect must be the one dialog shown:
            // no question may come before or after it.
            EXPECT_EQ(b.host.dialogs(), std::vector<std::string>{"inform: " + msg::kReselectDestination.en});
            EXPECT_EQ(snapshot(b.workDir()), packets) << "an archive or a source changed";
            EXPECT_EQ(snapshot(b.session.work2()), work2) << "work2 changed";
        }
    }
}

// Each step rebuilds the archive, which gives it a new identity. The record must follow every
// time, or the next step would ask for a reselection.
TEST(WorkCopyOriginTest, MergeAndPurgeLeaveWork2NamingTheArchiveTheyRebuilt) {
    OpBench b;
    b.setDestination("duskmoor.999", destination());
    b.addSource("duskmoor.mo1", source());
    b.host.answerNo();
    ASSERT_TRUE(mergePackets(b.session, b.host, b.list).completed);
    EXPECT_TRUE(readWorkCopy(b.session.work2()).belongsTo(b.archive("duskmoor.999")));
    ASSERT_TRUE(purgePacketDays(b.session, b.host, kToday, 10000).done);
    EXPECT_TRUE(readWorkCopy(b.session.work2()).belongsTo(b.archive("duskmoor.999")));
    // And the next one is trusted without a new validation.
    b.list.entries.clear();
    // The list was emptied first, so this merge takes in the second source alone.
    b.addSource("duskmoor.mo2", packetOf({area("3", "S3", messages("t", 1))}));
    b.host.answerNo();
    const MergeOutcome again = mergePackets(b.session, b.host, b.list);
    EXPECT_TRUE(again.completed);
    // 2 messages from the destination, 1 from the first source and 1 from this one make 4, so the
    // purge with 10000 days dropped none.
    EXPECT_EQ(again.total, 4);
}

}  // namespace
}  // namespace pakmeld::ops
