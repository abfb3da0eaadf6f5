/*
 * Checks how a packet chosen as the destination is validated, renamed to the 999 name and, where
 * that name is taken, swapped for the packet already there. A table drives the first test: each
 * case fills a fresh work directory, queues the answers, may take away the key or make an
 * operation fail, runs the validation once and compares dialogs, destination, status and files
 * with what the case expects. Files are compared by their bytes, so a case shows which packet
 * ended up under which name. The second test looks at the work copy that validation leaves behind.
 */
#include "ops/validate.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "ops/messages.h"
#include "ops/work_copy.h"
#include "tests/support/held_packet.h"
#include "tests/support/op_bench.h"
#include "tests/support/undo_support.h"

namespace pakmeld::ops {
namespace {

using namespace pakmeld::testing;
using base::IoOp;

// The spelling is part of what is compared, both in the transcript and as the final status of some
// cases, so it has to match the program's text to the letter.
const std::string kValidating = "Validating destination fille....";

PacketDesc valid() { return packetOf({area("1", "D1", messages("d", 1))}); }

TEST(ValidateTest, EndsInTheStateOfItsPath) {
    struct Case {
        const char* name;
        // Any word other than the three quoted ones is written to the file as it stands, which is
        // how "plain text" makes a file that is no archive.
        std::map<std::string, std::string> dirBefore;  // archives by name: "packet", "other", "broken" or raw text
        std::string chosen;
        std::vector<bool> answers{};
        // Decides which of the two overwrite questions below is expected: with undo kept, the text
        // also promises that the replaced packet can be restored.
        bool keepUndo{true};
        bool withKey{true};  // the user's key, which signs the undo set
        // Left empty, nothing is made to fail. It only makes sense in a case that shows two
        // dialogs, since the fault waits for the second one.
        std::optional<IoOp> faultAfterQuestions{};  // the first operation of the kind once both are answered
        std::vector<std::string> dialogs;
        // The name held afterwards: "*" where the chosen file was refused, the chosen name where
        // no rename took place, otherwise the 999 name.
        std::string dest;
        std::string status;
        std::map<std::string, std::string> dirAfter;  // name: what it holds, as in dirBefore
    };
    const std::string renameQ = "confirm: Do you wont rename selected file into duskmoor.999 ?";
    const std::string overwriteQ = "confirm: Warning: duskmoor.999 is already in your destination directory! Do you "
                                   "wont to replace it? The packet it replaces can be restored with Undo.";
    const std::string overwriteWithoutUndoQ =
        "confirm: Warning: duskmoor.999 is already in your destination directory! Do you wont to replace it?";
    // The new name keeps what stands before the first dot: a.b.mo1 becomes a.999, and duskmoor,
    // with no dot, becomes plain 999. A 999 file spelled in another case counts as a clash, and
    // its own spelling stays, so duskmoor.mo1 ends up as DUSKMOOR.999. Where a clash ends without
    // a replacement, by a No, a failure or a missing key, both files stay, the chosen one is the
    // destination and the status remains the validating text instead of Ready.
    const Case cases[] = {
        {.name = "invalid packet", .dirBefore = {{"duskmoor.mo1", "broken"}}, .chosen = "duskmoor.mo1",
         .dialogs = {"inform: Specified File is invalid"}, .dest = "*", .status = "Ready",
         .dirAfter = {{"duskmoor.mo1", "broken"}}},
        {.name = "not an archive", .dirBefore = {{"duskmoor.mo1", "plain text"}}, .chosen = "duskmoor.mo1",
         .dialogs = {"inform: Specified File is invalid"}, .dest = "*", .status = "Ready",
         .dirAfter = {{"duskmoor.mo1", "plain text"}}},
        {.name = "nothing chosen", .dirBefore = {{"duskmoor.mo1", "packet"}}, .chosen = "",
         .dialogs = {"inform: Specified File is invalid"}, .dest = "*", .status = "Ready",
         .dirAfter = {{"duskmoor.mo1", "packet"}}},
        {.name = "already 999", .dirBefore = {{"duskmoor.999", "packet"}}, .chosen = "duskmoor.999",
         .dialogs = {}, .dest = "duskmoor.999", .status = "Ready", .dirAfter = {{"duskmoor.999", "packet"}}},
        {.name = "rename accepted", .dirBefore = {{"duskmoor.mo1", "packet"}}, .chosen = "duskmoor.mo1",
         .answers = {true}, .dialogs = {renameQ}, .dest = "duskmoor.999", .status = "Ready",
         .dirAfter = {{"duskmoor.999", "packet"}}},
        {.name = "rename declined", .dirBefore = {{"duskmoor.mo1", "packet"}}, .chosen = "duskmoor.mo1",
         .answers = {false}, .dialogs = {renameQ}, .dest = "duskmoor.mo1", .status = "Ready",
         .dirAfter = {{"duskmoor.mo1", "packet"}}},
        {.name = "clash, overwrite", .dirBefore = {{"duskmoor.mo1", "packet"}, {"duskmoor.999", "other"}},
         .chosen = "duskmoor.mo1", .answers = {true, true}, .dialogs = {renameQ, overwriteQ}, .dest = "duskmoor.999",
         .status = "Ready", .dirAfter = {{"duskmoor.999", "packet"}}},
        {.name = "clash, keep both", .dirBefore = {{"duskmoor.mo1", "packet"}, {"duskmoor.999", "other"}},
         .chosen = "duskmoor.mo1", .answers = {true, false}, .dialogs = {renameQ, overwriteQ}, .dest = "duskmoor.mo1",
         .status = kValidating, .dirAfter = {{"duskmoor.mo1", "packet"}, {"duskmoor.999", "other"}}},
        {.name = "clash, overwrite without undo", .dirBefore = {{"duskmoor.mo1", "packet"}, {"duskmoor.999", "other"}},
         .chosen = "duskmoor.mo1", .answers = {true, true}, .keepUndo = false,
         .dialogs = {renameQ, overwriteWithoutUndoQ}, .dest = "duskmoor.999", .status = "Ready",
         .dirAfter = {{"duskmoor.999", "packet"}}},
        {.name = "clash, replacing fails", .dirBefore = {{"duskmoor.mo1", "packet"}, {"duskmoor.999", "other"}},
         .chosen = "duskmoor.mo1", .answers = {true, true}, .keepUndo = false, .faultAfterQuestions = IoOp::Rename,
         .dialogs = {renameQ, overwriteWithoutUndoQ, "inform: " + msg::overwriteFailed("duskmoor.999").en},
         .dest = "duskmoor.mo1", .status = kValidating,
         .dirAfter = {{"duskmoor.mo1", "packet"}, {"duskmoor.999", "other"}}},
        // The question promised an undo: without its set nothing is replaced.
        {.name = "clash, the undo set can't be made", .dirBefore = {{"duskmoor.mo1", "packet"}, {"duskmoor.999", "other"}},
         .chosen = "duskmoor.mo1", .answers = {true, true}, .faultAfterQuestions = IoOp::MakeDir,
         .dialogs = {renameQ, overwriteQ, "inform: " + msg::overwriteNotKept("duskmoor.999").en},
         .dest = "duskmoor.mo1", .status = kValidating,
         .dirAfter = {{"duskmoor.mo1", "packet"}, {"duskmoor.999", "other"}}},
        // Without a key no undo set can be made: the .999 would be lost for good.
        {.name = "clash, no key", .dirBefore = {{"duskmoor.mo1", "packet"}, {"duskmoor.999", "other"}},
         .chosen = "duskmoor.mo1", .answers = {true}, .withKey = false,
         .dialogs = {renameQ,
                     "inform: Could not keep duskmoor.999 for an undo: there is no key to sign the undo set with. It "
                     "was not replaced, and the chosen file stays the destination."},
         .dest = "duskmoor.mo1", .status = kValidating,
         .dirAfter = {{"duskmoor.mo1", "packet"}, {"duskmoor.999", "other"}}},
        {.name = "clash, no key, overwrite without undo",
         .dirBefore = {{"duskmoor.mo1", "packet"}, {"duskmoor.999", "other"}}, .chosen = "duskmoor.mo1",
         .answers = {true, true}, .keepUndo = false, .withKey = false, .dialogs = {renameQ, overwriteWithoutUndoQ},
         .dest = "duskmoor.999", .status = "Ready", .dirAfter = {{"duskmoor.999", "packet"}}},
        {.name = "clash with another spelling", .dirBefore = {{"duskmoor.mo1", "packet"}, {"DUSKMOOR.999", "other"}},
         .chosen = "duskmoor.mo1", .answers = {true, true}, .dialogs = {renameQ, overwriteQ}, .dest = "DUSKMOOR.999",
         .status = "Ready", .dirAfter = {{"DUSKMOOR.999", "packet"}}},
        {.name = "first dot", .dirBefore = {{"a.b.mo1", "packet"}}, .chosen = "a.b.mo1", .answers = {true},
         .dialogs = {"confirm: Do you wont rename selected file into a.999 ?"}, .dest = "a.999", .status = "Ready",
         .dirAfter = {{"a.999", "packet"}}},
        {.name = "case kept", .dirBefore = {{"DUSKMOOR.MO1", "packet"}}, .chosen = "DUSKMOOR.MO1", .answers = {true},
         .dialogs = {"confirm: Do you wont rename selected file into DUSKMOOR.999 ?"}, .dest = "DUSKMOOR.999",
         .status = "Ready", .dirAfter = {{"DUSKMOOR.999", "packet"}}},
        {.name = "no dot", .dirBefore = {{"duskmoor", "packet"}}, .chosen = "duskmoor", .answers = {false},
         .dialogs = {"confirm: Do you wont rename selected file into 999 ?"}, .dest = "duskmoor", .status = "Ready",
         .dirAfter = {{"duskmoor", "packet"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OpBench b;
        // Differs from valid() in the system name alone. Without some difference the two archives
        // could hold the same bytes, and an overwrite could not be told from a refusal.
        PacketDesc other = valid();
        other.header.systemname = textField<65>("Other BBS");
        auto broken = packetFiles(valid());
        // Still a proper archive, but one of the packet's files is gone, so it takes a different
        // path from the plain text case, which is no archive at all.
        broken.erase("duskmoor.dat");
        std::map<std::string, std::string> contentOf;  // what each description stands for, as bytes
        for (const auto& [name, what] : c.dirBefore) {
            if (what == "packet") writePacketArchive(valid(), b.archive(name));
            else if (what == "other") writePacketArchive(other, b.archive(name));
            else if (what == "broken") writeArchive(b.archive(name), broken);
            else writeFile(b.archive(name), what);
            // Read back from disk, so the expected bytes are those of the very file made here. The
            // key is the description, not the name: two files of one description in a case would
            // share an entry, and the later would win.
            contentOf[what] = readFile(b.archive(name));
        }
        // Answers are queued in the order the questions come: the rename first, then the
        // overwrite. The check at the end of the loop fails if one is left over, which catches a
        // question that was not asked.
        for (const bool a : c.answers) a ? b.host.answerYes() : b.host.answerNo();
        b.session.keepUndo = c.keepUndo;
        // With undo on, a clash then stops after the rename question, so that case queues one
        // answer; with undo off the key is not needed and the overwrite goes ahead.
        if (!c.withKey) b.session.streamKey.reset();

        {
            // The condition holds only in a case that names a fault and only while exactly two
            // dialogs have been shown, so work done before the second question is untouched and
            // the fault is off again once a third dialog reports the failure. IoOp::Rename is
            // merely a filler for cases without a fault, where the condition is false. The block
            // ends the fault's life before the checks below read the files.
            FailWhen fault(c.faultAfterQuestions.value_or(IoOp::Rename), 1,
                           [&] { return c.faultAfterQuestions && b.host.dialogs().size() == 2; });
            validateDestinationPacket(b.session, b.host, c.chosen);
        }

        EXPECT_EQ(b.host.dialogs(), c.dialogs);
        EXPECT_EQ(b.session.destName.value, c.dest);
        // The saved form is padded with blanks to 80 characters: "duskmoor.999" has 12, so 68
        // follow. A name in the table must not be longer than 80, or the unsigned subtraction
        // would wrap round.
        EXPECT_EQ(b.session.destName.saved, c.dest + std::string(80 - c.dest.size(), ' '));
        EXPECT_EQ(b.host.destShown, c.dest);
        EXPECT_EQ(b.host.status, c.status);
        std::map<std::string, std::string> dirAfter;
        // at() throws for a description that dirBefore does not use, so a case can only expect
        // contents it put there itself.
        for (const auto& [name, what] : c.dirAfter) dirAfter[name] = contentOf.at(what);
        // The undo set an overwrite keeps is undo_test.cpp's.
        EXPECT_EQ(withoutUndoSets(snapshot(b.workDir())), dirAfter);
        // The status must be set before the first dialog, so the user sees it while a question is
        // open.
        EXPECT_EQ(b.host.transcript.front(), "status: " + kValidating);
        // These counts hold on each path, refusals and failures included: one refresh, one
        // selection count and one busy period. A depth of 0 shows that the busy state was left
        // again, so an early return that skips the closing steps fails here.
        EXPECT_EQ(b.host.refreshes, 1);
        EXPECT_EQ(b.host.selectionCounts, 1);
        EXPECT_EQ(b.host.busyEntered, 1);
        EXPECT_EQ(b.host.busyDepth, 0);
        EXPECT_FALSE(b.host.answersLeft());
    }
}

// The work copy starts with a stray file and the unfinished mark, as an interrupted merge into an
// older destination could leave it. Validation has to replace the contents, not add to them.
TEST(ValidateTest, RefillsWork2AndClearsTheMarkOfAnUnfinishedMerge) {
    OpBench b;
    fs::create_directory(b.session.work2());
    writeFile(b.session.work2() / "stale.inf", "from an older destination");
    ASSERT_TRUE(markWorkCopyUnfinished(b.session.work2()));
    PacketDesc p = valid();
    // Gives the packet a part that valid() leaves unset, so the comparison below covers it as
    // well.
    p.newFiles = std::vector<std::string>{"list"};
    writePacketArchive(p, b.archive("duskmoor.999"));

    // The name already ends in 999, so no question is asked and no answer has to be queued.
    validateDestinationPacket(b.session, b.host, "duskmoor.999");

    // The work copy also holds its own record, which is no part of the packet and is taken out
    // before comparing. A surviving stale.inf would make the two sets differ.
    EXPECT_EQ(withoutRecord(heldPacket(b.session.work2(), b.archive("duskmoor.999"))), packetFiles(p));
    EXPECT_FALSE(readWorkCopy(b.session.work2()).unfinished);
    // Being finished is not enough: the record must also tie the copy to this archive, or it could
    // pass for the copy of another destination.
    EXPECT_TRUE(readWorkCopy(b.session.work2()).belongsTo(b.archive("duskmoor.999")));
}

}  // namespace
}  // namespace pakmeld::ops
