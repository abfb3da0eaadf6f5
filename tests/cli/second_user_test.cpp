// Someone else who may write to the folder of the packets: what that user puts
// there or swaps in is never installed, trusted or acted on, and the owner's mail
// stays whole. Runs as the tests do (often root), with the other user's files
// given away to another uid.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <optional>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/io_fault.h"
#include "cli/run.h"
#include "ops/archive_identity.h"
#include "ops/clock.h"
#include "ops/pending_deletion.h"
#include "ops/undo_set.h"
#include "tests/cli/cli_runner.h"
#include "tests/support/packet_builder.h"
#include "tests/support/tree_snapshot.h"

namespace pakmeld::testing {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono;
using Files = std::map<std::string, std::string>;

const ops::FixedClock& kToday = kCliToday;
constexpr uid_t kOtherUser = 4242;

using Result = CliResult;

// Runs `act` once, at the rename that would put the new archive in place: the only
// moment at which the old archive has a second name of the rebuild's own.
class AtTheArchivesRename : public base::FaultInjector {
public:
    AtTheArchivesRename(fs::path dir, std::function<void(const fs::path& temporary)> act)
        : dir_(std::move(dir)), act_(std::move(act)), previous_(base::setFaultInjector(this)) {}
    ~AtTheArchivesRename() override { base::setFaultInjector(previous_); }

    bool shouldFail(base::IoOp op) override {
        if (op != base::IoOp::Rename || done_) return false;
        for (const auto& entry : fs::directory_iterator(dir_)) {
            const std::string name = entry.path().filename().string();
            if (!name.ends_with("-old")) continue;
            done_ = true;
            act_(dir_ / name.substr(0, name.size() - 4));
        }
        return false;
    }
    bool done() const { return done_; }

private:
    fs::path dir_;
    std::function<void(const fs::path&)> act_;
    bool done_ = false;
    base::FaultInjector* previous_;
};

// Runs `act` once, at the first rename of a file of `dir` whose name begins with
// `prefix` (a record's temporary, about to take the record's name).
class AtARecordsRename : public base::FaultInjector {
public:
    AtARecordsRename(fs::path dir, std::string prefix, std::function<void(const fs::path& temporary)> act)
        : dir_(std::move(dir)),
          prefix_(std::move(prefix)),
          act_(std::move(act)),
          previous_(base::setFaultInjector(this)) {}
    ~AtARecordsRename() override { base::setFaultInjector(previous_); }

    bool shouldFail(base::IoOp op) override {
        if (op != base::IoOp::Rename || done_) return false;
        for (const auto& entry : fs::directory_iterator(dir_)) {
            if (!entry.path().filename().string().starts_with(prefix_)) continue;
            done_ = true;
            act_(entry.path());
            break;
        }
        return false;
    }
    bool done() const { return done_; }

private:
    fs::path dir_;
    std::string prefix_;
    std::function<void(const fs::path&)> act_;
    bool done_ = false;
    base::FaultInjector* previous_;
};

// Runs the command line as the other user, in a child process; nullopt where it
// can't become that user (a run that is not root's).
std::optional<Result> runAsOtherUser(const std::vector<std::string>& args, const fs::path& scratch) {
    if (::geteuid() != 0) return std::nullopt;
    const fs::path outFile = scratch / "out", errFile = scratch / "err";
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::setgid(kOtherUser) != 0 || ::setuid(kOtherUser) != 0) ::_exit(99);
        ::setenv("XDG_DATA_HOME", scratch.c_str(), 1);
        std::ostringstream out, err;
        const int status = cli::run(args, out, err, &kToday).status;
        writeFile(outFile, out.str());
        writeFile(errFile, err.str());
        ::_exit(status);  // nothing of the parent's may be torn down here
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) == 99) return std::nullopt;
    Result r{WEXITSTATUS(status), readFile(outFile), readFile(errFile), {}};  // its statistics stay in the child
    fs::remove(outFile);
    fs::remove(errFile);
    return r;
}

class SecondUserTest : public ::testing::Test {
protected:
    TempDir dir;
    fs::path dest = dir / "duskmoor.999";
    fs::path src = dir / "duskmoor.mo1";
    fs::path planted = dir / "theirs.zip";

    void SetUp() override {
        PacketDesc d, s, other;
        d.areas = {{"1", "GENERAL", "General", {datedMessage("19 Dec 26  10:00:00", "mine"), datedMessage("01 Oct 26  10:00:00", "old")}}};
        s.areas = {{"2", "TECH", "Technics", {datedMessage("20 Dec 26  09:00:00", "new mail")}}};
        other.areas = {{"9", "SPAM", "Spam", {datedMessage("20 Dec 26  09:00:00", "planted")}}};
        writePacketArchive(d, dest);
        writePacketArchive(s, src);
        writePacketArchive(other, planted);
        // As a user who is not root the file simply stays ours.
        if (::chown(planted.c_str(), kOtherUser, kOtherUser) != 0) {
            std::cout << "[ note ] the planted packet stays the test's own\n";
        }
    }
};

// The temporary of the rebuilt archive swapped for a link to the other user's
// packet just before the rename: the run notices, fails, and puts the old archive
// back, with an undo set or without.
TEST_F(SecondUserTest, ATemporarySwappedBeforeTheRenameIsNeverInstalled) {
    const Files before = treeSnapshot(dir.path());
    for (const bool undo : {true, false}) {
        SCOPED_TRACE(undo ? "with undo" : "--no-undo");
        AtTheArchivesRename swap(dir.path(), [&](const fs::path& temporary) {
            fs::rename(temporary, dir / "stolen");
            fs::create_symlink(planted, temporary);
        });
        std::vector<std::string> args{"merge", "--delete-sources"};
        if (!undo) args.push_back("--no-undo");
        args.insert(args.end(), {dest.string(), src.string()});
        const Result r = runCli(args);
        ASSERT_TRUE(swap.done()) << "the rename was never reached: " << r.err;
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_THAT(r.err, HasSubstr("its temporary file was replaced by another user or program"));
        EXPECT_FALSE(fs::is_symlink(dest));
        fs::remove(dir / "stolen");
        Files now = treeSnapshot(dir.path());
        EXPECT_EQ(treeDifference(before, now), "") << "the packet, the source or the planted file changed";
        EXPECT_THAT(runCli({"info", dest.string()}).out, HasSubstr("Undo:   none"));
    }
}

// The deletion record's temporary swapped for the other user's file just before it
// takes the record's name: the merge sees that the name is not the file it wrote,
// says so and fails, the packet and the source as they were; the planted file stays,
// trusted for nothing, and the next merge goes through.
TEST_F(SecondUserTest, ADeletionRecordSwappedAsItIsWrittenIsSaidAndNothingIsLost) {
    const Files before = treeSnapshot(dir.path());
    const fs::path record = dir / ".duskmoor.999.pakmeld-merged";
    bool givenAway = true;
    {
        AtARecordsRename swap(dir.path(), ".duskmoor.999.pakmeld-merged-", [&](const fs::path& temporary) {
            fs::remove(temporary);
            writeFile(temporary, "pakmeld-merged 1\nnot ours\n");
            givenAway = ::chown(temporary.c_str(), kOtherUser, kOtherUser) == 0;
        });
        const Result r = runCli({"merge", "--delete-sources", dest.string(), src.string()});
        ASSERT_TRUE(swap.done()) << "the record was never written: " << r.err;
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_EQ(r.err, "pakmeld-cli: " + dest.string() +
                             ": The packet duskmoor.999 was not rebuilt: the file .duskmoor.999.pakmeld-merged "
                             "beside it was replaced by another user or program as it was written. The packet is as "
                             "it was and no source file was deleted.\n");
    }
    EXPECT_EQ(readFile(record), "pakmeld-merged 1\nnot ours\n") << "the planted file was removed or written";
    Files now = treeSnapshot(dir.path());
    now.erase(record.filename().string());
    EXPECT_EQ(treeDifference(before, now), "") << "the packet or the source changed";
    if (!givenAway) return;  // as a user who is not root the file stays the test's own, and is taken for a record
    const Result again = runCli({"merge", "--delete-sources", dest.string(), src.string()});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_FALSE(fs::exists(src));
}

// A deletion record with every field right (all of it can be worked out from a
// readable archive and a stat of the victim) but no MAC of the user's key: planted
// by the other user, made under another key, or an old record without one. The
// next run deletes nothing it names and says so in one line; a record of the
// user's own is dropped, one of the other user's moved aside as it is.
TEST_F(SecondUserTest, AForgedDeletionRecordDeletesNothing) {
    struct Case {
        const char* name;
        bool givenAway;     // the other user's file
        bool signedAtAll;   // signed with a key, not the user's; else a record without a MAC
        const char* why;
    };
    const Case cases[] = {
        {"the other user's, signed with another key", true, true, "it is not a private file of yours"},
        {"the user's own, signed with another key", false, true, "it is not signed with your key"},
        {"the user's own, without a MAC", false, false, "it is not signed with your key"},
    };
    TempDir elsewhere;
    const fs::path victim = elsewhere / "thesis.tex";
    writeFile(victim, "years of work");
    const fs::path record = ops::pendingDeletionFile(dest);
    const std::string destBefore = readFile(dest);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(dest, destBefore);
        const auto archive = ops::identifyArchive(dest);
        const auto file = ops::identifyFile(victim);
        ASSERT_TRUE(archive && file);
        const ops::PendingDeletion pending{*archive, {{victim, *file}}};
        ASSERT_TRUE(ops::recordPendingDeletion(dest, pending, c.signedAtAll ? std::optional(ops::StreamKey{0x0f})
                                                                            : std::nullopt));
        if (c.givenAway && ::chown(record.c_str(), kOtherUser, kOtherUser) != 0) {
            GTEST_SKIP() << "files can't be given away here";
        }
        const std::string planted = readFile(record);
        const std::string warning = "The record .duskmoor.999.pakmeld-merged beside duskmoor.999 is not trusted (" +
                                    std::string(c.why) + "): the sources it names were not deleted.\n";
        const Result purged = runCli({"purge", "--days", "30", dest.string()});
        EXPECT_EQ(purged.status, 0) << purged.err;
        EXPECT_THAT(purged.out, ::testing::StartsWith(warning));
        EXPECT_EQ(readFile(victim), "years of work") << "the victim was deleted";
        EXPECT_FALSE(fs::exists(fs::symlink_status(record)));
        std::vector<fs::path> aside;
        for (const auto& entry : fs::directory_iterator(dir.path())) {
            if (entry.path().filename().string().starts_with(".duskmoor.999.pakmeld-merged-")) aside.push_back(entry);
        }
        ASSERT_EQ(aside.size(), c.givenAway ? 1u : 0u) << "the other user's record is moved aside, one's own dropped";
        if (c.givenAway) {
            EXPECT_EQ(readFile(aside.front()), planted) << "the planted record was changed";
            fs::remove(aside.front());
        }
        const Result merged = runCli({"merge", dest.string(), src.string()});
        EXPECT_EQ(merged.status, 0) << merged.err;
        EXPECT_EQ(merged.err, "") << "named more than once";
        EXPECT_EQ(readFile(victim), "years of work") << "the victim was deleted";
        fs::remove_all(dir / ".duskmoor.999.pakmeld-undo");
    }
}

// An undo set of the user's own made under another key (another HOME, a key lost
// since): offered to no one, by info and by undo; the next change moves it aside,
// as it is, says so, and keeps a set of its own, whose undo works.
TEST_F(SecondUserTest, ASetMadeUnderAnotherKeyIsOfferedToNoOneAndSetAside) {
    const fs::path second = dir / "duskmoor.tu1";
    PacketDesc more;
    more.areas = {{"3", "FILES", "Files", {datedMessage("20 Dec 26  09:00:00", "more")}}};
    writePacketArchive(more, second);
    {
        TempDir otherHome;
        const DataHome home(otherHome.path());
        ASSERT_EQ(runCli({"merge", dest.string(), src.string()}).status, 0);
    }
    const fs::path set = dir / ".duskmoor.999.pakmeld-undo";
    ASSERT_TRUE(fs::is_directory(set));
    const Files made = treeSnapshot(set);
    const std::string why = "its file change is not signed with your key";
    EXPECT_THAT(runCli({"info", dest.string()}).out,
                HasSubstr("\nUndo:   none (" + set.string() + " is not trusted: " + why + ")\n"));
    EXPECT_THAT(runCli({"info", "--lang", "it", dest.string()}).out,
                HasSubstr("nessuno (" + set.string() + " non e' affidabile: il suo file change non e' firmato con la "
                          "tua chiave)\n"));
    const Result refused = runCli({"undo", "--yes", dest.string()});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "pakmeld-cli: " + dest.string() + ": Cannot undo: " + set.string() +
                               ", beside duskmoor.999, is not trusted: " + why + ". The packet was not changed.\n");

    const std::string beforeSecond = readFile(dest);
    const Result merged = runCli({"merge", dest.string(), second.string()});
    ASSERT_EQ(merged.status, 0) << merged.err;
    EXPECT_EQ(merged.err, "pakmeld-cli: " + dest.string() + ": " + set.string() + ", beside duskmoor.999, is not "
                          "trusted: " + why + ". It was moved aside as it is, and this change keeps an undo of its "
                          "own.\n");
    std::vector<fs::path> aside;
    for (const auto& entry : fs::directory_iterator(dir.path())) {
        if (entry.path().filename().string().starts_with(".duskmoor.999.pakmeld-undo-foreign-")) aside.push_back(entry);
    }
    ASSERT_EQ(aside.size(), 1u) << "the set was not set aside";
    EXPECT_EQ(treeDifference(made, treeSnapshot(aside.front())), "") << "the set aside was changed";
    // info offers the set of this change, and names the one set aside with its reason.
    const std::string info = runCli({"info", dest.string()}).out;
    EXPECT_THAT(info, HasSubstr("Undo:   restores the packet as it was before the merge of "));
    EXPECT_THAT(info,
                ::testing::EndsWith("\n  set aside: " + aside.front().string() + " (not trusted: " + why + ")\n"));
    EXPECT_THAT(runCli({"info", "--lang", "it", dest.string()}).out,
                ::testing::EndsWith("\n  messo da parte: " + aside.front().string() +
                                    " (non affidabile: il suo file change non e' firmato con la tua chiave)\n"));
    const auto j = nlohmann::json::parse(runCli({"info", "--json", dest.string()}).out);
    EXPECT_EQ(j["undo"]["available"], true);
    EXPECT_EQ(j["undo"]["setAside"],
              (nlohmann::json::array({{{"folder", aside.front().string()}, {"reason", why}}})));
    const Result undone = runCli({"undo", "--yes", dest.string()});
    EXPECT_EQ(undone.status, 0) << undone.err;
    EXPECT_EQ(readFile(dest), beforeSecond);
    EXPECT_TRUE(fs::exists(second));
}

// An undo set that the other user planted (here: a real one, given away to that
// user, so that every record in it is right) is offered to no one; the next change
// sets it aside, content and all, and keeps a set of its own.
TEST_F(SecondUserTest, APlantedUndoSetIsOfferedToNoOneAndSetAside) {
    const fs::path second = dir / "duskmoor.tu1";
    PacketDesc more;
    more.areas = {{"3", "FILES", "Files", {datedMessage("20 Dec 26  09:00:00", "more")}}};
    writePacketArchive(more, second);
    ASSERT_EQ(runCli({"merge", dest.string(), src.string()}).status, 0);
    const fs::path set = dir / ".duskmoor.999.pakmeld-undo";
    ASSERT_TRUE(fs::is_directory(set));
    for (const auto& entry : fs::recursive_directory_iterator(set)) {
        if (::chown(entry.path().c_str(), kOtherUser, kOtherUser) != 0) GTEST_SKIP() << "files can't be given away here";
    }
    ASSERT_EQ(::chown(set.c_str(), kOtherUser, kOtherUser), 0);
    const Files planted = treeSnapshot(set);
    EXPECT_THAT(runCli({"info", dest.string()}).out,
                HasSubstr("Undo:   none (" + set.string() + " is not trusted: it is another user's (uid 4242))\n"));
    EXPECT_EQ(runCli({"undo", "--yes", dest.string()}).status, 1);

    const std::string beforeSecond = readFile(dest);
    const Result merged = runCli({"merge", dest.string(), second.string()});
    ASSERT_EQ(merged.status, 0) << merged.err;
    std::vector<fs::path> aside;
    for (const auto& entry : fs::directory_iterator(dir.path())) {
        if (entry.path().filename().string().rfind(".duskmoor.999.pakmeld-undo-foreign-", 0) == 0) aside.push_back(entry);
    }
    ASSERT_EQ(aside.size(), 1u) << "the planted set was not set aside";
    EXPECT_EQ(treeDifference(planted, treeSnapshot(aside.front())), "") << "the planted set was changed";
    EXPECT_EQ(merged.err, "pakmeld-cli: " + dest.string() + ": " + set.string() + ", beside duskmoor.999, is not "
                          "trusted: it is another user's (uid 4242). It was moved aside as it is, and this change "
                          "keeps an undo of its own.\n");
    const std::string info = runCli({"info", dest.string()}).out;
    EXPECT_THAT(info, HasSubstr("before the merge of "));
    EXPECT_THAT(info, ::testing::EndsWith("\n  set aside: " + aside.front().string() +
                                          " (not trusted: it is another user's (uid 4242))\n"));
    EXPECT_EQ(runCli({"undo", "--yes", dest.string()}).status, 0);
    EXPECT_EQ(readFile(dest), beforeSecond);
}

// The folder under the undo set's name, or a record in it, that can't be trusted:
// info names it and says why, in its Undo line and in --json; nothing is offered.
TEST_F(SecondUserTest, InfoNamesAnUndoSetThatCantBeTrustedAndWhy) {
    const fs::path set = dir / ".duskmoor.999.pakmeld-undo";
    struct Case {
        const char* name;
        std::function<bool()> plant;  // false: files can't be given away here
        std::string why;
        const char* italian;
    };
    auto giveAway = [](const fs::path& p) { return ::chown(p.c_str(), kOtherUser, kOtherUser) == 0; };
    const std::string destBytes = readFile(dest), srcBytes = readFile(src);
    const Case cases[] = {
        {"the folder is another user's", [&] { return giveAway(set); }, "it is another user's (uid 4242)",
         "e' di un altro utente (uid 4242)"},
        {"others may write to the folder",
         [&] {
             fs::permissions(set, fs::perms::others_write, fs::perm_options::add);
             return true;
         },
         "others may write to it", "altri utenti possono scriverci"},
        {"its record is another user's", [&] { return giveAway(set / "change"); },
         "its file change is another user's (uid 4242)", "il suo file change e' di un altro utente (uid 4242)"},
        {"others may write to a record",
         [&] {
             fs::permissions(set / "source-1.from", fs::perms::group_write, fs::perm_options::add);
             return true;
         },
         "others may write to its file source-1.from", "altri utenti possono scrivere il suo file source-1.from"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(runCli({"merge", "--delete-sources", dest.string(), src.string()}).status, 0);
        ASSERT_TRUE(fs::is_directory(set));
        if (!c.plant()) GTEST_SKIP() << "files can't be given away here";
        const Files planted = treeSnapshot(dir.path());
        EXPECT_THAT(runCli({"info", dest.string()}).out,
                    HasSubstr("\nUndo:   none (" + set.string() + " is not trusted: " + c.why + ")\n"));
        EXPECT_THAT(runCli({"info", "--lang", "it", dest.string()}).out,
                    HasSubstr("nessuno (" + set.string() + " non e' affidabile: " + c.italian + ")\n"));
        const auto j = nlohmann::json::parse(runCli({"info", "--json", dest.string()}).out);
        EXPECT_EQ(j["undo"], (nlohmann::json{{"available", false},
                                             {"untrusted", {{"folder", set.string()}, {"reason", c.why}}}}));
        const Result undo = runCli({"undo", "--yes", dest.string()});
        EXPECT_EQ(undo.status, 1);
        EXPECT_EQ(undo.err, "pakmeld-cli: " + dest.string() + ": Cannot undo: " + set.string() +
                                ", beside duskmoor.999, is not trusted: " + c.why + ". The packet was not changed.\n");
        EXPECT_EQ(treeDifference(planted, treeSnapshot(dir.path())), "") << "info or undo changed something";
        // The next case starts from the same packets, without the set.
        fs::remove_all(set);
        writeFile(dest, destBytes);
        writeFile(src, srcBytes);
    }
}

// The other user merges into a packet of theirs a source that lies in a folder
// they may not write to: it can't be moved into the undo set nor deleted, so it
// stays, and the merge keeps its undo set all the same, which gives back the
// packet as it was before.
TEST_F(SecondUserTest, ASourceInAFolderTheUserCantWriteStaysAndTheUndoIsKept) {
    const fs::path theirs = dir / "theirs", readOnly = dir / "read-only", scratch = dir / "scratch";
    for (const fs::path& d : {theirs, readOnly, scratch}) fs::create_directory(d);
    const fs::path theirDest = theirs / "duskmoor.999", theirSource = readOnly / "duskmoor.mo1";
    fs::copy_file(dest, theirDest);
    fs::copy_file(src, theirSource);
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    fs::permissions(readOnly, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    fs::permissions(theirSource, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                     fs::perms::others_read);
    for (const fs::path& p : {theirs, theirDest, scratch}) {
        if (::chown(p.c_str(), kOtherUser, kOtherUser) != 0) GTEST_SKIP() << "files can't be given away here";
    }
    const std::string destBefore = readFile(theirDest), sourceBefore = readFile(theirSource);

    const auto merged = runAsOtherUser({"merge", "--delete-sources", theirDest.string(), theirSource.string()}, scratch);
    if (!merged) GTEST_SKIP() << "can't run as another user here";
    EXPECT_EQ(merged->status, 0) << merged->err;
    EXPECT_EQ(merged->err, "pakmeld-cli: " + theirDest.string() +
                               ": Could not delete duskmoor.mo1: it stays, and the undo of the merge still gives back "
                               "the packet before it.\n");
    EXPECT_TRUE(readFile(theirSource) == sourceBefore) << "the source changed";
    const auto info = runAsOtherUser({"info", theirDest.string()}, scratch);
    ASSERT_TRUE(info);
    EXPECT_THAT(info->out, HasSubstr("Undo:   restores the packet as it was before the merge of "));
    const auto undo = runAsOtherUser({"undo", "--yes", theirDest.string()}, scratch);
    ASSERT_TRUE(undo);
    EXPECT_EQ(undo->status, 0) << undo->err;
    EXPECT_EQ(undo->out, "duskmoor.999 has been restored.\n");
    EXPECT_TRUE(readFile(theirDest) == destBefore) << "not the packet before the merge";
    EXPECT_TRUE(readFile(theirSource) == sourceBefore);
}

// A link to a file elsewhere, a FIFO, or the other user's file, in the place of each
// file Pakmeld keeps beside the packet: every run ends (none waits on a FIFO), none
// is locked out, the file a link leads to is never written or removed, and the
// owner's mail stays whole. What lay under the lock file's name is moved aside,
// as it is, and the first run says so in one line.
TEST_F(SecondUserTest, LinksAndFifosInPlaceOfTheSideFilesAreNeverFollowed) {
    enum class Planted { Link, Fifo, OthersFile };
    struct Case {
        const char* name;
        const char* sideFile;
        Planted planted;
        bool movedAside;  // the merge moves it out of the way and says so
    };
    const Case cases[] = {
        {"a link as the deletion record", ".duskmoor.999.pakmeld-merged", Planted::Link, false},
        {"a FIFO as the deletion record", ".duskmoor.999.pakmeld-merged", Planted::Fifo, false},
        {"a link as the lock file", ".duskmoor.999.pakmeld-lock", Planted::Link, true},
        {"a FIFO as the lock file", ".duskmoor.999.pakmeld-lock", Planted::Fifo, true},
        {"another user's file as the lock file", ".duskmoor.999.pakmeld-lock", Planted::OthersFile, true},
        {"a link as the undo set", ".duskmoor.999.pakmeld-undo", Planted::Link, false},
        {"a FIFO as the undo set", ".duskmoor.999.pakmeld-undo", Planted::Fifo, false},
    };
    const std::string destBefore = readFile(dest), srcBefore = readFile(src);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir elsewhere;
        const fs::path victim = elsewhere / "victim";
        writeFile(victim, "not Pakmeld's");
        const fs::path side = dir / c.sideFile;
        switch (c.planted) {
            case Planted::Fifo: ASSERT_EQ(::mkfifo(side.c_str(), 0644), 0); break;
            case Planted::Link: fs::create_symlink(victim, side); break;
            case Planted::OthersFile:
                writeFile(side, "theirs");
                if (::chown(side.c_str(), kOtherUser, kOtherUser) != 0) {
                    GTEST_SKIP() << "files can't be given away here";
                }
                break;
        }
        const fs::file_type kind = fs::symlink_status(side).type();
        const Result merged = runCli({"merge", "--delete-sources", dest.string(), src.string()});
        const Result purged = runCli({"purge", "--days", "30", dest.string()});
        const Result info = runCli({"info", dest.string()});
        EXPECT_EQ(merged.status, 0) << merged.err;
        EXPECT_EQ(purged.status, 0) << purged.err;
        std::vector<fs::path> aside;
        for (const auto& entry : fs::directory_iterator(dir.path())) {
            if (entry.path().filename().string().starts_with(std::string(c.sideFile) + "-foreign-")) {
                aside.push_back(entry);
            }
        }
        if (c.movedAside) {
            ASSERT_EQ(aside.size(), 1u) << merged.err;
            EXPECT_EQ(merged.err, "pakmeld-cli: The lock file " + side.string() + " was not a file of yours: it was "
                                  "moved aside as " + aside.front().filename().string() +
                                  ", and the lock was taken on a new file.\n");
            EXPECT_EQ(fs::symlink_status(aside.front()).type(), kind) << "what was moved aside is not what lay there";
            EXPECT_FALSE(fs::exists(fs::symlink_status(side))) << "the lock file was left behind";
            if (c.planted == Planted::OthersFile) {
                EXPECT_EQ(readFile(aside.front()), "theirs");
            }
        }
        EXPECT_EQ(readFile(victim), "not Pakmeld's") << merged.err << purged.err;
        EXPECT_EQ(info.status, 0) << info.err;
        // Whatever each run made of it, the mail is in the destination or in the source.
        const std::string listing = info.out;
        if (fs::exists(src)) {
            EXPECT_EQ(readFile(src), srcBefore);
        } else {
            EXPECT_THAT(listing, HasSubstr("TECH")) << "the source is gone and its area is not in the packet";
        }
        EXPECT_THAT(listing, HasSubstr("GENERAL"));
        std::error_code ec;
        fs::remove_all(side, ec);
        for (const fs::path& p : aside) fs::remove_all(p, ec);
        fs::remove_all(dir / ".duskmoor.999.pakmeld-undo", ec);
        writeFile(dest, destBefore);
        writeFile(src, srcBefore);
    }
}

// A key that is not the user's own private file, or that could keep the run waiting,
// is named in one warning line; the merge goes on the longer way, and a dry run too.
TEST_F(SecondUserTest, AKeyThatCantBeTrustedIsNamedOnceAndTheRunGoesOn) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& key)> plant;
        const char* why;
    };
    const Case cases[] = {
        {"a FIFO", [](const fs::path& k) { ASSERT_EQ(::mkfifo(k.c_str(), 0600), 0); }, "it is not a regular file"},
        {"readable by all",
         [](const fs::path& k) {
             writeFile(k, std::string(32, 'k'));
             fs::permissions(k, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
         },
         "its mode is not 0600"},
        {"a link", [&](const fs::path& k) { fs::create_symlink(planted, k); }, "it is a symbolic link"},
    };
    const char* saved = std::getenv("XDG_DATA_HOME");
    const std::string restore = saved ? saved : "";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir data;
        fs::create_directories(data / "pakmeld");
        const fs::path key = data / "pakmeld" / "stream-key";
        c.plant(key);
        const fs::file_type kind = fs::symlink_status(key).type();
        ::setenv("XDG_DATA_HOME", data.path().c_str(), 1);
        const std::string warning = "pakmeld-cli: The key " + key.string() + " is not used: " + c.why;
        const Result dry = runCli({"purge", "--days", "30", "--dry-run", dest.string()});
        EXPECT_EQ(dry.status, 0) << dry.err;
        EXPECT_THAT(dry.err, ::testing::StartsWith(warning));
        const Result merged = runCli({"merge", dest.string(), src.string()});
        EXPECT_EQ(merged.status, 0) << merged.err;
        EXPECT_EQ(std::count(merged.err.begin(), merged.err.end(), '\n'), 1) << merged.err;
        EXPECT_THAT(merged.err, ::testing::StartsWith(warning));
        EXPECT_EQ(fs::symlink_status(key).type(), kind) << "the key file was replaced";
    }
    if (saved) {
        ::setenv("XDG_DATA_HOME", restore.c_str(), 1);
    } else {
        ::unsetenv("XDG_DATA_HOME");
    }
}

// Sets an environment variable (or, with nullopt, removes it) while it lives.
class EnvironmentVariable {
public:
    EnvironmentVariable(const char* name, const std::optional<std::string>& value) : name_(name) {
        if (const char* was = std::getenv(name)) before_ = was;
        if (value) {
            ::setenv(name, value->c_str(), 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~EnvironmentVariable() {
        if (before_) {
            ::setenv(name_, before_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }
    EnvironmentVariable(const EnvironmentVariable&) = delete;
    EnvironmentVariable& operator=(const EnvironmentVariable&) = delete;

private:
    const char* name_;
    std::optional<std::string> before_;
};

// A key that can't be made at all (a file in the way of its folder, which even root
// can't get past, or no home): each run that changes the packet says so in one line
// before it does, naming the file and why, and keeps no undo set; a dry run, which
// changes nothing, says nothing.
TEST_F(SecondUserTest, AKeyThatCantBeMadeIsNamedByEveryChangeAndNoUndoIsKept) {
    struct Case {
        const char* name;
        const char* fileInTheWay;    // under the scratch folder; nullptr: none
        const char* dataHome;        // XDG_DATA_HOME under the scratch folder; nullptr: unset
        const char* home;            // HOME as it is; nullptr: unset
        const char* lang;
        const char* warning;         // {key}: the key file's path under the scratch folder
    };
    const Case cases[] = {
        {.name = "the data folder is a file", .fileInTheWay = "data", .dataHome = "data", .home = nullptr,
         .lang = "en",
         .warning = "pakmeld-cli: The key {key}data/pakmeld/stream-key is not used: it cannot be read or made (Not a "
                    "directory). Without it every merge unpacks the destination packet whole, and no change can be "
                    "undone.\n"},
        {.name = "its own folder is a file, in Italian", .fileInTheWay = "data/pakmeld", .dataHome = "data",
         .home = nullptr, .lang = "it",
         .warning = "pakmeld-cli: La chiave {key}data/pakmeld/stream-key non viene usata: non si puo' leggere ne' "
                    "creare (Not a directory). Senza di essa ogni unione scompatta per intero il pacchetto di "
                    "destinazione, e nessuna modifica si potra' annullare.\n"},
        {.name = "no home", .fileInTheWay = nullptr, .dataHome = nullptr, .home = nullptr, .lang = "en",
         .warning = "pakmeld-cli: The key stream-key is not used: no folder can keep it, as neither XDG_DATA_HOME nor "
                    "HOME names an absolute path. Without it every merge unpacks the destination packet whole, and no "
                    "change can be undone.\n"},
        {.name = "a home that is no absolute path, in Italian", .fileInTheWay = nullptr, .dataHome = nullptr,
         .home = "home", .lang = "it",
         .warning = "pakmeld-cli: La chiave stream-key non viene usata: nessuna cartella la puo' tenere, perche' ne' "
                    "XDG_DATA_HOME ne' HOME indicano un percorso assoluto. Senza di essa ogni unione scompatta per "
                    "intero il pacchetto di destinazione, e nessuna modifica si potra' annullare.\n"},
    };
    const std::string destBefore = readFile(dest), srcBefore = readFile(src);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir scratch;
        const std::string root = scratch.path().string() + "/";
        if (c.fileInTheWay) {
            fs::create_directories((scratch / c.fileInTheWay).parent_path());
            writeFile(scratch / c.fileInTheWay, "in the way");
        }
        const EnvironmentVariable dataHome("XDG_DATA_HOME",
                                           c.dataHome ? std::optional(root + c.dataHome) : std::nullopt);
        const EnvironmentVariable home("HOME", c.home ? std::optional<std::string>(c.home) : std::nullopt);
        const Files scratchBefore = treeSnapshot(scratch.path());
        std::string warning = c.warning;
        if (const auto at = warning.find("{key}"); at != std::string::npos) warning.replace(at, 5, root);

        const Result dry = runCli({"purge", "--lang", c.lang, "--days", "30", "--dry-run", dest.string()});
        EXPECT_EQ(dry.status, 0) << dry.err;
        EXPECT_EQ(dry.err, "") << "a run that changes nothing is told of the key";
        const Result merged = runCli({"merge", "--lang", c.lang, dest.string(), src.string()});
        EXPECT_EQ(merged.status, 0) << merged.err;
        EXPECT_EQ(merged.err, warning);
        EXPECT_FALSE(fs::exists(ops::undoSetDir(dest))) << "an undo set was kept without a key";
        EXPECT_EQ(readFile(src), srcBefore) << "the source changed";
        const std::string mergedArchive = readFile(dest);
        EXPECT_NE(mergedArchive, destBefore) << "the merge did not go on";
        const Result purged = runCli({"purge", "--lang", c.lang, "--days", "30", dest.string()});
        EXPECT_EQ(purged.status, 0) << purged.err;
        EXPECT_EQ(purged.err, warning);
        EXPECT_FALSE(fs::exists(ops::undoSetDir(dest))) << "an undo set was kept without a key";
        EXPECT_NE(readFile(dest), mergedArchive) << "the purge did not go on";
        const Result info = runCli({"info", dest.string()});
        EXPECT_THAT(info.out, HasSubstr("TECH"));
        EXPECT_THAT(info.out, HasSubstr("Undo:   none"));
        EXPECT_EQ(treeDifference(scratchBefore, treeSnapshot(scratch.path())), "") << "something was made of the key";
        writeFile(dest, destBefore);
    }
}

}  // namespace
}  // namespace pakmeld::testing
