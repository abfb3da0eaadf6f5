// The work copy's record: what one read finds of work2, the mark a change leaves,
// and the one write after a change, which binds work2 to the new archive.
#include "ops/work_copy.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "ops/destination_change.h"
#include "ops/merge_driver.h"
#include "rebuild/rebuild.h"
#include "tests/support/op_bench.h"
#include "tests/support/packet_builder.h"

namespace pakmeld::ops {
namespace {

using namespace pakmeld::testing;
using base::IoOp;

PacketDesc destination() { return packetOf({area("1", "D1", messages("d", 2))}); }
// Same area as destination() but three messages instead of two, so an archive written from it
// differs from the one work2 was unpacked from.
PacketDesc newer() { return packetOf({area("1", "D1", messages("d", 3))}); }

// The two answers are independent. A change that broke off leaves the origin valid (unfinished,
// belongs), while a foreign archive leaves the record finished (not unfinished, doesn't belong).
// Where no usable record is found, the answer is the worst of both: unfinished and belonging to
// nothing.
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
         .after = [](OpBench& b) { ASSERT_TRUE(markWorkCopyUnfinished(b.session.work2())); },
         .unfinished = true,
         .belongs = true},
        {.name = "the archive was changed by another program",
         .after = [](OpBench& b) { writePacketArchive(newer(), b.archive("duskmoor.999")); },
         .unfinished = false,
         .belongs = false},
        {.name = "finished, but no origin on record",
         .after =
             [](OpBench& b) {
                 ASSERT_TRUE(
                     writeWorkCopy(b.session.work2(), {.origin = std::nullopt, .unfinished = false, .streams = {}}));
             },
         .unfinished = false,
         .belongs = false},
        // A record whose write failed after work2 changed may be gone: none is as
        // good as a mark.
        {.name = "no record",
         .after = [](OpBench& b) { fs::remove(b.session.work2() / kWorkCopyRecord); },
         .unfinished = true,
         .belongs = false},
        {.name = "a record cut short",
         .after =
             [](OpBench& b) {
                 const fs::path record = b.session.work2() / kWorkCopyRecord;
                 // A single byte less is enough for the record to count as none.
                 fs::resize_file(record, fs::file_size(record) - 1);
             },
         .unfinished = true,
         .belongs = false},
        {.name = "a record that another user may write",
         .after = [](OpBench& b) { ::chmod((b.session.work2() / kWorkCopyRecord).c_str(), 0666); },
         .unfinished = true,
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
        // Trust needs both: finished and bound to this archive. After "a change broke off" the
        // record still belongs, yet it is not trusted.
        EXPECT_EQ(record.trustedFor(b.archive("duskmoor.999")), !c.unfinished && c.belongs);
        // The bench never binds work2 to this name, so it must be refused in every case, the good
        // one included.
        EXPECT_FALSE(record.belongsTo(b.archive("duskmoor.998")));
    }
}

TEST(WorkCopyTest, TheMarkKeepsTheOriginAndIsFlushed) {
    OpBench b;
    b.setDestination("duskmoor.999", destination());
    const fs::path work2 = b.session.work2();
    const auto origin = readWorkCopy(work2).origin;
    ASSERT_TRUE(origin.has_value());
    {
        // Not known to be on disk: not marked, and the record is as it was.
        ScopedFault sync(IoOp::Sync);
        // With every sync failing, the mark can't be confirmed on disk. The caller must learn that
        // before it changes work2, and the old, finished record must still be readable.
        EXPECT_FALSE(markWorkCopyUnfinished(work2));
        EXPECT_FALSE(readWorkCopy(work2).unfinished);
    }
    ASSERT_TRUE(markWorkCopyUnfinished(work2));
    const WorkCopyRecord marked = readWorkCopy(work2);
    EXPECT_TRUE(marked.unfinished);
    // Marking changes the one flag and leaves the origin, so the record can still tell which
    // archive work2 came from.
    EXPECT_EQ(marked.origin, origin);
    {
        // Marked already: nothing to write.
        ScopedFault write(IoOp::Write);
        // Every write would fail here, so success shows that a second mark writes nothing.
        EXPECT_TRUE(markWorkCopyUnfinished(work2));
    }

}

// Each stream as a line of text: its kind, its facts and its file's name.
std::vector<std::string> linesOf(const WorkStreams& streams) {
    // Plain text makes a failed comparison readable and compares the streams by value, not by the
    // pointer that holds them.
    std::vector<std::string> lines;
    for (const rebuild::MemberStream& stream : streamsOf(streams)) {
        lines.push_back((stream.kind == rebuild::MemberStream::Kind::Packed ? "packed " : "scanned ") +
                        rebuild::scanRecordFields(stream.facts) + " " + stream.name);
    }
    return lines;
}

// The record of work2 bound to `archive`, with `streams`.
WorkCopyRecord bound(const fs::path& archive, const WorkStreams& streams) {
    // The archive is identified at the moment of the call, so the record fits the archive as it is
    // then. A later rewrite of the archive makes the record stale.
    return {.origin = identifyArchive(archive), .unfinished = false, .streams = streams};
}

// All seven values differ, so two fields swapped in writing or reading would show. They also agree
// with each other: one compressed byte has 8 bits, and endBit is 8. The text form is "7 5 1 0 8 2
// 9": crc, uncompressed size, compressed size, lastBlockBit, endBit, lastBlockOffset,
// compressedCrc.
const rebuild::ScanRecord kFacts{.summary = {.compressedSize = 1, .uncompressedSize = 5, .crc = 7},
                                 .lastBlockBit = 0,
                                 .endBit = 8,
                                 .lastBlockOffset = 2,
                                 .compressedCrc = 9};

// What the record knows of work2's streams reads back as it was written, names of
// any byte but a line's end included, and counts only while the record is trusted
// for the archive: one of another version (whose streams were files of their
// own), or one not whole, is no record, and work2 is chosen again.
TEST(WorkCopyTest, TheStreamsReadBackWholeAndCountOnlyWithTheOrigin) {
    const WorkStreams streams =
        shareStreams({{.name = "DUSKMOOR.DAT", .kind = rebuild::MemberStream::Kind::Packed, .facts = kFacts},
                      {.name = "odd name 5 2", .kind = rebuild::MemberStream::Kind::Scanned, .facts = kFacts}});
    // The second name has blanks and ends in numbers, like the fields before it. It reads back
    // whole only if the reader goes by the length stored in front of the name and not by blanks.
    const std::vector<std::string> lines{"packed 7 5 1 0 8 2 9 DUSKMOOR.DAT", "scanned 7 5 1 0 8 2 9 odd name 5 2"};
    {
        OpBench b;
        b.setDestination("duskmoor.999", destination());
        const fs::path work2 = b.session.work2();
        const fs::path archive = b.archive("duskmoor.999");
        ASSERT_TRUE(writeWorkCopy(work2, bound(archive, streams)));
        EXPECT_EQ(linesOf(readWorkCopy(work2).streams), lines);
        EXPECT_EQ(linesOf(checkWorkCopyOf(work2, archive).streams), lines);
        // The streams pointer is null, not an empty list, when the record isn't trusted for the
        // archive asked about.
        EXPECT_TRUE(checkWorkCopyOf(work2, b.archive("duskmoor.998")).streams == nullptr) << "another archive";
        ASSERT_TRUE(markWorkCopyUnfinished(work2));
        // readWorkCopy reports what is on record even when marked; checkWorkCopyOf below holds the
        // streams back until the record is trusted.
        EXPECT_EQ(linesOf(readWorkCopy(work2).streams), lines) << "the mark keeps them";
        EXPECT_TRUE(checkWorkCopyOf(work2, archive).streams == nullptr) << "a change broke off";
        // Written again to clear the mark. Otherwise the next check would find no streams because
        // of the mark, and would say nothing about the changed archive.
        ASSERT_TRUE(writeWorkCopy(work2, bound(archive, streams)));
        writePacketArchive(newer(), archive);
        EXPECT_TRUE(checkWorkCopyOf(work2, archive).streams == nullptr) << "the archive changed";
    }
    struct Case {
        const char* name;
        std::function<std::string(const std::string& text)> change;
    };
    // Builds an edit of the record's text that replaces the first place where `from` occurs. The
    // strings are captured by value because the parameters are gone when the edit runs. If `from`
    // isn't found, the text comes back unchanged.
    const auto replaced = [](std::string from, std::string to) {
        return [from, to](const std::string& text) {
            std::string changed = text;
            const std::size_t at = changed.find(from);
            if (at != std::string::npos) changed.replace(at, from.size(), to);
            return changed;
        };
    };
    // Each edit breaks one thing in an otherwise good record. DUSKMOOR.DAT has 12 characters, so a
    // stored length of 13 runs past the line and 11 leaves a character over. An endBit of 16 lies
    // beyond the single compressed byte, which has 8 bits.
    const Case cases[] = {
        {"of the version before", replaced("pakmeld-work-copy 2", "pakmeld-work-copy 1")},
        {"a name longer than its line", replaced(" 12 DUSKMOOR.DAT", " 13 DUSKMOOR.DAT")},
        {"a name shorter than its line", replaced(" 12 DUSKMOOR.DAT", " 11 DUSKMOOR.DAT")},
        {"facts at odds with themselves", replaced("packed 7 5 1 0 8 2 9", "packed 7 5 1 0 16 2 9")},
        {"a fact missing", replaced("packed 7 5 1 0 8 2 9", "packed 7 5 1 0 8 2")},
        {"a stream of another kind", replaced("packed 7", "copied 7")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OpBench b;
        b.setDestination("duskmoor.999", destination());
        const fs::path work2 = b.session.work2();
        const fs::path archive = b.archive("duskmoor.999");
        ASSERT_TRUE(writeWorkCopy(work2, bound(archive, streams)));
        const std::string text = readFile(work2 / kWorkCopyRecord);
        const std::string changed = c.change(text);
        // An edit that finds nothing to replace would leave a good record. This stops the case
        // there and shows that its search text no longer fits the record's format.
        ASSERT_NE(changed, text);
        // The mode is set after the write because a record that others may write is refused for
        // that alone. With 0600, the refusal below can only come from the text.
        writeFile(work2 / kWorkCopyRecord, changed);
        ::chmod((work2 / kWorkCopyRecord).c_str(), 0600);
        const WorkCopyRecord record = readWorkCopy(work2);
        // One bad stream line spoils the whole record: no part of it is used, and work2 reads as
        // unfinished.
        EXPECT_TRUE(record.unfinished);
        EXPECT_TRUE(record.streams == nullptr);
        EXPECT_FALSE(checkWorkCopyOf(work2, archive).trusted());
    }
}

TEST(WorkCopyTest, TheRecordNeverGoesIntoTheRebuiltArchive) {
    OpBench b;
    b.setDestination("duskmoor.999", destination());
    b.addSource("duskmoor.mo1", packetOf({area("2", "S2", messages("s", 1))}));
    b.host.answerNo();  // the source stays
    ASSERT_TRUE(mergePackets(b.session, b.host, b.list).completed);
    // The record must really be in work2 after the merge, or its absence from the archive would
    // prove nothing.
    ASSERT_TRUE(fs::exists(b.session.work2() / kWorkCopyRecord));
    // Looks for any member with a leading dot, so other files of that kind in work2 would be
    // caught as well as the record.
    for (const std::string& member : listArchive(b.archive("duskmoor.999"))) EXPECT_NE(member.front(), '.') << member;
}

// Follows the end of a change: work2 is marked, the archive is rebuilt, and one write then sets
// the new origin and clears the mark together. There must be no state in which the new origin is
// on record but the write was reported as failed.
TEST(WorkCopyTest, TheWriteAfterAChangeBindsAndClearsTheMarkAtOnceOrLeavesWork2Untrusted) {
    struct Case {
        const char* name;
        IoOp fails;
        int nth;  // 0: nothing fails
        bool written;
    };
    const Case cases[] = {
        {.name = "written whole", .fails = IoOp::Write, .nth = 0, .written = true},
        {.name = "the record can't be written (the marked one stays)", .fails = IoOp::Write, .nth = 1, .written = false},
        {.name = "the record can't be renamed into place", .fails = IoOp::Rename, .nth = 1, .written = false},
        // Renamed over the marked record, then not known to be on disk: it goes,
        // and no record is left at all.
        {.name = "the folder can't be flushed after the rename", .fails = IoOp::Sync, .nth = 2, .written = false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OpBench b;
        b.setDestination("duskmoor.999", destination());
        const fs::path work2 = b.session.work2();
        ASSERT_TRUE(markWorkCopyUnfinished(work2));
        // From here on the origin in the marked record no longer fits the archive, as after a real
        // rebuild.
        writePacketArchive(newer(), b.archive("duskmoor.999"));
        const auto installed = identifyArchive(b.archive("duskmoor.999"));
        ASSERT_TRUE(installed.has_value());
        bool written = false;
        {
            // The condition is always true, so the operation and its number alone decide what
            // fails. Counting starts here, after the mark was written, and the fault ends before
            // the record is read back.
            FailWhen fault(c.fails, c.nth, [] { return true; });
            written = writeWorkCopy(work2, {.origin = installed, .unfinished = false, .streams = {}});
        }
        EXPECT_EQ(written, c.written);
        const WorkCopyRecord record = readWorkCopy(work2);
        // Whether the marked record stayed or no record is left, a failed write reads as
        // unfinished, so the caller can treat both alike.
        EXPECT_EQ(record.unfinished, !c.written);
        EXPECT_EQ(record.trustedFor(b.archive("duskmoor.999")), c.written);
    }
}

}  // namespace
}  // namespace pakmeld::ops
