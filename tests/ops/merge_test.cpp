#include "ops/merge_driver.h"

#include <gtest/gtest.h>
#include <strings.h>
#include <sys/stat.h>

#include <algorithm>

#include "ops/archive.h"
#include "ops/clock.h"
#include "ops/messages.h"
#include "ops/purge.h"
#include "ops/stream_key.h"
#include "ops/undo_set.h"
#include "ops/validate.h"
#include "ops/work_copy.h"
#include "packet/codec.h"
#include "rebuild/continuation_beside.h"
#include "rebuild/deflate_beside.h"
#include "rebuild/scan_record.h"
#include "tests/rebuild/deflate_fixtures.h"
#include "tests/support/file_room.h"
#include "tests/support/held_packet.h"
#include "tests/support/op_bench.h"
#include "tests/support/undo_support.h"

namespace pakmeld::ops {
namespace {

using namespace pakmeld::testing;
using base::IoOp;

// The part before the dot is the base name that the packet's own files carry, as in duskmoor.fti;
// a source built with another base is refused as invalid.
const std::string kDest = "duskmoor.999";

// rfind with start 0 can match at the first character only, so this is a prefix test and not a
// search. The lines keep their order in the transcript, which the status checks depend on.
std::vector<std::string> linesStarting(const std::vector<std::string>& transcript, const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& line : transcript) {
        if (line.rfind(prefix, 0) == 0) out.push_back(line);
    }
    return out;
}

std::vector<bool> selections(const FakePacketList& list) {
    std::vector<bool> out;
    for (const auto& e : list.entries) out.push_back(e.selected);
    return out;
}

// Both build a transcript entry as the host records it, prefix included. The total counts the
// merged destination's messages: with the 2 of destination(), sources of 1 and 3 give question(6).
std::string question(std::int64_t total) { return "confirm: " + msg::mergeDone(total).en; }
std::string told(const Text& text) { return "inform: " + text.en; }

// Two messages, d1 and d2, in area 1. Each expected total that uses this destination starts from
// these 2.
PacketDesc destination() { return packetOf({area("1", "D1", messages("d", 2))}); }
// Uses the destination's area number, so the headers of both end up in one area and their order
// there can be checked by subject.
PacketDesc source(const std::string& tag, int count) { return packetOf({area("1", "S1", messages(tag, count))}); }

TEST(MergeDriverTest, StopsAndSkipsShowTheirTextsInOrder) {
    struct Case {
        const char* name;
        std::function<void(OpBench&)> setUp;  // the destination is set before, unless the case undoes it
        std::vector<std::string> dialogs;
        std::vector<std::string> status2;
        std::vector<bool> selectedAfter;
        std::string status;
        bool rebuilt;
    };
    const std::string ending = "status2: ";
    const Case cases[] = {
        {.name = "nothing selected",
         .setUp = [](OpBench& b) { b.addSource("duskmoor.mo1", source("a", 1), false); },
         .dialogs = {},
         .status2 = {ending},
         .selectedAfter = {false},
         .status = "Writing destination file",
         .rebuilt = false},
        {.name = "no destination",
         .setUp =
             [](OpBench& b) {
                 b.session.destName.set("*", Session::kDestNameWidth);
                 b.addSource("duskmoor.mo1", source("a", 1));
                 b.addSource("duskmoor.mo2", source("b", 1));
             },
         .dialogs = {told(msg::kNoDestination)},
         .status2 = {"status2: Packet 1 of 2.", ending},
         .selectedAfter = {false, true},
         .status = "Unpacking and checking files in progress",
         .rebuilt = false},
        {.name = "no current entry",
         .setUp =
             [](OpBench& b) {
                 b.addSource("duskmoor.mo1", source("a", 1));
                 b.list.current = -1;
             },
         .dialogs = {told(msg::kNoSource)},
         .status2 = {"status2: Packet 1 of 1.", ending},
         .selectedAfter = {false},
         .status = "Unpacking and checking files in progress",
         .rebuilt = false},
        {.name = "the destination itself first",
         .setUp =
             [](OpBench& b) {
                 b.addEntry(kDest, true);
                 b.addSource("duskmoor.mo1", source("a", 1));
                 b.addSource("duskmoor.mo2", source("b", 3));
                 b.host.answerNo();
             },
         .dialogs = {told(msg::kSamePacket), question(6)},
         .status2 = {"status2: Packet 1 of 3.", "status2: Packet 1 of 2.", "status2: Packet 2 of 2.", ending, ending},
         .selectedAfter = {false, true, true},
         .status = "Ready",
         .rebuilt = true},
        {.name = "another BBS",
         .setUp =
             [](OpBench& b) {
                 PacketDesc other = source("o", 1);
                 other.base = "other";
                 b.addSource("other.mo1", other);
                 b.addSource("duskmoor.mo1", source("a", 1));
                 b.host.answerNo();
             },
         .dialogs = {told(msg::kSourceInvalid), question(3)},
         .status2 = {"status2: Packet 1 of 2.", "status2: Packet 1 of 1.", ending, ending},
         .selectedAfter = {false, true},
         .status = "Ready",
         .rebuilt = true},
        {.name = "invalid sources leave nothing for the next",
         .setUp =
             [](OpBench& b) {
                 auto files = packetFiles(source("a", 1));
                 const std::string dat = files.at("duskmoor.dat");
                 files.erase("duskmoor.dat");
                 writeArchive(b.archive("duskmoor.mo1"), files);
                 writeArchive(b.archive("duskmoor.mo2"), {{"duskmoor.dat", dat}});
                 b.addEntry("duskmoor.mo1", true);
                 b.addEntry("duskmoor.mo2", true);
             },
         .dialogs = {told(msg::kSourceInvalid), told(msg::kSourceInvalid)},
         .status2 = {"status2: Packet 1 of 2.", "status2: Packet 1 of 1.", ending},
         .selectedAfter = {false, false},
         .status = "Writing destination file",
         .rebuilt = false},
        {.name = "empty work2",
         .setUp =
             [](OpBench& b) {
                 // Nothing re-extracted either: the archive has no .XTI.
                 auto files = packetFiles(destination());
                 files.erase("duskmoor.xti");
                 writeArchive(b.archive(kDest), files);
                 fs::remove_all(b.session.work2());
                 fs::create_directory(b.session.work2());
                 b.addSource("duskmoor.mo1", source("a", 1));
                 b.addSource("duskmoor.mo2", source("b", 1));
             },
         .dialogs = {told(msg::kReselectDestination)},
         .status2 = {"status2: Packet 1 of 2.", ending},
         .selectedAfter = {true, true},
         .status = "Unpacking and checking files in progress",
         .rebuilt = false},
        {.name = "unfinished merge left in work2",
         .setUp =
             [](OpBench& b) {
                 ASSERT_TRUE(markWorkCopyUnfinished(b.session.work2()));
                 b.addSource("duskmoor.mo1", source("a", 1));
             },
         .dialogs = {told(msg::kReselectDestination)},
         .status2 = {"status2: Packet 1 of 1.", ending},
         .selectedAfter = {true},
         .status = "Unpacking and checking files in progress",
         .rebuilt = false},
        {.name = "destination invalid",
         .setUp =
             [](OpBench& b) {
                 fs::remove(b.session.work2() / "duskmoor.fti");
                 b.addSource("duskmoor.mo1", source("a", 1));
                 b.addSource("duskmoor.mo2", source("b", 1));
             },
         .dialogs = {told(msg::kDestinationInvalid)},
         .status2 = {"status2: Packet 1 of 2.", ending},
         .selectedAfter = {false, true},
         .status = "Unpacking and checking files in progress",
         .rebuilt = false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OpBench b;
        b.setDestination(kDest, destination());
        c.setUp(b);
        const std::string archiveBefore = readFile(b.archive(kDest));

        const MergeOutcome outcome = mergePackets(b.session, b.host, b.list);

        EXPECT_EQ(outcome.completed, c.rebuilt);
        EXPECT_EQ(b.host.dialogs(), c.dialogs);
        EXPECT_EQ(linesStarting(b.host.transcript, "status2: "), c.status2);
        EXPECT_EQ(selections(b.list), c.selectedAfter);
        EXPECT_EQ(b.host.status, c.status);
        EXPECT_EQ(readFile(b.archive(kDest)) != archiveBefore, c.rebuilt);
        EXPECT_FALSE(b.host.answersLeft());
        EXPECT_EQ(b.host.busyDepth, 0);
        EXPECT_FALSE(b.host.busyPointer);
        EXPECT_EQ(b.host.selectionCounts, 1);
        EXPECT_FALSE(fs::exists(b.session.work1()));
        EXPECT_FALSE(fs::exists(b.session.work3()));
    }
}

TEST(MergeDriverTest, MergesSourcesInListOrderAndRebuildsTheArchiveFromWork2) {
    for (const bool yes : {true, false}) {
        SCOPED_TRACE(yes ? "Yes" : "No");
        OpBench b;
        b.setDestination(kDest, destination());
        b.addEntry(kDest, true);
        b.addSource("duskmoor.mo1", source("a", 1));
        b.addSource("duskmoor.mo2", source("b", 1), false);
        b.addSource("duskmoor.mo3", packetOf({area("2", "S2", messages("c", 3))}));
        yes ? b.host.answerYes() : b.host.answerNo();

        const MergeOutcome outcome = mergePackets(b.session, b.host, b.list);

        EXPECT_TRUE(outcome.completed);
        EXPECT_EQ(outcome.total, 6);
        EXPECT_EQ(b.host.dialogs(), (std::vector<std::string>{told(msg::kSamePacket), question(6)}));
        EXPECT_EQ(b.host.status, "Ready");
        // The archive holds exactly the plain files of work2, and work2 is trusted again.
        std::map<std::string, std::string> packed;
        for (const auto& name : listArchive(b.archive(kDest))) packed[name] = readArchiveMember(b.archive(kDest), name);
        EXPECT_EQ(packed, withoutRecord(snapshot(b.session.work2())));
        EXPECT_FALSE(readWorkCopy(b.session.work2()).unfinished);
        EXPECT_TRUE(readWorkCopy(b.session.work2()).belongsTo(b.archive(kDest)));
        std::vector<std::string> subjects;
        for (const auto& r : readFti(b.session.work2() / "duskmoor.fti")) subjects.push_back(fieldText(r.subject));
        EXPECT_EQ(subjects, (std::vector<std::string>{"a1", "d1", "d2", "c1", "c2", "c3"}));

        const std::vector<std::string> remaining = yes ? std::vector<std::string>{kDest, "duskmoor.mo2"}
                                                       : std::vector<std::string>{kDest, "duskmoor.mo1", "duskmoor.mo2",
                                                                                  "duskmoor.mo3"};
        std::vector<std::string> inDir, inList;
        for (const auto& [name, content] : snapshot(b.workDir())) inDir.push_back(name);
        inDir = withoutUndoSets(inDir);
        EXPECT_EQ(undoStateOf(b.archive(kDest), kTestKey).kind, UndoState::Kind::Available);
        for (const auto& e : b.list.entries) inList.push_back(e.name);
        EXPECT_EQ(inDir, remaining);
        EXPECT_EQ(inList, remaining);
        EXPECT_EQ(b.list.rereads, yes ? 1 : 0);
        if (!yes) {
            EXPECT_EQ(selections(b.list), (std::vector<bool>{false, true, false, true}));
        }
    }
}

TEST(MergeDriverTest, ASecondRunMergesIntoTheFirstsResultWithoutNewValidation) {
    OpBench b;
    b.setDestination(kDest, destination());
    b.addSource("duskmoor.mo1", source("a", 1));
    b.host.answerYes();
    mergePackets(b.session, b.host, b.list);

    // The first source was deleted after the Yes, so this is the only one left to merge, into the
    // 3 messages of the first result: 3 + 4 = 7.
    b.addSource("duskmoor.mo2", source("b", 4));
    // A run without a current entry stops with kNoSource, so the test sets one before it merges
    // again.
    b.list.current = 0;
    b.host.answerNo();
    mergePackets(b.session, b.host, b.list);

    // The host gathers the dialogs of both runs. With the two questions alone in it, work2 was
    // accepted the second time without a request to select the destination again.
    EXPECT_EQ(b.host.dialogs(), (std::vector<std::string>{question(3), question(7)}));
    EXPECT_EQ(readArchiveMember(b.archive(kDest), "duskmoor.fti").size(), 7u * packet::FtiRecord::kSize);
}

TEST(MergeDriverTest, ADestinationNameWithoutADotIsItsOwnBaseName) {
    OpBench b;
    // The whole name has to serve as the base, or duskmoor.fti and duskmoor.dat would not be found
    // as the packet's files.
    b.setDestination("duskmoor", destination());
    b.addSource("duskmoor.mo1", source("a", 2));
    b.host.answerNo();
    mergePackets(b.session, b.host, b.list);
    EXPECT_EQ(b.host.dialogs(), (std::vector<std::string>{question(4)}));
    EXPECT_EQ(readArchiveMember(b.archive("duskmoor"), "duskmoor.fti").size(), 4u * packet::FtiRecord::kSize);
}

// A failed rebuild leaves the old archive and the sources, and says so; the marked
// record then keeps the next merge from trusting work2.
TEST(MergeDriverTest, AFailedRebuildKeepsTheArchiveAndTheSources) {
    struct Case {
        const char* name;
        IoOp op;
        int nth;  // among operations of that kind once work2 is marked unfinished
        bool archiveReplaced;
        Text message;
    };
    const Case cases[] = {
        {.name = "archive refused", .op = IoOp::Archive, .nth = 1, .archiveReplaced = false,
         .message = msg::rebuildFailed(kDest)},
        {.name = "archive write refused", .op = IoOp::Write, .nth = 2, .archiveReplaced = false,
         .message = msg::rebuildFailed(kDest)},
        {.name = "directory not flushed", .op = IoOp::Sync, .nth = 3, .archiveReplaced = true,
         .message = msg::rebuildNotSynced(kDest)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OpBench b;
        // The operations are counted as the rebuild makes them; the undo set's own
        // steps are swept in fault_sweep_test.
        b.session.keepUndo = false;
        b.setDestination(kDest, destination());
        b.addSource("duskmoor.mo1", source("a", 1));
        const std::string archiveBefore = readFile(b.archive(kDest));
        const auto dirBefore = snapshot(b.workDir());
        {
            // Counted from the merge's first change of work2: the .DAT append is the
            // first write and the temporary archive the second; the marked record
            // takes the first flush (its folder's, once it is in place), the archive
            // and its directory the next two.
            FailWhen fault(c.op, c.nth, [&] { return readWorkCopy(b.session.work2()).unfinished; });
            EXPECT_FALSE(mergePackets(b.session, b.host, b.list).completed);
        }
        EXPECT_EQ(b.host.dialogs(), std::vector<std::string>{told(c.message)});
        if (c.archiveReplaced) {
            EXPECT_NE(readFile(b.archive(kDest)), archiveBefore);
        } else {
            EXPECT_EQ(snapshot(b.workDir()), dirBefore) << "the old archive, the sources and no temporary";
        }
        EXPECT_TRUE(fs::exists(b.archive("duskmoor.mo1")));
        EXPECT_TRUE(readWorkCopy(b.session.work2()).unfinished);

        mergePackets(b.session, b.host, b.list);
        EXPECT_EQ(b.host.dialogs().back(), told(msg::kReselectDestination));
    }
}

// From the index merge on, a failure stops the run with work2 exactly as it was
// before the source being merged, the archive and the sources untouched.
TEST(MergeDriverTest, AFailedWriteOrInstallLeavesWork2AsBeforeTheSource) {
    struct Case {
        const char* name;
        IoOp op;
        int nth;  // among operations of that kind while the failing source is merged
        std::size_t textSize;
        std::function<Text(const Session&)> message;
    };
    const auto datFailed = [](const Session& s) { return msg::writeFailed((s.work2() / "duskmoor.dat").string()); };
    const Case cases[] = {
        {.name = "first .DAT piece", .op = IoOp::Write, .nth = 1, .textSize = 10, .message = datFailed},
        {.name = "second .DAT piece", .op = IoOp::Write, .nth = 2, .textSize = 65401, .message = datFailed},
        {.name = "closing the .DAT", .op = IoOp::Flush, .nth = 1, .textSize = 10, .message = datFailed},
        {.name = "new-files list", .op = IoOp::Write, .nth = 2, .textSize = 10,
         .message = [](const Session& s) { return msg::writeFailed((s.work3() / "newfiles.bw").string()); }},
        {.name = "first old file moved aside", .op = IoOp::Rename, .nth = 1, .textSize = 10,
         .message = [](const Session& s) { return msg::renameFailed((s.work2() / "duskmoor.fti").string()); }},
        {.name = "a new index moved in", .op = IoOp::Rename, .nth = 8, .textSize = 10,
         .message = [](const Session& s) { return msg::renameFailed((s.work3() / "duskmoor.fti").string()); }},
        {.name = "the last move, a reader file", .op = IoOp::Rename, .nth = 11, .textSize = 10,
         .message = [](const Session& s) { return msg::renameFailed((s.work3() / "readers" / "readme.txt").string()); }},
    };
    for (const Case& c : cases) {
        for (const bool second : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (second ? ", second source" : ", first source"));
            OpBench b;
            PacketDesc dst = destination();
            dst.newFiles = std::vector<std::string>{"old"};
            b.setDestination(kDest, dst);
            if (second) b.addSource("duskmoor.mo0", source("z", 2));
            PacketDesc failing = packetOf({area("1", "S1", {message("s", std::string(c.textSize, 's'))})});
            failing.readerFiles = {"readme.txt"};
            failing.extraFiles["readme.txt"] = "reader";
            failing.newFiles = std::vector<std::string>{"new"};
            b.addSource("duskmoor.mo1", failing);
            const std::string archiveBefore = readFile(b.archive(kDest));
            const std::uintmax_t xtiSize = 2 * (2 + (second ? 2 : 0) + 1);
            std::optional<std::map<std::string, std::string>> before;
            bool markedBefore = false;
            {
                // Armed once the failing source's index merge is complete (its .XTI
                // closed at full length) and work2 holds the marker; work2 is taken
                // as the failing source finds it.
                bool armed = false;
                FailWhen fault(c.op, c.nth, [&] {
                    if (armed) return true;
                    if (!fs::exists(b.session.work1() / "readme.txt")) return false;
                    if (!before) {
                        before = snapshot(b.session.work2());
                        markedBefore = readWorkCopy(b.session.work2()).unfinished;
                    }
                    std::error_code ec;
                    armed = readWorkCopy(b.session.work2()).unfinished &&
                            fs::file_size(b.session.work3() / "duskmoor.xti", ec) == xtiSize && !ec;
                    return armed;
                });
                EXPECT_FALSE(mergePackets(b.session, b.host, b.list).completed);
                EXPECT_GE(fault.seen(), c.nth);
            }
            ASSERT_TRUE(before);
            EXPECT_EQ(markedBefore, second);
            EXPECT_EQ(b.host.dialogs(), std::vector<std::string>{told(c.message(b.session))});
            EXPECT_EQ(snapshot(b.session.work2()), *before);
            EXPECT_EQ(readFile(b.archive(kDest)), archiveBefore);
            EXPECT_TRUE(fs::exists(b.archive("duskmoor.mo1")));
            EXPECT_FALSE(fs::exists(b.session.work1()));
            EXPECT_FALSE(fs::exists(b.session.work3()));
        }
    }
}

// Every message of an archive as subject -> the bytes its msgptr and msglength address.
std::map<std::string, std::string> textsBySubject(const fs::path& archive) {
    const std::string fti = readArchiveMember(archive, "duskmoor.fti");
    const std::string dat = readArchiveMember(archive, "duskmoor.dat");
    std::map<std::string, std::string> out;
    // Stops before an incomplete record at the end, so each copy has its full number of bytes.
    for (std::size_t at = 0; at + packet::FtiRecord::kSize <= fti.size(); at += packet::FtiRecord::kSize) {
        packet::FtiRecord r;
        std::copy_n(fti.begin() + static_cast<std::ptrdiff_t>(at), packet::FtiRecord::kSize, r.bytes().begin());
        const std::uint64_t from = packet::bytesToUnsignedLong(r.msgptr);
        const std::uint64_t length = packet::bytesToUnsignedLong(r.msglength);
        // The bounds test turns a wrong offset into a visible mismatch instead of an exception
        // from substr. Messages with the same subject would overwrite each other, so the packets
        // compared here use distinct ones.
        out[fieldText(r.subject)] = from + length <= dat.size() ? dat.substr(from, length) : "<beyond the .DAT>";
    }
    return out;
}

// Messages whose text names their subject, so that a text in the wrong place shows.
std::vector<MessageDesc> tellingMessages(const std::string& prefix, int count) {
    std::vector<MessageDesc> out = messages(prefix, count);
    // The dots depend on the subject's length: "mon-a1" has 6 characters and gets none, while one
    // with 7 would get one.
    for (MessageDesc& m : out) m.text = "text of " + m.subject + std::string(m.subject.size() % 3, '.');
    return out;
}

// Keyed by subject like textsBySubject, so neither the order of the packets nor that of the areas
// matters in the comparison.
std::map<std::string, std::string> expectedTexts(const std::vector<PacketDesc>& packets) {
    std::map<std::string, std::string> out;
    for (const PacketDesc& p : packets) {
        for (const AreaDesc& a : p.areas) {
            for (const MessageDesc& m : a.messages) out[m.subject] = m.text;
        }
    }
    return out;
}

// The same packet with its texts in the .DAT in the reverse order of its headers.
PacketDesc withTextsReversed(PacketDesc p) {
    auto files = packetFiles(p);
    std::string& fti = files.at("duskmoor.fti");
    const std::string& dat = files.at("duskmoor.dat");
    std::string reversed;
    // Goes from the last header to the first. With 5 headers of 186 bytes, at runs 930, 744, 558,
    // 372, 186; the step to 0 ends the loop, so the unsigned value does not wrap.
    for (std::size_t at = fti.size(); at >= packet::FtiRecord::kSize; at -= packet::FtiRecord::kSize) {
        const std::size_t record = at - packet::FtiRecord::kSize;
        packet::FtiRecord r;
        std::copy_n(fti.begin() + static_cast<std::ptrdiff_t>(record), packet::FtiRecord::kSize, r.bytes().begin());
        const std::string text = dat.substr(packet::bytesToUnsignedLong(r.msgptr), packet::bytesToUnsignedLong(r.msglength));
        // The size before the append is where this text will begin, so this line has to come
        // before the next one.
        r.msgptr = *packet::unsignedLongToBytes(static_cast<std::int64_t>(reversed.size()));
        reversed += text;
        // The record is replaced by one of equal length, which keeps the positions of the headers
        // still to come.
        fti.replace(record, packet::FtiRecord::kSize, bytesOf(r.bytes()));
    }
    // The two belong together: the new offsets fit only the reversed .DAT. They are handed over as
    // extra files under the names of the packet's own.
    p.extraFiles["duskmoor.fti"] = fti;
    p.extraFiles["duskmoor.dat"] = reversed;
    return p;
}

TEST(MergeDriverTest, SourceTextsArePlacedByTheirOwnOffsets) {
    // Any two of the three packets share exactly one area, so each merge has to weave headers
    // together and cannot simply put one packet after the other.
    const PacketDesc monday = packetOf({area("1", "A1", tellingMessages("mon-a", 3)), area("3", "A3", tellingMessages("mon-c", 2))});
    const PacketDesc tuesday = packetOf({area("1", "A1", tellingMessages("tue-a", 2)), area("2", "A2", tellingMessages("tue-b", 3))});
    const PacketDesc wednesday = packetOf({area("2", "A2", tellingMessages("wed-b", 2)), area("3", "A3", tellingMessages("wed-c", 2))});

    {
        SCOPED_TRACE("a merged packet as the source");
        // Monday and Tuesday merged: the .DAT holds Monday's texts, then Tuesday's,
        // while the .FTI interleaves them by area.
        OpBench first;
        first.setDestination(kDest, monday);
        first.addSource("duskmoor.tu1", tuesday);
        first.host.answerNo();
        // An assertion, because the second bench takes this archive as its source.
        ASSERT_TRUE(mergePackets(first.session, first.host, first.list).completed);

        OpBench second;
        second.setDestination(kDest, wednesday);
        fs::copy_file(first.archive(kDest), second.archive("duskmoor.sa1"));
        // The archive is already in place, so only a selected list entry is needed for it.
        second.list.entries.push_back({"duskmoor.sa1", true});
        second.host.answerNo();
        ASSERT_TRUE(mergePackets(second.session, second.host, second.list).completed);
        EXPECT_EQ(textsBySubject(second.archive(kDest)), expectedTexts({monday, tuesday, wednesday}));
    }
    {
        SCOPED_TRACE("a source whose texts lie in another order than its headers");
        OpBench b;
        b.setDestination(kDest, wednesday);
        b.addSource("duskmoor.tu1", withTextsReversed(tuesday));
        b.host.answerNo();
        ASSERT_TRUE(mergePackets(b.session, b.host, b.list).completed);
        EXPECT_EQ(textsBySubject(b.archive(kDest)), expectedTexts({tuesday, wednesday}));
    }
}

// The last source's merge deflates an .FTI of a MB or more as it writes it, for the
// rebuild; that data goes with the run, whether the rebuild succeeds or fails, and
// one that a crash left behind goes with the next run.
TEST(MergeDriverTest, AnIndexDeflatedAsItIsWrittenGoesWithTheRun) {
    // 6010 headers of 186 bytes: just over a MB.
    const auto largeSource = [] {
        return packetOf({area("1", "S1", messages("b", 2000)), area("2", "S2", messages("c", 1000))});
    };
    for (const bool rebuildFails : {false, true}) {
        SCOPED_TRACE(rebuildFails ? "the rebuild fails" : "the rebuild succeeds");
        OpBench b;
        b.session.keepUndo = false;
        b.setDestination(kDest, packetOf({area("1", "D1", messages("d", 3000))}));
        b.addSource("duskmoor.mo1", source("a", 10));
        b.addSource("duskmoor.mo2", largeSource());
        // The name a run that broke off leaves it under.
        const fs::path leftover = b.session.workRoot / ".deflated-fti";
        writeFile(leftover, "left by a crash");
        const auto rootBefore = snapshot(b.session.workRoot);
        b.host.answerNo();
        MergeOutcome outcome;
        {
            FailWhen fault(IoOp::Archive, rebuildFails ? 1 : 0, [&] { return readWorkCopy(b.session.work2()).unfinished; });
            outcome = mergePackets(b.session, b.host, b.list);
        }
        EXPECT_EQ(outcome.completed, !rebuildFails);
        EXPECT_FALSE(fs::exists(leftover));
        for (const auto& [name, content] : snapshot(b.session.workRoot)) {
            if (name.front() == '.') {
                EXPECT_TRUE(rootBefore.count(name) != 0) << name << " stayed";
            }
        }
        if (rebuildFails) continue;
        const std::string fti = readArchiveMember(b.archive(kDest), "duskmoor.fti");
        EXPECT_EQ(fti.size(), 6010u * packet::FtiRecord::kSize);
        EXPECT_EQ(fti, readFile(b.session.work2() / "duskmoor.fti"));
        const auto headers = readFti(b.session.work2() / "duskmoor.fti");
        EXPECT_EQ(fieldText(headers.at(0).subject), "b1");
        EXPECT_EQ(fieldText(headers.at(2000).subject), "a1");
        EXPECT_EQ(fieldText(headers.at(2010).subject), "d1");
        EXPECT_EQ(fieldText(headers.back().subject), "c1000");
    }
}

// Samples, at every yield, the room that the .DAT files of work1 and work2 hold together.
class DatRoomHost : public FakeHost {
public:
    // Keeps a reference to the session, which therefore has to outlive the host.
    explicit DatRoomHost(const Session& s) : FakeHost(s), session_(s) {}
    void yield() override {
        FakeHost::yield();
        std::uint64_t room = 0;
        for (const fs::path& dir : {session_.work1(), session_.work2()}) {
            // A directory that does not exist sets this and gives an empty range, so it adds no
            // room.
            std::error_code ec;
            for (const auto& entry : fs::directory_iterator(dir, ec)) {
                const std::string name = entry.path().filename().string();
                // Compares the last four characters without regard to case, and leaves out a file
                // named just ".dat".
                if (name.size() > 4 && ::strcasecmp(name.c_str() + name.size() - 4, ".dat") == 0) {
                    // Counts allocated bytes and not the file's length, because punching holes
                    // gives room back without making the file shorter.
                    room += allocatedBytes(entry.path());
                }
            }
        }
        most = std::max(most, room);
    }
    // The highest sum seen at a yield; a peak that comes and goes between two yields is not
    // recorded.
    std::uint64_t most = 0;

private:
    const Session& session_;
};

// work1's copy of a source's texts gives its room back as the texts go on the
// end of work2's .DAT: at no moment do they take theirs twice.
TEST(MergeDriverTest, ASourcesTextsNeverTakeTheirRoomTwice) {
    OpBench b;
    // Where punched bytes keep their room, the limit below could not be met, so the test is
    // skipped.
    if (!punchesHoles(b.session.workRoot)) GTEST_SKIP() << "this file system keeps the room of punched bytes";
    b.session.keepUndo = false;
    b.setDestination(kDest, destination());
    AreaDesc large{.number = "1"};
    // Eighty texts of 100,000 bytes make 8,000,000 in all, large enough for a second copy to stand
    // out clearly from the other data.
    for (int i = 0; i < 80; ++i) large.messages.push_back(message("s" + std::to_string(i), mailText(100000, i)));
    b.addSource("duskmoor.mo1", packetOf({large}));
    constexpr std::uint64_t kTexts = 80 * 100000;
    // Used in place of the bench's own host, so the answer has to be queued on this one.
    DatRoomHost host(b.session);
    host.answerNo();
    ASSERT_TRUE(mergePackets(b.session, host, b.list).completed);
    EXPECT_EQ(readArchiveMember(b.archive(kDest), "duskmoor.dat").size(), fs::file_size(b.session.work2() / "duskmoor.dat"));
    EXPECT_GT(fs::file_size(b.session.work2() / "duskmoor.dat"), kTexts);
    // Without this lower limit the next check would also pass if no yield had come while the texts
    // were on disk.
    ASSERT_GE(host.most, kTexts) << "the merge was never seen";
    // The limit is 8,000,000 + 1,048,576 = 9,048,576 bytes, while two full copies would take
    // 16,000,000.
    EXPECT_LT(host.most, kTexts + (std::uint64_t{1} << 20)) << "the texts took their room twice";
}

// A merge into a destination whose .FTI a keyed rebuild wrote copies the segments
// of its old compressed .FTI that hold an area's headers as they were, and the
// archive holds the same .FTI all the same.
TEST(MergeDriverTest, TheNextMergeCopiesTheIndexSegmentsItKeeps) {
    OpBench b;
    b.session.keepUndo = false;
    b.session.streamKey = StreamKey{7, 7, 7};
    // Two areas of 3000 headers (558,000 bytes) each.
    b.setDestination(kDest, packetOf({area("1", "D1", messages("d", 3000)), area("2", "D2", messages("e", 3000))}));
    b.host.answerNo();
    b.addSource("duskmoor.mo1", packetOf({area("1", "S1", messages("a", 10))}));
    ASSERT_TRUE(mergePackets(b.session, b.host, b.list).completed);
    // The first rebuild of this archive had no segments to copy.
    b.list.setSelected(0, false);
    b.addSource("duskmoor.mo2", packetOf({area("2", "S2", messages("b", 5))}));
    b.host.answerNo();
    const MergeOutcome merged = mergePackets(b.session, b.host, b.list);
    ASSERT_TRUE(merged.completed);
    // Area 1 went over whole; of area 2 the destination's 3000 headers did.
    EXPECT_EQ(merged.statistics.segmentBytesCopied, (3010u + 3000u) * packet::FtiRecord::kSize);
    const std::string fti = readArchiveMember(b.archive(kDest), "duskmoor.fti");
    EXPECT_EQ(fti, readFile(b.session.work2() / "duskmoor.fti"));
    const auto headers = readFti(b.session.work2() / "duskmoor.fti");
    ASSERT_EQ(headers.size(), 6015u);
    EXPECT_EQ(fieldText(headers.at(0).subject), "a1");
    EXPECT_EQ(fieldText(headers.at(10).subject), "d1");
    EXPECT_EQ(fieldText(headers.at(3010).subject), "b1");
    EXPECT_EQ(fieldText(headers.at(3015).subject), "e1");
    EXPECT_EQ(fieldText(headers.back().subject), "e3000");
}

// Once a rebuild has left the record of the .DAT's stream, a single source's texts
// are deflated before they go on the end of the .DAT, and the rebuild takes them;
// with two sources it deflates the texts itself. That data goes with the run, and
// data a crash left behind goes with the next run.
TEST(MergeDriverTest, ASingleSourcesTextsAreDeflatedBeforeTheyAreAppended) {
    OpBench b;
    b.session.keepUndo = false;
    AreaDesc large{.number = "1"};
    for (int i = 0; i < 15; ++i) large.messages.push_back(message("d" + std::to_string(i), mailText(100000, i)));
    b.setDestination(kDest, packetOf({large}));
    const auto textsSource = [](const std::string& subject, int seed) {
        AreaDesc texts{.number = "1"};
        for (int i = 0; i < 3; ++i) {
            texts.messages.push_back(message(subject + std::to_string(i), mailText(50000, seed + i)));
        }
        return packetOf({texts});
    };
    const fs::path leftover = b.session.workRoot / ".deflated-texts";
    struct Step {
        const char* name;
        std::vector<std::string> sources;
        std::uint64_t taken;
    };
    const Step steps[] = {
        {"the first merge, without a record", {"duskmoor.mo1"}, 0},
        {"one source", {"duskmoor.mo2"}, 1},
        {"two sources", {"duskmoor.mo3", "duskmoor.mo4"}, 0},
    };
    int seed = 100;
    std::string texts = readFile(b.session.work2() / "duskmoor.dat");
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        for (int i = 0; i < b.list.count(); ++i) b.list.setSelected(i, false);
        for (const std::string& name : step.sources) {
            b.addSource(name, textsSource(name.substr(9), seed += 10));
            texts += readArchiveMember(b.archive(name), "duskmoor.dat");
        }
        writeFile(leftover, "left by a crash");
        b.host.answerNo();
        const MergeOutcome merged = mergePackets(b.session, b.host, b.list);
        ASSERT_TRUE(merged.completed);
        EXPECT_EQ(merged.statistics.continuationsTaken, step.taken);
        EXPECT_FALSE(fs::exists(leftover));
        EXPECT_TRUE(readArchiveMember(b.archive(kDest), "duskmoor.dat") == texts);
    }
    EXPECT_EQ(readFti(b.session.work2() / "duskmoor.fti").size(), 15u + 4 * 3);
}

// A destination and sources large enough for the rebuild to continue the .DAT's
// old member, as it does for a packet that Pakmeld wrote.
struct LargeMerge {
    OpBench b;
    fs::path dat;
    LargeMerge() {
        b.session.keepUndo = false;
        AreaDesc large{.number = "1"};
        for (int i = 0; i < 12; ++i) large.messages.push_back(message("d" + std::to_string(i), mailText(100000, i)));
        b.setDestination(kDest, packetOf({large}));
        dat = b.session.work2() / "duskmoor.dat";
    }
    static PacketDesc source(const std::string& subject, int seed) {
        AreaDesc texts{.number = "1"};
        for (int i = 0; i < 3; ++i) texts.messages.push_back(message(subject + std::to_string(i), mailText(50000, seed + i)));
        return packetOf({texts});
    }
    // Whether a file of the new archive, under its hidden temporary name, is there.
    bool writing() const {
        const std::string prefix = repackTempPrefix(b.archive(kDest)).filename().string();
        for (const auto& entry : fs::directory_iterator(b.workDir())) {
            if (entry.path().filename().string().rfind(prefix, 0) == 0 && entry.is_regular_file()) return true;
        }
        return false;
    }
};

// While the new archive is written, work2's .DAT holds none of the texts just
// appended to it: the rebuild reads them no more. Afterwards it is left packed,
// as the archive's member: its size and date, none of the new texts.
TEST(MergeDriverTest, TheNewTextsTakeNoRoomInWork2WhileTheArchiveIsWritten) {
    for (const int count : {1, 2}) {
        SCOPED_TRACE(count);
        LargeMerge m;
        for (int i = 0; i < count; ++i) m.b.addSource("duskmoor.mo" + std::to_string(i + 1), LargeMerge::source("s", 10 * i));
        const auto before = fs::file_size(m.dat);
        std::optional<fs::file_time_type> appendedAt;
        std::vector<std::uintmax_t> whileWriting;
        m.b.host.onYield = [&] {
            if (!m.writing()) {
                if (fs::file_size(m.dat) > before) appendedAt = fs::last_write_time(m.dat);
                return;
            }
            whileWriting.push_back(fs::file_size(m.dat));
        };
        m.b.host.answerNo();
        ASSERT_TRUE(mergePackets(m.b.session, m.b.host, m.b.list).completed);
        ASSERT_FALSE(whileWriting.empty());
        EXPECT_EQ(whileWriting.back(), before) << "the new texts were in work2 as the archive was finished";

        const std::string member = readArchiveMember(m.b.archive(kDest), "duskmoor.dat");
        const auto packed = recordedStream(m.b.session.work2(), "duskmoor.dat", rebuild::MemberStream::Kind::Packed);
        ASSERT_TRUE(packed.has_value()) << "work2's .DAT was not left packed";
        EXPECT_EQ(packed->summary.uncompressedSize, member.size());
        EXPECT_EQ(packed->summary.crc, crcOf(member));
        struct stat st {};
        ASSERT_EQ(::stat(m.dat.c_str(), &st), 0);
        EXPECT_EQ(static_cast<std::uint64_t>(st.st_size), member.size());
        EXPECT_LT(static_cast<std::uint64_t>(st.st_blocks) * 512, before + (member.size() - before) / 2)
            << "the new texts still take room";
        ASSERT_TRUE(appendedAt.has_value());
        EXPECT_EQ(std::chrono::floor<std::chrono::seconds>(fs::last_write_time(m.dat)),
                  std::chrono::floor<std::chrono::seconds>(*appendedAt));
        EXPECT_FALSE(readWorkCopy(m.b.session.work2()).unfinished);
        EXPECT_TRUE(readWorkCopy(m.b.session.work2()).belongsTo(m.b.archive(kDest)));

        // The next merge continues the member that work2 stands for, and a purge
        // reads its texts from the archive.
        m.b.host.onYield = nullptr;
        for (int i = 0; i < m.b.list.count(); ++i) m.b.list.setSelected(i, false);
        AreaDesc old{.number = "1"};
        for (int i = 0; i < 3; ++i) old.messages.push_back(datedMessage("01 Oct 26  10:00:00", mailText(40000, 90 + i)));
        m.b.addSource("duskmoor.mo9", packetOf({old}));
        const std::string more = readArchiveMember(m.b.archive("duskmoor.mo9"), "duskmoor.dat");
        m.b.host.answerNo();
        ASSERT_TRUE(mergePackets(m.b.session, m.b.host, m.b.list).completed);
        EXPECT_TRUE(readArchiveMember(m.b.archive(kDest), "duskmoor.dat") == member + more);
        // Against a purge of the same archive from a work2 that validation unpacked.
        OpBench unpacked;
        unpacked.session.keepUndo = false;
        fs::copy_file(m.b.archive(kDest), unpacked.archive(kDest));
        validateDestinationPacket(unpacked.session, unpacked.host, kDest);
        ASSERT_EQ(unpacked.session.destName.value, kDest);
        const FixedClock today{std::chrono::year{2026} / 12 / 21};
        ASSERT_TRUE(purgePacketDays(m.b.session, m.b.host, today, 30).done);
        ASSERT_TRUE(purgePacketDays(unpacked.session, unpacked.host, today, 30).done);
        const std::string purged = readArchiveMember(m.b.archive(kDest), "duskmoor.dat");
        EXPECT_LT(purged.size(), (member + more).size());
        EXPECT_TRUE(purged == readArchiveMember(unpacked.archive(kDest), "duskmoor.dat"));
    }
}

// Once work2's .DAT gave back its new texts, nothing but the archive holds them:
// where the file can't be left packed afterwards, or the rebuild fails, work2 is
// given up and the packet is to be selected again. A rebuild that failed leaves
// the archive and the sources byte for byte as they were; either way the next
// selection and merge go through.
TEST(MergeDriverTest, AWork2ThatGaveBackItsTextsIsSelectedAgainWhenItCantBeLeftPacked) {
    struct Case {
        const char* name;
        bool packedBefore;  // work2's .DAT left packed by an earlier merge
        bool rebuildFails;  // the archive's write fails, not the packed record's
    };
    for (const Case c : {Case{"the packed record, work2 unpacked", false, false},
                         Case{"the packed record, work2 left packed before", true, false},
                         Case{"the archive, work2 unpacked", false, true},
                         Case{"the archive, work2 left packed before", true, true}}) {
        SCOPED_TRACE(c.name);
        LargeMerge m;
        if (c.packedBefore) {
            m.b.addSource("duskmoor.mo0", LargeMerge::source("p", 70));
            m.b.host.answerNo();
            ASSERT_TRUE(mergePackets(m.b.session, m.b.host, m.b.list).completed);
            ASSERT_TRUE(recordedStream(m.b.session.work2(), "duskmoor.dat", rebuild::MemberStream::Kind::Packed));
            m.b.list.setSelected(0, false);
        }
        const fs::path source = m.b.archive("duskmoor.mo1");
        m.b.addSource("duskmoor.mo1", LargeMerge::source("s", 1));
        const std::string oldTexts = readArchiveMember(m.b.archive(kDest), "duskmoor.dat");
        const std::string merged = oldTexts + readArchiveMember(source, "duskmoor.dat");
        const std::string archiveBefore = readFile(m.b.archive(kDest));
        const std::string sourceBefore = readFile(source);
        const auto sizeBefore = fs::file_size(m.dat);
        bool appended = false;
        const auto givenBack = [&] {
            std::error_code ec;
            const auto size = fs::file_size(m.dat, ec);
            appended = appended || (!ec && size > sizeBefore);
            return appended && !ec && size == sizeBefore;
        };
        // Leaving the .DAT packed is the first write once the new archive is in place;
        // the archive's, the first once the texts went.
        FailWhen fault(IoOp::Write, 1, [&] {
            if (c.rebuildFails) return givenBack();
            return readFile(m.b.archive(kDest)) != archiveBefore;
        });
        if (!c.rebuildFails) m.b.host.answerNo();
        const std::size_t shownBefore = m.b.host.dialogs().size();
        const MergeOutcome outcome = mergePackets(m.b.session, m.b.host, m.b.list);
        EXPECT_EQ(outcome.completed, !c.rebuildFails);
        ASSERT_GE(fault.seen(), 1) << "the write was never reached";
        // Told once, before the question of the sources where the change was made.
        std::vector<std::string> shown = m.b.host.dialogs();
        shown.erase(shown.begin(), shown.begin() + static_cast<std::ptrdiff_t>(shownBefore));
        const std::vector<std::string> expectedShown =
            c.rebuildFails ? std::vector<std::string>{told(msg::selectAgainAfter(msg::rebuildFailed(kDest)))}
                           : std::vector<std::string>{told(msg::changeMadeSelectAgain()),
                                                      question(outcome.total)};
        EXPECT_EQ(shown, expectedShown);
        if (c.rebuildFails) {
            EXPECT_TRUE(readFile(m.b.archive(kDest)) == archiveBefore) << "the archive changed";
        } else {
            EXPECT_TRUE(readArchiveMember(m.b.archive(kDest), "duskmoor.dat") == merged);
        }
        EXPECT_TRUE(readFile(source) == sourceBefore) << "the source changed";
        EXPECT_TRUE(readWorkCopy(m.b.session.work2()).unfinished);

        // Until the packet is selected again, nothing is merged into the work2 given up.
        m.b.host.onYield = nullptr;
        m.b.list.setSelected(m.b.list.count() - 1, true);
        EXPECT_FALSE(mergePackets(m.b.session, m.b.host, m.b.list).completed);
        EXPECT_EQ(m.b.host.dialogs().back(), told(msg::kReselectDestination));

        // Selected again, the packet takes the next source.
        validateDestinationPacket(m.b.session, m.b.host, kDest);
        ASSERT_EQ(m.b.session.destName.value, kDest);
        for (int i = 0; i < m.b.list.count(); ++i) m.b.list.setSelected(i, false);
        m.b.addSource("duskmoor.mo2", LargeMerge::source("t", 20));
        const std::string expected =
            readArchiveMember(m.b.archive(kDest), "duskmoor.dat") + readArchiveMember(m.b.archive("duskmoor.mo2"), "duskmoor.dat");
        m.b.host.answerNo();
        ASSERT_TRUE(mergePackets(m.b.session, m.b.host, m.b.list).completed) << ::testing::PrintToString(m.b.host.dialogs());
        EXPECT_TRUE(readArchiveMember(m.b.archive(kDest), "duskmoor.dat") == expected);
        EXPECT_FALSE(readWorkCopy(m.b.session.work2()).unfinished);
        EXPECT_TRUE(readWorkCopy(m.b.session.work2()).belongsTo(m.b.archive(kDest)));
    }
}

// An old archive found other than planned: over a work2 that validation unpacked,
// the plan finds it and the archive is rebuilt from the whole texts; over one that
// a merge left packed, nothing holds the texts given back but the archive, and the
// merge stops with the archive and the source as they were, and the packet to be
// selected again.
TEST(MergeDriverTest, AnOldArchiveOtherThanPlannedStopsTheMergeOnceTheTextsWent) {
    for (const bool packed : {false, true}) {
        SCOPED_TRACE(packed ? "work2 left packed" : "work2 unpacked");
        LargeMerge m;
        if (packed) {
            m.b.addSource("duskmoor.mo1", LargeMerge::source("s", 1));
            m.b.host.answerNo();
            ASSERT_TRUE(mergePackets(m.b.session, m.b.host, m.b.list).completed);
            ASSERT_TRUE(recordedStream(m.b.session.work2(), "duskmoor.dat", rebuild::MemberStream::Kind::Packed));
            m.b.list.setSelected(0, false);
        }
        m.b.addSource("duskmoor.mo2", LargeMerge::source("t", 20));
        const std::string expected = readArchiveMember(m.b.archive(kDest), "duskmoor.dat") +
                                     readArchiveMember(m.b.archive("duskmoor.mo2"), "duskmoor.dat");
        damageMember(m.b.archive(kDest), "duskmoor.dat");
        bindWork2(m.b.session);  // damaged where no check before the copy looks
        const std::string damaged = readFile(m.b.archive(kDest));
        const std::string source = readFile(m.b.archive("duskmoor.mo2"));
        if (!packed) m.b.host.answerNo();
        const bool completed = mergePackets(m.b.session, m.b.host, m.b.list).completed;
        EXPECT_EQ(completed, !packed) << ::testing::PrintToString(m.b.host.dialogs());
        if (!packed) {
            EXPECT_TRUE(readArchiveMember(m.b.archive(kDest), "duskmoor.dat") == expected);
            EXPECT_TRUE(readFile(m.dat) == expected);
            EXPECT_FALSE(readWorkCopy(m.b.session.work2()).unfinished);
            continue;
        }
        EXPECT_TRUE(readFile(m.b.archive(kDest)) == damaged) << "the archive changed";
        EXPECT_TRUE(readFile(m.b.archive("duskmoor.mo2")) == source);
        EXPECT_TRUE(readWorkCopy(m.b.session.work2()).unfinished);
        // A read of the damaged member, not a write that failed.
        EXPECT_EQ(m.b.host.dialogs().back(), told(msg::selectAgainAfter(msg::memberDamaged(kDest, "duskmoor.dat"))));
        EXPECT_EQ(msg::selectAgainAfter(msg::memberDamaged(kDest, "duskmoor.dat")).en,
                  "Could not read duskmoor.dat in duskmoor.999: its data is damaged. The previous packet is unchanged "
                  "and no source file was deleted. Select the packet again before the next operation.");
        EXPECT_EQ(msg::selectAgainAfter(msg::memberDamaged(kDest, "duskmoor.dat")).it,
                  "Errore di lettura da duskmoor.dat in duskmoor.999: i suoi dati sono danneggiati. Il pacchetto "
                  "precedente e' rimasto com'era e nessun file sorgente e' stato cancellato. Il pacchetto va "
                  "selezionato di nuovo prima della prossima operazione.");
    }
}

}  // namespace
}  // namespace pakmeld::ops
