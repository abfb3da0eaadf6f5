// The record of merged sources still to delete: what the next run on the
// archive does with a record that a crash left.
#include "base/file_ops.h"
#include "ops/pending_deletion.h"

#include <gtest/gtest.h>

#include "tests/support/op_bench.h"
#include "tests/support/packet_builder.h"

namespace pakmeld::ops {
namespace {

using base::HiddenFiles;
using base::listFiles;

using namespace pakmeld::testing;

// A merged archive and its two sources on disk, built anew for each use. The directory must stay
// the first member: the paths after it are initialised from it, and members are initialised in the
// order of their declaration.
struct Scene {
    TempDir dir;
    fs::path archive = dir / "duskmoor.999";
    fs::path tu1 = dir / "duskmoor.tu1", tu2 = dir / "duskmoor.tu2";

    Scene() {
        writeArchive(archive, {{"duskmoor.inf", "merged"}});
        writeFile(tu1, "source one");
        writeFile(tu2, "source two");
    }
    // Takes the identities from the files as they are at the moment of the call, so it must run
    // before a case changes or removes any of them; each must exist, since the results are
    // dereferenced unchecked.
    PendingDeletion pending() const {
        return {*identifyArchive(archive), {{tu1, *identifyFile(tu1)}, {tu2, *identifyFile(tu2)}}};
    }
    // Hidden files are listed as well, so that a record left behind, whose name starts with a dot,
    // shows up in the comparison.
    std::vector<std::string> names() const { return *listFiles(dir.path(), "*", HiddenFiles::Include); }
};

TEST(PendingDeletionTest, TheRecordReadsBackAsWritten) {
    Scene s;
    const PendingDeletion written = s.pending();
    ASSERT_TRUE(recordPendingDeletion(s.archive, written, kTestKey));
    EXPECT_EQ(pendingDeletionFile(s.archive), s.dir / ".duskmoor.999.pakmeld-merged");
    const auto read = readPendingDeletion(s.archive, kTestKey);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->archive, written.archive);
    // Stops here on a wrong count, as the lines below index the second source.
    ASSERT_EQ(read->sources.size(), 2u);
    EXPECT_EQ(read->sources[1].path, s.tu2);
    EXPECT_EQ(read->sources[1].identity, written.sources[1].identity);
    // Only the key that signed it reads it back.
    EXPECT_FALSE(readPendingDeletion(s.archive, StreamKey{1}).has_value());
    // Having no key at all does not get round the signature either.
    EXPECT_FALSE(readPendingDeletion(s.archive, std::nullopt).has_value());
    // Cut short, it is no record.
    const std::string text = readFile(pendingDeletionFile(s.archive));
    // Loses only its last three characters and is read with the right key, so the refusal can come
    // only from the cut.
    writeFile(pendingDeletionFile(s.archive), text.substr(0, text.size() - 3));
    EXPECT_FALSE(readPendingDeletion(s.archive, kTestKey).has_value());
}

TEST(PendingDeletionTest, TheNextRunFinishesWithItsArchiveInPlaceAndDropsItOtherwise) {
    struct Case {
        const char* name;
        std::function<void(Scene&)> after;  // what happened after the record was written
        std::vector<std::string> left;
        bool told;
    };
    // With the archive as recorded, each source still matching its identity goes: after tu2 is
    // rewritten, tu1 is deleted and tu2 stays. With the archive replaced or gone, both sources
    // stay and nothing is told.
    const Case cases[] = {
        {"the new archive is in place", [](Scene&) {}, {"duskmoor.999"}, true},
        {"a source changed since its merge", [](Scene& s) { writeFile(s.tu2, "a new packet of that name"); },
         {"duskmoor.999", "duskmoor.tu2"}, true},
        {"the old archive is still in place",
         [](Scene& s) { writeArchive(s.archive, {{"duskmoor.inf", "the old packet"}}); },
         {"duskmoor.999", "duskmoor.tu1", "duskmoor.tu2"}, false},
        {"the archive is gone", [](Scene& s) { fs::remove(s.archive); }, {"duskmoor.tu1", "duskmoor.tu2"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Scene s;
        ASSERT_TRUE(recordPendingDeletion(s.archive, s.pending(), kTestKey));
        // What a crash in the middle of writing a record leaves.
        writeFile(s.dir / ".duskmoor.999.pakmeld-merged-x1y2z3w4", "half a record");
        // Runs after the record is written, so the record holds the identities from before the
        // change.
        c.after(s);

        const LateDeletion late = finishPendingDeletion(s.archive, kTestKey);

        // No case lists a dot file, so both the record and the half-written one must be gone,
        // whatever became of the sources.
        EXPECT_EQ(s.names(), c.left);
        EXPECT_EQ(late.message.has_value(), c.told);
        // Both cases that tell something delete tu1, so its name must be in the message.
        if (late.message) { EXPECT_NE(late.message->en.find("duskmoor.tu1"), std::string::npos) << late.message->en; }
        // A second run finds no record, so it has nothing to report.
        EXPECT_EQ(finishPendingDeletion(s.archive, kTestKey).message.has_value(), false) << "finished twice";
    }
}

}  // namespace
}  // namespace pakmeld::ops
