// pakmeld-cli undo, --no-undo, and what info says of the undo.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <sstream>

#include "cli/run.h"
#include "ops/clock.h"
#include "ops/session.h"
#include "ops/validate.h"
#include "tests/support/answering_host.h"
#include "tests/cli/cli_runner.h"
#include "tests/support/packet_builder.h"
#include "tests/support/tree_snapshot.h"
#include "tests/support/undo_support.h"

namespace pakmeld::testing {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono;
using Files = std::map<std::string, std::string>;

const ops::FixedClock& kToday = kCliToday;

using Result = CliResult;

// Every test gets a fresh directory with a destination and two sources. The paths are derived from
// dir, so dir must stay declared before them: members are initialised in that order.
class UndoCliTest : public ::testing::Test {
protected:
    TempDir dir;
    fs::path dest = dir / "duskmoor.999";
    fs::path src1 = dir / "duskmoor.mo1";
    fs::path src2 = dir / "duskmoor.tu1";
    // The directory as SetUp leaves it, before any command has run. A complete undo must bring the
    // tree back to exactly this.
    Files before;

    void SetUp() override {
        PacketDesc d, s1, s2;
        // Two ages of message: "--days 30" deletes the October one and keeps the December ones.
        // The three packets use areas 1, 2 and 3, so a merge gives 4 messages and a purge after it
        // leaves 3.
        d.areas = {{"1", "GENERAL", "General", {datedMessage("19 Dec 26  10:00:00", "new"), datedMessage("01 Oct 26  10:00:00", "old")}}};
        s1.areas = {{"2", "TECH", "Technics", {datedMessage("20 Dec 26  09:00:00", "s1")}}};
        s2.areas = {{"3", "FILES", "Files", {datedMessage("20 Dec 26  09:00:00", "s2")}}};
        writePacketArchive(d, dest);
        writePacketArchive(s1, src1);
        writePacketArchive(s2, src2);
        before = treeSnapshot(dir.path());
    }

    // Extra options go in front of the paths, because the command takes the destination first and
    // the sources after it.
    Result mergeDeleting(std::vector<std::string> extra = {}) {
        std::vector<std::string> args{"merge", "--delete-sources"};
        args.insert(args.end(), extra.begin(), extra.end());
        args.insert(args.end(), {dest.string(), src1.string(), src2.string()});
        return runCli(args);
    }
};

TEST_F(UndoCliTest, InfoSaysWhatAnUndoWouldRestoreAndUndoRestoresIt) {
    ASSERT_EQ(mergeDeleting().status, 0);
    const Result info = runCli({"info", dest.string()});
    EXPECT_EQ(info.status, 0);
    EXPECT_THAT(info.out, HasSubstr("Undo:   restores the packet as it was before the merge of "));
    // The sources are listed by full path, in the order the merge was given them.
    EXPECT_THAT(info.out, HasSubstr("and 2 source packets: " + src1.string() + " " + src2.string()));
    const Result json = runCli({"info", "--json", dest.string()});
    const auto j = nlohmann::json::parse(json.out);
    EXPECT_EQ(j["undo"]["available"], true);
    EXPECT_EQ(j["undo"]["change"], "merge");
    // A braced list of two plain strings becomes a JSON array; nlohmann builds an object only when
    // each element is itself a pair that starts with a string.
    EXPECT_EQ(j["undo"]["sources"], (nlohmann::json{src1.string(), src2.string()}));

    // With --yes the question is still printed, on the error stream, and the outcome goes to
    // standard output. That is why the two texts are looked for in different places.
    const Result undo = runCli({"undo", "--yes", dest.string()});
    EXPECT_EQ(undo.status, 0) << undo.err;
    EXPECT_THAT(undo.err, HasSubstr("Restore duskmoor.999 as it was before the merge of "));
    EXPECT_THAT(undo.out, HasSubstr("duskmoor.999 has been restored, and 2 source packets are back."));
    // The whole tree is compared, so this also fails if the undo leaves its own set behind: there
    // was none when the snapshot was taken.
    EXPECT_EQ(treeDifference(before, treeSnapshot(dir.path())), "");

    EXPECT_THAT(runCli({"info", dest.string()}).out, HasSubstr("Undo:   none\n"));
    EXPECT_EQ(runCli({"info", "--json", dest.string()}).out.find("\"available\": true"), std::string::npos);
    // The first undo used up the set, so a second one has nothing to work on. It fails with status
    // 1 and says so in the language asked for.
    const Result again = runCli({"undo", "--yes", "--lang", "it", dest.string()});
    EXPECT_EQ(again.status, 1);
    EXPECT_THAT(again.err, HasSubstr("Non c'e' nessuna modifica di duskmoor.999 da annullare."));
}

// Without --yes and without a terminal to answer on, the question is shown and
// nothing changes.
TEST_F(UndoCliTest, WithoutYesOrATerminalNothingChanges) {
    ASSERT_EQ(mergeDeleting().status, 0);
    // The merged state is the reference here, not the fixture's snapshot: an unanswered question
    // must leave the merge in place.
    const Files merged = treeSnapshot(dir.path());
    // The built program is started through a shell, so that its standard input can be redirected
    // from /dev/null and no terminal is there to answer on.
    const std::string tool = std::string(PAKMELD_BINARY_DIR) + "/cli/pakmeld-cli";
    const std::string errFile = (dir / "err.txt").string();
    const int status = std::system((tool + " undo '" + dest.string() + "' </dev/null 2>'" + errFile + "'").c_str());
    const std::string err = readFile(errFile);
    // The error file lies in the directory under test and was created after the snapshot, so it
    // has to go before the trees are compared.
    fs::remove(errFile);
    // std::system returns a wait status, not the exit code; the macro takes the code out of it.
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_THAT(err, HasSubstr("Restore duskmoor.999 as it was before the merge of "));
    EXPECT_THAT(err, HasSubstr("run the command again with --yes"));
    EXPECT_EQ(treeDifference(merged, treeSnapshot(dir.path())), "");
}

TEST_F(UndoCliTest, NoUndoKeepsNothingToUndo) {
    ASSERT_EQ(mergeDeleting({"--no-undo"}).status, 0);
    ASSERT_EQ(runCli({"purge", "--no-undo", "--days", "30", dest.string()}).status, 0);
    std::vector<std::string> names;
    // The iterator also returns hidden entries, so a single name proves that no undo set lies
    // beside the archive.
    for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"duskmoor.999"}) << "the sources are deleted and no set is kept";
    EXPECT_THAT(runCli({"info", dest.string()}).out, HasSubstr("Undo:   none\n"));
    const Result undo = runCli({"undo", "--yes", dest.string()});
    EXPECT_EQ(undo.status, 1);
    EXPECT_THAT(undo.err, HasSubstr("There is no change of duskmoor.999 to undo."));
}

// A run again after a change (as after one killed once its archive was in place)
// that finds nothing to do leaves the archive and the undo of that change alone.
TEST_F(UndoCliTest, APurgeThatDeletesNothingKeepsTheUndoOfTheChangeBefore) {
    ASSERT_EQ(mergeDeleting().status, 0);
    const Result purged = runCli({"purge", "--days", "30", dest.string()});
    ASSERT_EQ(purged.status, 0) << purged.err;
    ASSERT_THAT(purged.out, HasSubstr(". 1 were deleted"));
    // Taken after the purge that did delete something. By then the undo set is that of the purge,
    // no longer that of the merge.
    const Files afterPurge = treeSnapshot(dir.path());
    // The same command finds no old message left among the 3 that remain, so it must touch neither
    // the archive nor the set.
    const Result again = runCli({"purge", "--days", "30", dest.string()});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_THAT(again.out, HasSubstr("Now destination packet contains 3 messages . 0 were deleted"));
    EXPECT_EQ(treeDifference(afterPurge, treeSnapshot(dir.path())), "") << "the archive or its undo set changed";
    EXPECT_THAT(runCli({"info", dest.string()}).out, HasSubstr("before the purge of "));
}

TEST_F(UndoCliTest, AnArchiveChangedSinceIsNotUndone) {
    ASSERT_EQ(mergeDeleting().status, 0);
    ASSERT_EQ(runCli({"purge", "--no-undo", "--days", "30", dest.string()}).status, 0);
    // The purge above kept none: the merge's set went with it. A merge with a set,
    // then the archive written over by another program:
    writePacketArchive(PacketDesc{}, src1);
    ASSERT_EQ(runCli({"merge", "--delete-sources", dest.string(), src1.string()}).status, 0);
    // One byte at the end is enough to make the archive differ from the one the merge put in
    // place, while the merge's undo set is still there.
    writeFile(dest, readFile(dest) + "x");
    // Includes the extra byte: a refused undo must keep the other program's change rather than put
    // back either packet.
    const Files changed = treeSnapshot(dir.path());
    const Result undo = runCli({"undo", "--yes", dest.string()});
    EXPECT_EQ(undo.status, 1);
    EXPECT_THAT(undo.err, HasSubstr("Cannot undo: duskmoor.999 was changed after its last merge or purge."));
    EXPECT_THAT(runCli({"info", dest.string()}).out, HasSubstr("Undo:   none (the packet was changed after the merge of "));
    EXPECT_EQ(treeDifference(changed, treeSnapshot(dir.path())), "");
}

// The packet deleted since the merge: the undo says so and brings it back, in
// either language, with the sources.
TEST_F(UndoCliTest, ADeletedPacketIsRestored) {
    struct Case {
        const char* name;
        const char* lang;
        bool throughLink;  // the packet named by a link mail.999, which stays
        const char* question;
        const char* done;
    };
    const Case cases[] = {
        {"English", "en", false, "duskmoor.999 is missing, and can be restored. Restore it as it was before the merge of ",
         "duskmoor.999 has been restored, and 2 source packets are back.\n"},
        {"Italian", "it", false,
         "duskmoor.999 non c'e' piu', ma puo' essere ripristinato. Ripristinarlo com'era prima dell'unione del ",
         "duskmoor.999 e' stato ripristinato, insieme a 2 pacchetti sorgente.\n"},
        {"through a link", "en", true, "mail.999 is missing, and can be restored. Restore it as it was before the merge of ",
         "mail.999 has been restored, and 2 source packets are back.\n"},
    };
    const fs::path link = dir / "mail.999";
    // The cases share one directory. Each can merge the same sources again only because the undo
    // before it brought everything back, which the comparison at the end of the loop checks.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The link has a relative target and is made before the snapshot, so it must still be
        // there after the undo. Its case is the last one, so the others run without it.
        if (c.throughLink) fs::create_symlink(dest.filename(), link);
        const fs::path named = c.throughLink ? link : dest;
        const Files start = treeSnapshot(dir.path());
        ASSERT_EQ(runCli({"merge", "--delete-sources", named.string(), src1.string(), src2.string()}).status, 0);
        // This removes the real packet. In the link's case mail.999 is left pointing at nothing,
        // and the undo has to find its way through it; the messages use the name that was given.
        ASSERT_TRUE(fs::remove(dest));
        const Result undo = runCli({"undo", "--yes", "--lang", c.lang, named.string()});
        EXPECT_EQ(undo.status, 0) << undo.err;
        // The question goes on with the time of the merge, so only its beginning can be compared;
        // the closing message has no such part and is matched whole.
        EXPECT_THAT(undo.err, HasSubstr(c.question));
        EXPECT_EQ(undo.out, c.done);
        EXPECT_EQ(treeDifference(start, treeSnapshot(dir.path())), "");
    }
}

// The window's Yes to overwriting duskmoor.999 with a packet chosen at
// validation (pakmeld-cli itself never overwrites): the command line's info and
// undo see that change as the window does, and the undo gives back both files.
TEST_F(UndoCliTest, UndoesTheWindowsOverwriteOfTheDestination) {
    // Kept apart from the packets' directory, so that nothing the session puts there shows up in
    // the tree comparisons.
    TempDir workRoot;
    ops::Session s;
    s.workPath.set(dir.path().string(), ops::Session::kWorkPathWidth);
    s.workRoot = workRoot.path();
    // The command line's own key, which signs the set that its undo then trusts.
    s.streamKey = ops::loadStreamKey(ops::userDataDirectory());
    AnsweringHost yes(s, true);
    ops::validateDestinationPacket(s, yes, "duskmoor.mo1");
    ASSERT_EQ(s.destName.value, "duskmoor.999") << ::testing::PrintToString(yes.transcript);
    // The expected result: the chosen packet's bytes now stand under the destination's name, its
    // own name is gone, and the second source is untouched.
    Files replaced = before;
    replaced.erase("duskmoor.mo1");
    replaced["duskmoor.999"] = before.at("duskmoor.mo1");
    // The set kept for the undo is new in the directory and is left out, so that only the packets
    // are compared.
    ASSERT_EQ(withoutUndoSets(treeSnapshot(dir.path())), replaced);

    const Result info = runCli({"info", dest.string()});
    EXPECT_THAT(info.out, HasSubstr("Undo:   restores the packet as it was before the replacement of "));
    // The line break right after the path proves that no second source is listed.
    EXPECT_THAT(info.out, HasSubstr("and 1 source packet: " + src1.string() + "\n"));
    const auto j = nlohmann::json::parse(runCli({"info", "--json", dest.string()}).out);
    EXPECT_EQ(j["undo"]["available"], true);
    EXPECT_EQ(j["undo"]["change"], "overwrite");
    // One string in braces is an array with one element here, not a bare string.
    EXPECT_EQ(j["undo"]["sources"], nlohmann::json{src1.string()});

    const Result undo = runCli({"undo", "--yes", "--lang", "it", dest.string()});
    EXPECT_EQ(undo.status, 0) << undo.err;
    EXPECT_THAT(undo.err, HasSubstr("Ripristinare duskmoor.999 com'era prima della sostituzione del "));
    EXPECT_THAT(undo.err, HasSubstr(", e 1 pacchetto sorgente (duskmoor.mo1)?\n"));
    EXPECT_EQ(undo.out, "duskmoor.999 e' stato ripristinato, insieme a 1 pacchetto sorgente.\n");
    // Both files must be back: the old destination under its name and the chosen packet under its
    // own.
    EXPECT_EQ(treeDifference(before, treeSnapshot(dir.path())), "");
}

}  // namespace
}  // namespace pakmeld::testing
