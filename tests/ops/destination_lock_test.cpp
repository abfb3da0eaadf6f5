// One writer per destination archive: the lock across processes, within one
// process, and what the operations do when another program holds it.
#include "ops/destination_lock.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/file_ops.h"
#include "ops/archive.h"
#include "ops/clock.h"
#include "ops/merge_driver.h"
#include "ops/messages.h"
#include "ops/purge.h"
#include "ops/validate.h"
#include "tests/support/lock_holder.h"
#include "tests/support/op_bench.h"

namespace pakmeld::ops {
namespace {

using base::HiddenFiles;
using base::listFiles;

using namespace pakmeld::testing;
using namespace std::chrono;

// Only the purge case reads this clock; a fixed date keeps its outcome independent of the day the
// tests run.
const FixedClock kToday{year{2026} / December / 20};

TEST(DestinationLockTest, ExclusiveAcrossProcessesSharedWithinOneAndGoneWhenReleased) {
    TempDir dir;
    const fs::path archive = dir / "duskmoor.999";
    writeFile(archive, "packet");
    const fs::path lockFile = lockFileOf(archive);
    // The name is the archive's own with a dot in front and a suffix behind, in the same
    // directory. The dot makes it a hidden file, which the listing further down relies on.
    EXPECT_EQ(lockFile, dir / ".duskmoor.999.pakmeld-lock");
    {
        const DestinationLock first = DestinationLock::take(archive);
        ASSERT_TRUE(first.held());
        {
            // The inner scope ends this lock while the first is still in use, so the next check
            // shows that releasing one share doesn't release the lock for the whole process.
            const DestinationLock second = DestinationLock::take(archive);
            EXPECT_TRUE(second.held()) << "a second lock of the same process must share the first";
        }
        EXPECT_TRUE(holdsDestinationLock(archive)) << "the first lock went with the second";
        EXPECT_EQ(listFiles(dir.path(), "*"), std::vector<std::string>{"duskmoor.999"}) << "the lock file is listed";
        // The probe has to be another process: a further take in this one would just share the
        // lock and prove nothing.
        const LockHeldElsewhere other(archive);
        EXPECT_FALSE(other.held()) << "another process took a lock that is held";
    }
    EXPECT_FALSE(fs::exists(lockFile)) << "the lock file outlived its lock";
    EXPECT_FALSE(holdsDestinationLock(archive));

    // A named object keeps the other process's hold until the test ends, so both takes below meet
    // a live lock: one gives up at once, the other after its 150 ms.
    const LockHeldElsewhere other(archive);
    ASSERT_TRUE(other.held());
    EXPECT_EQ(DestinationLock::take(archive).state(), DestinationLock::State::Busy);
    EXPECT_EQ(DestinationLock::take(archive, milliseconds(150)).state(), DestinationLock::State::Busy);
}

TEST(DestinationLockTest, AWaitingRunGetsTheLockOnceTheOtherLetsGo) {
    TempDir dir;
    const fs::path archive = dir / "duskmoor.999";
    writeFile(archive, "packet");
    // Held through a pointer so that the thread below can end the hold with a reset while this
    // thread is inside take. The check that it is held comes before the thread starts, since a
    // failed ASSERT returns and a thread destroyed unjoined ends the program.
    auto other = std::make_unique<LockHeldElsewhere>(archive);
    ASSERT_TRUE(other->held());
    std::thread release([&] {
        std::this_thread::sleep_for(milliseconds(200));
        other.reset();
    });
    // The 30 seconds are only an upper limit that leaves room for a slow machine; the other lets
    // go after about 200 ms. Should the take start later than that, it finds the lock free and the
    // test still passes.
    const DestinationLock lock = DestinationLock::take(archive, seconds(30));
    release.join();
    EXPECT_TRUE(lock.held());
}

TEST(DestinationLockTest, EveryNameOfAnArchiveSharesOneLock) {
    TempDir dir;
    fs::create_directories(dir / "store");
    fs::create_directories(dir / "packets");
    writeFile(dir / "store" / "duskmoor.999", "packet");
    fs::create_symlink(dir / "store" / "duskmoor.999", dir / "packets" / "duskmoor.999");
    // The lock file lies beside the file the link leads to, not beside the link. Otherwise two
    // names of one archive would give two lock files, and so two writers.
    EXPECT_EQ(lockFileOf(dir / "packets" / "duskmoor.999"), dir / "store" / ".duskmoor.999.pakmeld-lock");
    EXPECT_EQ(lockFileOf(dir / "packets" / "." / "duskmoor.999"), lockFileOf(dir / "store" / "duskmoor.999"));
    const LockHeldElsewhere other(dir / "store" / "duskmoor.999");
    ASSERT_TRUE(other.held());
    EXPECT_EQ(DestinationLock::take(dir / "packets" / "duskmoor.999").state(), DestinationLock::State::Busy);
}

PacketDesc destination() { return packetOf({area("1", "D1", messages("d", 2))}); }
// The source brings area 2, which the destination lacks, so a merge that went through in spite of
// the lock would show in the snapshots.
PacketDesc source() { return packetOf({area("2", "S2", messages("s", 1))}); }

TEST(DestinationLockTest, ASecondWriterStopsWithTheMessageAndChangesNothing) {
    struct Case {
        const char* name;
        std::function<void(OpBench&)> run;
    };
    const Case cases[] = {
        {"validation", [](OpBench& b) { validateDestinationPacket(b.session, b.host, "duskmoor.999"); }},
        {"merge", [](OpBench& b) { mergePackets(b.session, b.host, b.list, SourceDeletion::Agreed); }},
        {"purge",
         [](OpBench& b) {
             // The purge asks its questions before it meets the lock, so it needs answers here;
             // the check that no answers are left shows that it did get through them.
             b.host.answerText("1");
             b.host.answerYes();
             purgePacket(b.session, b.host, kToday);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OpBench b;
        b.setDestination("duskmoor.999", destination());
        b.addSource("duskmoor.mo1", source());
        const LockHeldElsewhere other(b.archive("duskmoor.999"));
        ASSERT_TRUE(other.held());
        // Taken once the other process has its lock, so that a file made by that hold counts as
        // part of the state before and not as a change by the operation.
        const auto packets = snapshot(b.workDir());
        const auto work2 = snapshot(b.session.work2());

        c.run(b);

        const auto dialogs = b.host.dialogs();
        ASSERT_FALSE(dialogs.empty());
        // Only the last dialog is compared, because the purge's questions come before it. The
        // ASSERT above keeps back() from being called on an empty list.
        EXPECT_EQ(dialogs.back(), "inform: " + msg::destinationBusy("duskmoor.999").en);
        EXPECT_EQ(snapshot(b.workDir()), packets) << "the work directory changed";
        EXPECT_EQ(snapshot(b.session.work2()), work2) << "work2 changed";
        EXPECT_FALSE(b.host.answersLeft());
        // An operation that stops early must also end each busy state it began.
        EXPECT_EQ(b.host.busyDepth, 0);
    }
}

TEST(DestinationLockTest, ALockFileThatCantBeMadeLetsValidationReadButNoOneWrite) {
    OpBench b;
    // The archive is written but not set as the destination, so the name checked after the
    // validation is the validation's own work.
    writePacketArchive(destination(), b.archive("duskmoor.999"));
    {
        ScopedFault noLockFile(base::IoOp::Open, 1);  // the lock's is the first file opened
        validateDestinationPacket(b.session, b.host, "duskmoor.999");
        // Proves that the fault was reached; without it the test could pass with the lock file
        // made as usual.
        EXPECT_EQ(noLockFile.failed(), 1);
    }
    EXPECT_EQ(b.session.destName.value, "duskmoor.999");
    EXPECT_EQ(b.host.dialogs(), std::vector<std::string>{});
    b.addSource("duskmoor.mo1", source());
    const auto packets = snapshot(b.workDir());
    {
        // A new fault counts from one again, so it hits the merge's first open. The source and the
        // snapshot above are made between the two faults, where files open normally.
        ScopedFault noLockFile(base::IoOp::Open, 1);
        mergePackets(b.session, b.host, b.list);
    }
    const auto dialogs = b.host.dialogs();
    ASSERT_EQ(dialogs.size(), 1u);
    // Spelled out in full to check that the system's reason for the failed open reaches the user
    // along with the word that nothing was changed.
    EXPECT_EQ(dialogs[0], "inform: Could not lock duskmoor.999: Input/output error. Operation cancelled: the packet was not changed.");
    EXPECT_EQ(snapshot(b.workDir()), packets);
}

TEST(DestinationLockTest, TheRebuildSweepsOnlyTemporariesOfRunsThatAreGone) {
    OpBench b;
    b.setDestination("duskmoor.999", destination());
    const fs::path archive = b.archive("duskmoor.999");
    const fs::path leftover = repackTempPrefix(archive).string() + "-live0001";
    const std::string before = readFile(archive);
    {
        const LockHeldElsewhere other(archive);
        ASSERT_TRUE(other.held());
        writeFile(leftover, "the other run's archive, half written");
        // The other process holds the lock, so this take comes back Busy and the rebuild is handed
        // a lock it doesn't hold. It must report busy, not just a failure, and touch neither the
        // leftover nor the archive.
        const RepackResult result = repackPacket({.lock = ops::DestinationLock::take(archive),
                                                  .archivePath = archive, .dir = b.session.work2()});
        EXPECT_FALSE(result.ok);
        EXPECT_TRUE(result.busy);
        EXPECT_TRUE(fs::exists(leftover)) << "a live run's temporary was swept";
        EXPECT_EQ(readFile(archive), before);
    }
    // The same call with the same leftover, but the other process has let go at the end of the
    // scope. Nobody can still be writing that temporary, so it is swept.
    const RepackResult result = repackPacket({.lock = ops::DestinationLock::take(archive),
                                              .archivePath = archive, .dir = b.session.work2()});
    ASSERT_TRUE(result.ok) << result.reason;
    EXPECT_FALSE(fs::exists(leftover)) << "a gone run's temporary stayed";
    // Hidden names are included here, so a lock file or temporary left behind would show up beside
    // the archive.
    EXPECT_EQ(listFiles(b.workDir(), "*", HiddenFiles::Include), std::vector<std::string>{"duskmoor.999"});
}

// A second run's hold on a lock file by its name, in a process of its own: the
// file opened and locked without waiting, held only while the name still leads
// to it, as a run of another user takes its lock.
class HeldByName : public testing::HeldInChild {
public:
    explicit HeldByName(const fs::path& lockFile)
        : HeldInChild([&lockFile](const Stay& stay) {
              // Without O_CREAT a missing file is a failed hold, not a new file. O_NOFOLLOW
              // refuses a link under the name, and the descriptor stays open because the lock
              // lasts only as long as it does.
              const int fd = ::open(lockFile.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
              struct stat opened {}, named {};
              // The name is looked up after the lock is taken: a file moved or replaced between
              // open and flock would otherwise be locked under a name that leads elsewhere. Device
              // and inode are compared together, as an inode number is unique only within one file
              // system.
              stay(fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &opened) == 0 &&
                   ::lstat(lockFile.c_str(), &named) == 0 && opened.st_ino == named.st_ino &&
                   opened.st_dev == named.st_dev);
          }) {}
};

// Runs `hook` at the first rename the libraries ask about, and fails nothing.
class BeforeFirstRename : public base::FaultInjector {
public:
    // The hook is set before the injector is installed, because members are initialised in the
    // order of their declaration; keep hook_ ahead of previous_.
    explicit BeforeFirstRename(std::function<void()> hook)
        : hook_(std::move(hook)), previous_(base::setFaultInjector(this)) {}
    ~BeforeFirstRename() override { base::setFaultInjector(previous_); }
    BeforeFirstRename(const BeforeFirstRename&) = delete;
    BeforeFirstRename& operator=(const BeforeFirstRename&) = delete;
    bool shouldFail(base::IoOp op) override {
        // The exchange empties hook_ before the call, so a rename asked about from inside the
        // hook, or any later one, doesn't run it again.
        if (op == base::IoOp::Rename && hook_) std::exchange(hook_, {})();
        return false;
    }

private:
    std::function<void()> hook_;
    base::FaultInjector* previous_;
};

// A lock file that is not ours and that nobody holds is moved aside; another run
// that locks it, or a new file under its name, between the probe and the move
// leaves one writer: the one that holds the file under the lock file's name.
TEST(DestinationLockTest, ALockFileTakenBetweenItsProbeAndItsMoveLeavesOneWriter) {
    enum class Meanwhile { LockedByName, ReplacedAndLocked };
    struct Case {
        const char* name;
        Meanwhile meanwhile;
        DestinationLock::State state;  // of our lock
        bool otherHolds;
        std::string underTheName;  // what the lock file's name then leads to; empty: nothing
        std::vector<std::string> asideHold;  // what the files moved aside hold
    };
    // In the first case the planted file is moved aside and our take wins. In the second the new
    // file keeps the name, nothing is moved aside and our take is Busy.
    const Case cases[] = {
        {.name = "the other run locks it by its name",
         .meanwhile = Meanwhile::LockedByName,
         .state = DestinationLock::State::Held,
         .otherHolds = false,
         .underTheName = "",
         .asideHold = {"theirs"}},
        {.name = "a new file takes the name and the other run locks it",
         .meanwhile = Meanwhile::ReplacedAndLocked,
         .state = DestinationLock::State::Busy,
         .otherHolds = true,
         .underTheName = "theirs, anew",
         .asideHold = {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path archive = dir / "duskmoor.999";
        writeFile(archive, "packet");
        const fs::path lockFile = lockFileOf(archive);
        // Others may write it: not a lock file of ours.
        auto plantForeign = [&](const std::string& bytes) {
            writeFile(lockFile, bytes);
            // Set explicitly, since the umask may strip write permission for group and others when
            // the file is created.
            fs::permissions(lockFile, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                          fs::perms::group_write | fs::perms::others_read | fs::perms::others_write);
        };
        plantForeign("theirs");
        // Both outlive the scope below, so the holds are judged after the hook is uninstalled.
        std::unique_ptr<HeldByName> other;
        std::optional<DestinationLock> lock;
        {
            const BeforeFirstRename meanwhile([&] {
                if (c.meanwhile == Meanwhile::ReplacedAndLocked) {
                    fs::remove(lockFile);
                    plantForeign("theirs, anew");
                }
                other = std::make_unique<HeldByName>(lockFile);
            });
            lock = DestinationLock::take(archive);
        }
        // Without a rename the hook never ran and the pointer is null, so the test must stop
        // before the checks that use it.
        ASSERT_TRUE(other) << "the lock file was not moved";
        EXPECT_FALSE(lock->held() && other->held()) << "two writers";
        EXPECT_EQ(lock->state(), c.state);
        EXPECT_EQ(other->held(), c.otherHolds);
        std::string underTheName;
        // When our lock is held, the name leads to our own lock file, whose content is not at
        // issue, so the string stays empty.
        if (c.state != DestinationLock::State::Held && fs::exists(lockFile)) underTheName = readFile(lockFile);
        EXPECT_EQ(underTheName, c.underTheName);
        std::vector<std::string> asideHold;
        for (const auto& entry : fs::directory_iterator(dir.path())) {
            if (entry.path().filename().string().starts_with(lockFile.filename().string() + "-foreign-")) {
                asideHold.push_back(readFile(entry.path()));
            }
        }
        // Directory order is unspecified, which doesn't matter while a case expects one file at
        // most; with more, sort first.
        EXPECT_EQ(asideHold, c.asideHold);
    }
}

}  // namespace
}  // namespace pakmeld::ops
