// Crash consistency. The command-line tool is killed with SIGKILL at random
// moments of a merge and a purge of packets that take about a second: the
// destination is then the old archive or the new one, the source is whole, what
// the crash left behind is never a packet, and the next run cleans it up. And the
// window's persistent work2: a merge or purge killed before each of its file
// operations in turn is followed by a run that either finds work2 untouched or
// asks for a reselection, and never trusts a half-changed one.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <iomanip>
#include <iostream>
#include <optional>
#include <random>
#include <sstream>
#include <thread>

#include "base/file_ops.h"
#include "base/io_fault.h"
#include "cli/run.h"
#include "ops/clock.h"
#include "ops/merge_driver.h"
#include "ops/pending_deletion.h"
#include "ops/purge.h"
#include "ops/undo_set.h"
#include "ops/validate.h"
#include "ops/work_copy.h"
#include "packet/codec.h"
#include "rebuild/scan_record.h"
#include "tests/support/answering_host.h"
#include "tests/support/counting_fault.h"
#include "tests/support/held_packet.h"
#include "tests/support/op_bench.h"
#include "tests/support/packet_builder.h"
#include "tests/support/tree_snapshot.h"
#include "tests/support/undo_support.h"
#include "tests/rebuild/deflate_fixtures.h"

extern char** environ;

namespace pakmeld::testing {
namespace {

using namespace std::chrono;
using Files = std::map<std::string, std::string>;

#if defined(__SANITIZE_ADDRESS__)
constexpr int kMessagesPerPacket = 10000;  // the tool runs slower: the same second with fewer messages
#else
constexpr int kMessagesPerPacket = 20000;
#endif
constexpr int kMergeKills = 20;
constexpr int kPurgeKills = 16;

// Mail-like texts of about 2.4 KB, dated either well inside or well outside a
// 30-day purge of today (the real today: the tool reads the system's calendar),
// so that a run across midnight keeps the same messages.
PacketDesc bigPacket(int seed) {
    const year_month_day today{floor<days>(system_clock::now())};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::mt19937 random(static_cast<unsigned>(seed));
    PacketDesc p;
    for (int a = 1; a <= 5; ++a) {
        AreaDesc area{std::to_string(a + seed * 10), "AREA" + std::to_string(a), "Area", {}, 0, true};
        for (int i = 0; i < kMessagesPerPacket / 5; ++i) {
            const int age = (random() % 2 == 0) ? static_cast<int>(random() % 10) : 50 + static_cast<int>(random() % 10);
            const year_month_day d{sys_days{today} - days{age}};
            char date[21];
            std::snprintf(date, sizeof date, "%02u %s %02d  10:00:00", static_cast<unsigned>(d.day()),
                          kMonths[static_cast<unsigned>(d.month()) - 1], static_cast<int>(d.year()) % 100);
            MessageDesc m;
            m.date = date;
            m.subject = "Subject " + std::to_string(i);
            for (int line = 0; line < 40; ++line) {
                m.text += "Line " + std::to_string(line) + " of message " + std::to_string(i) + " in area " +
                          std::to_string(a) + ", seed " + std::to_string(random() % 100000) + ".\r\n";
            }
            area.messages.push_back(std::move(m));
        }
        p.areas.push_back(std::move(area));
    }
    return p;
}

struct Exit {
    bool killed = false;  // by our SIGKILL, before it ended by itself
    int status = 0;       // the exit status otherwise
};

// Starts the tool with its temporary directory in `tmp`, output thrown away.
pid_t spawnTool(const std::vector<std::string>& args, const fs::path& tmp) {
    const std::string tool = std::string(PAKMELD_BINARY_DIR) + "/cli/pakmeld-cli";
    std::vector<std::string> argStrings{tool};
    argStrings.insert(argStrings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argStrings) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envStrings{"TMPDIR=" + tmp.string()};
    for (char** e = environ; *e != nullptr; ++e) {
        if (std::string_view(*e).rfind("TMPDIR=", 0) != 0) envStrings.emplace_back(*e);
    }
    std::vector<char*> envp;
    for (auto& e : envStrings) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, tool.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + tool);
    return pid;
}

Exit waitTool(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) return {true, 0};
    return {false, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// Runs the tool and kills it after `killAfter` (never, without one).
Exit runTool(const std::vector<std::string>& args, const fs::path& tmp, std::optional<microseconds> killAfter) {
    const pid_t pid = spawnTool(args, tmp);
    if (killAfter) {
        std::this_thread::sleep_for(*killAfter);
        ::kill(pid, SIGKILL);  // a tool that ended already is a zombie: this does nothing
    }
    return waitTool(pid);
}

class CrashTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(fs::exists(std::string(PAKMELD_BINARY_DIR) + "/cli/pakmeld-cli"))
            << "build the pakmeld-cli target first";
        fixture_ = new Fixture;
    }
    static void TearDownTestSuite() {
        delete fixture_;
        fixture_ = nullptr;
    }

    // Two packets written once.
    struct Fixture {
        TempDir temp;
        std::string dest, source;

        Fixture() {
            writePacketArchive(bigPacket(1), temp / "dest.zip");
            writePacketArchive(bigPacket(2), temp / "source.zip");
            dest = readFile(temp / "dest.zip");
            source = readFile(temp / "source.zip");
        }
    };
    static Fixture* fixture_;

    TempDir temp;
    fs::path packets = temp / "packets";
    fs::path tmp = temp / "tmp";
    fs::path dest = packets / "duskmoor.999";
    fs::path source = packets / "duskmoor.mo1";

    void SetUp() override {
        fs::create_directories(packets);
        fs::create_directories(tmp);
        writeFile(dest, fixture_->dest);
        writeFile(source, fixture_->source);
    }

    // --again: the source is merged on every run, also one after a crash that left it
    // merged, so that each run changes the archive and keeps its own undo set.
    std::vector<std::string> mergeArgs() const { return {"merge", "--again", dest.string(), source.string()}; }
    std::vector<std::string> purgeArgs() const { return {"purge", "--days", "30", dest.string()}; }

    std::vector<std::string> entries(const fs::path& dir) const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    // Kills runs of `args` at random moments up to a little past its clean length
    // and checks each crash and the run after it; counts the runs killed mid-run.
    void killRepeatedly(const std::vector<std::string>& args, int times, duration<double> clean, const Files& once,
                        const Files& twice, std::mt19937& random, int& killed) {
        const std::vector<std::string> packetNames{"duskmoor.999", "duskmoor.mo1"};
        std::uniform_real_distribution<double> moment(0.0, 1.1 * clean.count());
        for (int i = 0; i < times; ++i) {
            const auto after = duration_cast<microseconds>(duration<double>(moment(random)));
            SCOPED_TRACE("kill " + std::to_string(i + 1) + " after " + std::to_string(after.count()) + " us");
            const Exit exit = runTool(args, tmp, after);
            if (exit.killed) {
                ++killed;
            } else {
                EXPECT_EQ(exit.status, 0) << "the run ended by itself, and failed";
            }

            // Old or new, never missing or partial; the source whole.
            ASSERT_TRUE(fs::exists(dest)) << "the destination archive is missing";
            const bool old = readFile(dest) == fixture_->dest;
            ASSERT_TRUE(old || archiveMembers(dest) == once) << "the destination is neither the old nor the new packet";
            EXPECT_EQ(readFile(source), fixture_->source) << "the source changed";
            // Whatever was left is hidden: no packet list and no pattern shows it.
            for (const auto& name : entries(packets)) {
                const bool packet = name == packetNames[0] || name == packetNames[1];
                EXPECT_TRUE(packet || name.front() == '.') << "left behind as a visible file: " << name;
            }
            EXPECT_EQ(base::listFiles(packets, "duskmoor.*"), packetNames);

            // The next run ignores what the crash left, tidies the work directory and sweeps
            // the killed run's work areas.
            const std::string beforeNext = readFile(dest);
            const Exit next = runTool(args, tmp, std::nullopt);
            ASSERT_FALSE(next.killed);
            EXPECT_EQ(next.status, 0) << "the run after the crash failed";
            EXPECT_EQ(treeDifference(old ? once : twice, archiveMembers(dest).value_or(Files{})), "")
                << "the run after the crash gave another packet";
            EXPECT_EQ(withoutUndoSets(entries(packets)), packetNames)
                << "a leftover of the crash stayed in the work directory";
            EXPECT_EQ(entries(tmp), std::vector<std::string>{}) << "work areas stayed after the run after the crash";
            // Its undo set gives back the archive it started from, whatever the crash left;
            // a run that found nothing to do (a purge after one that went through) kept
            // the set of the change that did happen, which gives back the first archive.
            const bool nextChanged = readFile(dest) != beforeNext;
            const Exit undo = runTool({"undo", "--yes", dest.string()}, tmp, std::nullopt);
            EXPECT_EQ(undo.status, 0) << "no undo after the run that followed the crash";
            EXPECT_EQ(readFile(dest), nextChanged ? beforeNext : fixture_->dest) << "the undo gave back another archive";
            EXPECT_EQ(entries(packets), packetNames) << "the undo left something behind";
            if (::testing::Test::HasFailure()) return;
            writeFile(dest, fixture_->dest);
        }
    }
};

CrashTest::Fixture* CrashTest::fixture_ = nullptr;

// The clean runs that the crashed ones are judged by: once, and once more on the result.
Files cleanRun(const std::vector<std::string>& args, const fs::path& dest, const fs::path& tmp,
               duration<double>* took) {
    const auto start = steady_clock::now();
    const Exit exit = runTool(args, tmp, std::nullopt);
    if (took) *took = steady_clock::now() - start;
    EXPECT_FALSE(exit.killed);
    EXPECT_EQ(exit.status, 0);
    return archiveMembers(dest).value_or(Files{});
}

TEST_F(CrashTest, KilledMergesAndPurgesLeaveTheOldOrTheNewPacket) {
    duration<double> mergeTime{}, purgeTime{};
    const Files merged = cleanRun(mergeArgs(), dest, tmp, &mergeTime);
    const Files mergedTwice = cleanRun(mergeArgs(), dest, tmp, nullptr);
    writeFile(dest, fixture_->dest);
    const Files purged = cleanRun(purgeArgs(), dest, tmp, &purgeTime);
    const Files purgedTwice = cleanRun(purgeArgs(), dest, tmp, nullptr);
    writeFile(dest, fixture_->dest);
    ASSERT_FALSE(merged.empty());
    ASSERT_NE(merged, mergedTwice);
    ASSERT_FALSE(purged.empty());
    ASSERT_EQ(entries(tmp), std::vector<std::string>{}) << "a clean run left its work areas behind";

    std::mt19937 random(20261220);
    int mergeKilled = 0, purgeKilled = 0;
    killRepeatedly(mergeArgs(), kMergeKills, mergeTime, merged, mergedTwice, random, mergeKilled);
    killRepeatedly(purgeArgs(), kPurgeKills, purgeTime, purged, purgedTwice, random, purgeKilled);
    std::cout << std::fixed << std::setprecision(2) << "[reliability] crash consistency: "
              << kMergeKills + kPurgeKills << " SIGKILLs of pakmeld-cli (" << kMergeKills << " merges of "
              << mergeTime.count() << " s, " << kPurgeKills << " purges of " << purgeTime.count() << " s), "
              << mergeKilled + purgeKilled << " of them mid-run; every destination old or new, every next run clean\n";
}

// ---- The window's persistent work2 ----

// Kills the process just before its nth file operation.
class KillAt : public base::FaultInjector {
public:
    explicit KillAt(int nth) : nth_(nth) {}
    bool shouldFail(base::IoOp) override {
        if (++seen_ == nth_) ::raise(SIGKILL);
        return false;
    }

private:
    int nth_;
    int seen_ = 0;
};

const ops::FixedClock kToday{year{2026} / December / 20};

// A window's state: the program directory with work2 kept from run to run.
struct Window {
    TempDir temp;
    fs::path packets = temp / "packets";
    ops::Session session;
    AnsweringHost host{session, false};
    FakePacketList list;
    std::string archiveBefore;
    Files work2Before;

    // `large`: a .DAT that keeps its record, so that the merge's rebuild continues
    // its member, cuts the new texts off work2 and leaves the .DAT packed.
    explicit Window(bool large = false) {
        fs::create_directories(packets);
        fs::create_directories(temp / "program");
        session.workPath.set(packets.string(), ops::Session::kWorkPathWidth);
        session.workRoot = temp / "program";
        // The command line's key, which the next run uses.
        session.streamKey = ops::loadStreamKey(ops::userDataDirectory());
        list.directory = packets.string();
        PacketDesc d;
        d.areas = {{"1", "GENERAL", "General", {datedMessage("19 Dec 26  10:00:00", "recent"), datedMessage("01 Oct 26  10:00:00", "old")}}};
        d.newFiles = std::vector<std::string>{"DEST.ZIP"};
        PacketDesc s;
        s.areas = {{"2", "TECH", "Technics", {datedMessage("20 Dec 26  10:00:00", "source")}}};
        if (large) {
            for (int i = 0; i < 12; ++i) d.areas[0].messages.push_back(datedMessage("18 Dec 26  10:00:00", mailText(100000, i)));
            s.areas[0].messages.push_back(datedMessage("20 Dec 26  11:00:00", mailText(150000, 40)));
        }
        writePacketArchive(d, packets / "duskmoor.999");
        writePacketArchive(s, packets / "duskmoor.mo1");
        writePacketFiles(d, session.work2());
        session.destName.set("duskmoor.999", ops::Session::kDestNameWidth);
        bindWork2(session);
        archiveBefore = readFile(packets / "duskmoor.999");
        work2Before = snapshot(session.work2());
    }

    // The visible files of a work area: what an archive is rebuilt from. A hidden
    // temporary that a crash left is never packed, and the next validation clears it.
    static Files snapshot(const fs::path& dir) {
        Files files;
        if (!fs::exists(dir)) return files;
        for (const auto& e : fs::directory_iterator(dir)) {
            const std::string name = e.path().filename().string();
            if (e.is_regular_file() && name.front() != '.') files[name] = readFile(e.path());
        }
        return files;
    }

    // work2's packet as a rebuild takes it: a .DAT left packed stands for the
    // archive's member that its record describes.
    Files held() const {
        Files files = heldPacket(session.work2(), packets / "duskmoor.999");
        std::erase_if(files, [](const auto& file) { return file.first.front() == '.'; });
        return files;
    }
};

using Operation = std::function<void(Window&)>;

void mergeOnce(Window& w) {
    w.list.entries = {{"duskmoor.mo1", true}};
    ops::mergePackets(w.session, w.host, w.list);
}
void purgeOnce(Window& w) { ops::purgePacketDays(w.session, w.host, kToday, 30); }

// Runs `operation` in a child process killed before its nth file operation;
// false when the operation ended first.
bool killedAt(Window& w, const Operation& operation, int nth) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        KillAt killer(nth);
        base::setFaultInjector(&killer);
        operation(w);
        ::_exit(0);  // nothing of the parent's may be torn down here (its temporary directories above all)
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

struct Sweep {
    int points = 0;
    int reselections = 0;
};

// Kills `operation` before each of its file operations in turn; after each, the
// next run of the same operation asks for a reselection exactly when work2 is no
// longer the packet of the archive, and otherwise gives the clean result.
Sweep killBeforeEachOperation(const char* what, const Operation& operation, bool large = false) {
    Files clean, cleanArchive;
    Sweep sweep;
    {
        Window w(large);
        {
            CountingFault counter;
            operation(w);
            sweep.points = counter.count();
        }
        clean = w.held();
        cleanArchive = archiveMembers(w.packets / "duskmoor.999").value_or(Files{});
        // The large destination's merge or purge leaves work2's .DAT packed; a small one keeps it whole.
        EXPECT_EQ(recordedStream(w.session.work2(), "duskmoor.dat", rebuild::MemberStream::Kind::Packed).has_value(),
                  large);
    }
    for (int k = 1; k <= sweep.points; ++k) {
        SCOPED_TRACE(std::string(what) + " killed before file operation " + std::to_string(k) + " of " +
                     std::to_string(sweep.points));
        Window w(large);
        EXPECT_TRUE(killedAt(w, operation, k));
        const bool archiveOld = readFile(w.packets / "duskmoor.999") == w.archiveBefore;
        EXPECT_TRUE(archiveOld || archiveMembers(w.packets / "duskmoor.999") == cleanArchive)
            << "the archive is neither the old nor the new packet";
        const bool trusted = !ops::readWorkCopy(w.session.work2()).unfinished;
        if (trusted) {
            // An unmarked work2 must be the packet of the archive as it now is (a marked
            // one may hold the new .DAT's record beside the old archive: it is never read).
            EXPECT_EQ(treeDifference(archiveOld ? w.work2Before : clean, w.held()), "")
                << "a half-changed work2 carries no marker";
            EXPECT_TRUE(ops::readWorkCopy(w.session.work2()).belongsTo(w.packets / "duskmoor.999"))
                << "an unmarked work2 does not name its archive";
        }

        // The next run of the window.
        w.host.transcript.clear();
        operation(w);
        const auto dialogs = w.host.dialogs();
        if (trusted) {
            EXPECT_EQ(std::count(dialogs.begin(), dialogs.end(), "inform: Please reselect destination file."), 0)
                << "an unmarked work2 was not trusted";
        } else {
            ++sweep.reselections;
            EXPECT_EQ(dialogs, std::vector<std::string>{"inform: Please reselect destination file."});
            EXPECT_EQ(archiveOld, readFile(w.packets / "duskmoor.999") == w.archiveBefore) << "the next run changed the archive";
            // A new validation clears the way, and the operation then runs as it should.
            ops::validateDestinationPacket(w.session, w.host, "duskmoor.999");
            if (!archiveOld) continue;
            operation(w);
        }
        if (archiveOld) {
            EXPECT_EQ(treeDifference(cleanArchive, archiveMembers(w.packets / "duskmoor.999").value_or(Files{})), "")
                << "the run after the crash failed";
            EXPECT_EQ(treeDifference(clean, w.held()), "");
        }
        if (::testing::Test::HasFailure()) break;
    }
    std::cout << "[reliability] persistent work2, " << what << ": killed before each of " << sweep.points
              << " file operations; " << sweep.reselections << " next runs asked for a reselection\n";
    return sweep;
}

TEST(PersistentWork2CrashTest, AKilledMergeOrPurgeIsFollowedByAReselection) {
    for (const auto& [what, operation] : {std::pair<const char*, Operation>{"merge", mergeOnce},
                                          std::pair<const char*, Operation>{"purge", purgeOnce}}) {
        const Sweep sweep = killBeforeEachOperation(what, operation);
        EXPECT_GT(sweep.reselections, 0) << what << ": no crash ever left work2 marked";
    }
    // Large enough for the purge to deflate the kept texts as it goes and leave work2's .DAT packed.
    for (const auto& [what, operation] : {std::pair<const char*, Operation>{"merge into a large destination", mergeOnce},
                                          std::pair<const char*, Operation>{"purge of a large destination", purgeOnce}}) {
        const Sweep large = killBeforeEachOperation(what, operation, true);
        EXPECT_GT(large.reselections, 0) << what << ": no crash ever left work2 marked";
    }
}

// ---- Deleting the merged sources, cut short ----

// Kills the process at the first file operation of kind `op` once `when` holds.
class KillWhen : public base::FaultInjector {
public:
    KillWhen(base::IoOp op, std::function<bool()> when) : op_(op), when_(std::move(when)) {}
    bool shouldFail(base::IoOp op) override {
        if (op == op_ && when_()) ::raise(SIGKILL);
        return false;
    }

private:
    base::IoOp op_;
    std::function<bool()> when_;
};

int runInProcess(const std::vector<std::string>& args, std::string* err = nullptr) {
    std::ostringstream out, errors;
    const int status = cli::run(args, out, errors).status;
    if (err) *err = errors.str();
    return status;
}

int totalMessages(const fs::path& archive) {
    TempDir t;
    writeFile(t / "x.mix", readArchiveMember(archive, "duskmoor.mix"));
    int total = 0;
    for (const auto& m : readMix(t / "x.mix")) total += packet::bytesToWord(m.totmsgs);
    return total;
}

TEST(SourceDeletionCrashTest, ARunKilledAroundItsRenameNeverLeadsToASecondMerge) {
    struct Case {
        const char* name;
        base::IoOp killAt;
        bool archiveReplaced;  // by the killed run
    };
    const Case cases[] = {
        // The sources are recorded, the new archive is not in place yet.
        {"killed before the rename", base::IoOp::Rename, false},
        // The new archive is in place, no source deleted yet.
        {"killed between the rename and the deletions", base::IoOp::Remove, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir temp;
        const fs::path dest = temp / "duskmoor.999", tu1 = temp / "duskmoor.tu1", tu2 = temp / "duskmoor.tu2";
        PacketDesc d, s1, s2;
        d.areas = {{"1", "GENERAL", "General", {datedMessage("19 Dec 26  10:00:00", "d1"), datedMessage("19 Dec 26  11:00:00", "d2")}}};
        s1.areas = {{"2", "TECH", "Technics", {datedMessage("20 Dec 26  10:00:00", "s1")}}};
        s2.areas = {{"3", "FILES", "Files", {datedMessage("20 Dec 26  10:00:00", "s2"), datedMessage("20 Dec 26  11:00:00", "s3")}}};
        writePacketArchive(d, dest);
        writePacketArchive(s1, tu1);
        writePacketArchive(s2, tu2);
        const std::string before = readFile(dest), tu1Before = readFile(tu1), tu2Before = readFile(tu2);
        const std::vector<std::string> args{"merge", "--delete-sources", dest.string(), tu1.string(), tu2.string()};

        const pid_t pid = ::fork();
        if (pid == 0) {
            const fs::path record = ops::pendingDeletionFile(dest);
            KillWhen killer(c.killAt, [&] {
                if (!fs::exists(record)) return false;
                return c.killAt == base::IoOp::Rename || readFile(dest) != before;
            });
            base::setFaultInjector(&killer);
            (void)runInProcess(args);
            ::_exit(0);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the run was not killed";
        EXPECT_EQ(readFile(dest) != before, c.archiveReplaced);
        ASSERT_TRUE(fs::exists(tu1) && fs::exists(tu2));

        std::string err;
        EXPECT_EQ(runInProcess(args, &err), 0) << err;
        EXPECT_EQ(totalMessages(dest), 5) << "merged twice, or not at all";
        EXPECT_FALSE(fs::exists(tu1));
        EXPECT_FALSE(fs::exists(tu2));
        EXPECT_EQ(err.find("had not finished deleting") != std::string::npos, c.archiveReplaced) << err;
        std::vector<std::string> left;
        for (const auto& e : fs::directory_iterator(temp.path())) left.push_back(e.path().filename().string());
        EXPECT_EQ(withoutUndoSets(left), std::vector<std::string>{"duskmoor.999"}) << "a record or a temporary stayed";
        // The sources went into the undo set, whichever run moved them: an undo gives
        // back the archive and both sources as they were before any merge.
        EXPECT_EQ(runInProcess({"undo", "--yes", dest.string()}, &err), 0) << err;
        EXPECT_EQ(readFile(dest), before);
        ASSERT_TRUE(fs::exists(tu1) && fs::exists(tu2)) << "a source did not come back";
        EXPECT_EQ(readFile(tu1), tu1Before);
        EXPECT_EQ(readFile(tu2), tu2Before);
    }
}

// ---- Several writers at once ----

// A message text that names the message: "[TAG-i]" and some lines.
std::string taggedText(const std::string& tag, int i) {
    std::string text = "[" + tag + "-" + std::to_string(i) + "]\r\n";
    for (int line = 0; line < 4; ++line) text += "A line of mail, number " + std::to_string(line) + ".\r\n";
    return text;
}

std::string dateDaysAgo(int age) {
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const year_month_day d{sys_days{floor<days>(system_clock::now())} - days{age}};
    char date[21];
    std::snprintf(date, sizeof date, "%02u %s %02d  10:00:00", static_cast<unsigned>(d.day()),
                  kMonths[static_cast<unsigned>(d.month()) - 1], static_cast<int>(d.year()) % 100);
    return date;
}

// `count` messages tagged `tag`; with `oldEvery`, every such one is old enough
// for a 30-day purge, the others are a few days old.
PacketDesc taggedPacket(const std::string& tag, int count, int oldEvery) {
    PacketDesc p;
    AreaDesc area{"1", "GENERAL", "General", {}, 0, true};
    for (int i = 0; i < count; ++i) {
        const bool old = oldEvery > 0 && i % oldEvery == 0;
        area.messages.push_back(datedMessage(dateDaysAgo(old ? 60 : 2), taggedText(tag, i)));
    }
    p.areas.push_back(std::move(area));
    return p;
}

// How often each "[TAG-i]" occurs in the destination's texts.
std::map<std::string, int> tagsIn(const fs::path& archive) {
    const std::string dat = readArchiveMember(archive, "duskmoor.dat");
    std::map<std::string, int> counts;
    for (std::size_t at = dat.find('['); at != std::string::npos; at = dat.find('[', at + 1)) {
        const std::size_t end = dat.find(']', at);
        if (end == std::string::npos) break;
        ++counts[dat.substr(at + 1, end - at - 1)];
    }
    return counts;
}

struct StressFigures {
    int rounds = 0, runs = 0, refused = 0, merges = 0, purges = 0, lost = 0, doubled = 0;
};

TEST(ConcurrencyStressTest, WritersAtOnceNeverLoseOrDoubleAMessage) {
    ASSERT_TRUE(fs::exists(std::string(PAKMELD_BINARY_DIR) + "/cli/pakmeld-cli"));
    constexpr int kMessages = 1500;
    constexpr int kOldEvery = 3;  // the destination's messages that a purge removes
    constexpr int kRoundsPerScenario = 20;
    struct Writer {
        bool merge;
        const char* source;  // of a merge
    };
    struct Scenario {
        const char* name;
        std::vector<Writer> writers;
    };
    const Scenario scenarios[] = {
        {"two merges", {{true, "duskmoor.tu1"}, {true, "duskmoor.tu2"}}},
        {"a merge and a purge", {{true, "duskmoor.tu1"}, {false, nullptr}}},
        {"three writers", {{true, "duskmoor.tu1"}, {true, "duskmoor.tu2"}, {false, nullptr}}},
    };
    TempDir fixtures;
    writePacketArchive(taggedPacket("D", kMessages, kOldEvery), fixtures / "dest");
    writePacketArchive(taggedPacket("TU1", kMessages, 0), fixtures / "tu1");
    writePacketArchive(taggedPacket("TU2", kMessages, 0), fixtures / "tu2");

    StressFigures figures;
    for (const Scenario& scenario : scenarios) {
        for (int round = 0; round < kRoundsPerScenario; ++round) {
            // Every other round waits for the lock; the others are refused at once.
            const bool wait = round % 2 == 0;
            SCOPED_TRACE(std::string(scenario.name) + ", round " + std::to_string(round) + (wait ? ", waiting" : ""));
            TempDir temp;
            const fs::path packets = temp / "packets", tmp = temp / "tmp";
            fs::create_directories(packets);
            fs::create_directories(tmp);
            const fs::path dest = packets / "duskmoor.999";
            fs::copy_file(fixtures / "dest", dest);
            fs::copy_file(fixtures / "tu1", packets / "duskmoor.tu1");
            fs::copy_file(fixtures / "tu2", packets / "duskmoor.tu2");

            std::vector<pid_t> running;
            for (const Writer& w : scenario.writers) {
                std::vector<std::string> args;
                if (w.merge) {
                    args = {"merge", "--delete-sources", dest.string(), (packets / w.source).string()};
                } else {
                    args = {"purge", "--days", "30", dest.string()};
                }
                if (wait) args.insert(args.begin() + 1, {"--wait", "120"});
                running.push_back(spawnTool(args, tmp));
            }
            bool purged = false;
            std::map<std::string, bool> merged;
            for (std::size_t i = 0; i < running.size(); ++i) {
                const Exit exit = waitTool(running[i]);
                ++figures.runs;
                ASSERT_FALSE(exit.killed);
                ASSERT_TRUE(exit.status == 0 || exit.status == 1) << "exit status " << exit.status;
                if (wait) { EXPECT_EQ(exit.status, 0) << "a waiting writer gave up"; }
                if (exit.status == 1) ++figures.refused;
                const Writer& w = scenario.writers[i];
                if (exit.status == 0 && w.merge) merged[w.source] = true, ++figures.merges;
                if (exit.status == 0 && !w.merge) purged = true, ++figures.purges;
            }
            ++figures.rounds;

            // Every message is in the destination or still in its source, and once.
            const auto tags = tagsIn(dest);
            auto expect = [&](const std::string& tag, int wanted) {
                const auto it = tags.find(tag);
                const int found = it == tags.end() ? 0 : it->second;
                if (found < wanted) ++figures.lost;
                if (found > wanted) ++figures.doubled;
            };
            for (int i = 0; i < kMessages; ++i) expect("D-" + std::to_string(i), purged && i % kOldEvery == 0 ? 0 : 1);
            for (const char* source : {"duskmoor.tu1", "duskmoor.tu2"}) {
                const bool there = fs::exists(packets / source);
                EXPECT_EQ(there, !merged[source]) << source << (there ? " stayed after its merge" : " went unmerged");
                const std::string tag = std::string(source) == "duskmoor.tu1" ? "TU1" : "TU2";
                for (int i = 0; i < kMessages; ++i) expect(tag + "-" + std::to_string(i), there ? 0 : 1);
            }
            EXPECT_EQ(figures.lost, 0);
            EXPECT_EQ(figures.doubled, 0);
            EXPECT_EQ(runInProcess({"check", dest.string()}), 0);
            std::vector<std::string> left;
            for (const auto& e : fs::directory_iterator(packets)) left.push_back(e.path().filename().string());
            // Nothing hidden but the undo set of the last change.
            for (const auto& name : withoutUndoSets(left)) EXPECT_EQ(name.front() == '.', false) << "left behind: " << name;
            EXPECT_TRUE(fs::is_empty(tmp)) << "a run left its work areas behind";
            if (::testing::Test::HasFailure()) return;
        }
    }
    std::cout << "[reliability] concurrency: " << figures.rounds << " rounds of 2 or 3 pakmeld-cli writers at once "
              << "(merge against merge, merge against purge, three writers; --delete-sources), " << figures.runs
              << " runs: " << figures.merges << " merges and " << figures.purges << " purges done, " << figures.refused
              << " refused as busy; " << figures.lost << " messages lost, " << figures.doubled << " doubled\n";
}

// Kills the process at its nth file operation of one kind.
class KillAtNth : public base::FaultInjector {
public:
    KillAtNth(base::IoOp op, int nth) : op_(op), nth_(nth) {}
    bool shouldFail(base::IoOp op) override {
        if (op == op_ && ++seen_ == nth_) ::raise(SIGKILL);
        return false;
    }

private:
    base::IoOp op_;
    int nth_;
    int seen_ = 0;
};

// An undo of a merge that deleted two sources, killed at each of its renames and
// at each of its removals in turn. The run that follows (another undo) finishes
// or makes the undo: the archive and both sources are then as before the merge,
// byte for byte, and no set is left.
TEST(UndoCrashTest, AnUndoKilledAtAnyStepIsFinishedByTheNextRun) {
    int kills = 0;
    for (const base::IoOp op : {base::IoOp::Rename, base::IoOp::Remove, base::IoOp::Write}) {
        for (int nth = 1;; ++nth) {
            SCOPED_TRACE(ioOpName(op) + " " + std::to_string(nth));
            TempDir temp;
            const fs::path dest = temp / "duskmoor.999", tu1 = temp / "duskmoor.tu1", tu2 = temp / "duskmoor.tu2";
            PacketDesc d, s1, s2;
            d.areas = {{"1", "GENERAL", "General", {datedMessage("19 Dec 26  10:00:00", "d1")}}};
            s1.areas = {{"2", "TECH", "Technics", {datedMessage("20 Dec 26  10:00:00", "s1")}}};
            s2.areas = {{"3", "FILES", "Files", {datedMessage("20 Dec 26  10:00:00", "s2")}}};
            writePacketArchive(d, dest);
            writePacketArchive(s1, tu1);
            writePacketArchive(s2, tu2);
            const Files before = treeSnapshot(temp.path());
            std::string err;
            ASSERT_EQ(runInProcess({"merge", "--delete-sources", dest.string(), tu1.string(), tu2.string()}, &err), 0)
                << err;
            ASSERT_FALSE(fs::exists(tu1));

            const pid_t pid = ::fork();
            if (pid == 0) {
                KillAtNth killer(op, nth);
                base::setFaultInjector(&killer);
                (void)runInProcess({"undo", "--yes", dest.string()});
                ::_exit(0);
            }
            int status = 0;
            ::waitpid(pid, &status, 0);
            if (!WIFSIGNALED(status)) {
                // Past the undo's last operation of this kind: it ran to its end.
                EXPECT_EQ(treeDifference(before, treeSnapshot(temp.path())), "");
                break;
            }
            ++kills;
            (void)runInProcess({"undo", "--yes", dest.string()}, &err);
            EXPECT_EQ(treeDifference(before, treeSnapshot(temp.path())), "") << err;
            if (::testing::Test::HasFailure()) return;
        }
    }
    std::cout << "[reliability] undo crashes: " << kills
              << " SIGKILLs of an undo, at each rename, removal and write; every next run gave back the state before the merge\n";
}

// Today's packet duskmoor.th1 beside duskmoor.999, which holds the mail so far,
// and a session over a work root of its own, for the window's validation.
struct OverwriteScene {
    TempDir temp, workRoot;
    fs::path dest = temp / "duskmoor.999", th1 = temp / "duskmoor.th1";
    ops::Session session;
    Files before;

    OverwriteScene() {
        PacketDesc d, day;
        d.areas = {{"1", "GENERAL", "General", {datedMessage("19 Dec 26  10:00:00", "a week of mail")}}};
        day.areas = {{"2", "TECH", "Technics", {datedMessage("20 Dec 26  10:00:00", "today")}}};
        writePacketArchive(d, dest);
        writePacketArchive(day, th1);
        before = treeSnapshot(temp.path());
        session.workPath.set(temp.path().string(), ops::Session::kWorkPathWidth);
        session.workRoot = workRoot.path();
        // The command line's key, which the next run uses.
        session.streamKey = ops::loadStreamKey(ops::userDataDirectory());
    }
    // The window's Yes to the rename and to the overwrite.
    void overwrite() {
        AnsweringHost yes(session, true);
        ops::validateDestinationPacket(session, yes, "duskmoor.th1");
    }
    Files overwritten() const { return {{"duskmoor.999", before.at("duskmoor.th1")}}; }
};

// The overwrite, killed at each of its renames, writes, links (copies) and
// removals in turn. The .999 either kept its place, or today's packet took it and
// the undo set holds the .999: the next run (pakmeld-cli undo) then gives back
// both, byte for byte under their names. Only the killed run's lock file of the
// chosen packet may stay behind.
TEST(UndoCrashTest, AKilledOverwriteLosesNeitherPacket) {
    int kills = 0;
    for (const base::IoOp op : {base::IoOp::Rename, base::IoOp::Write, base::IoOp::Copy, base::IoOp::Remove}) {
        for (int nth = 1;; ++nth) {
            SCOPED_TRACE(ioOpName(op) + " " + std::to_string(nth));
            OverwriteScene o;
            const pid_t pid = ::fork();
            if (pid == 0) {
                KillAtNth killer(op, nth);
                base::setFaultInjector(&killer);
                o.overwrite();
                ::_exit(0);
            }
            int status = 0;
            ::waitpid(pid, &status, 0);
            std::string err;
            if (!WIFSIGNALED(status)) {
                // Past the overwrite's last operation of this kind: it ran to its end.
                EXPECT_EQ(withoutUndoSets(treeSnapshot(o.temp.path())), o.overwritten());
                EXPECT_EQ(runInProcess({"undo", "--yes", o.dest.string()}, &err), 0) << err;
                EXPECT_EQ(treeDifference(o.before, treeSnapshot(o.temp.path())), "") << err;
                break;
            }
            ++kills;
            (void)runInProcess({"undo", "--yes", o.dest.string()}, &err);
            Files after = treeSnapshot(o.temp.path());
            after.erase(".duskmoor.th1.pakmeld-lock");
            EXPECT_EQ(treeDifference(o.before, after), "") << err;
            if (::testing::Test::HasFailure()) return;
        }
    }
    std::cout << "[reliability] overwrite crashes: " << kills
              << " SIGKILLs of an overwrite at validation, at each rename, write, copy and removal; every next run "
                 "gave back both packets\n";
}

// The undo of an overwrite, killed at each step: the next run finishes or makes it.
TEST(UndoCrashTest, AnUndoOfAnOverwriteKilledAtAnyStepIsFinishedByTheNextRun) {
    int kills = 0;
    for (const base::IoOp op : {base::IoOp::Rename, base::IoOp::Remove, base::IoOp::Write}) {
        for (int nth = 1;; ++nth) {
            SCOPED_TRACE(ioOpName(op) + " " + std::to_string(nth));
            OverwriteScene o;
            o.overwrite();
            ASSERT_EQ(withoutUndoSets(treeSnapshot(o.temp.path())), o.overwritten());
            const pid_t pid = ::fork();
            if (pid == 0) {
                KillAtNth killer(op, nth);
                base::setFaultInjector(&killer);
                (void)runInProcess({"undo", "--yes", o.dest.string()});
                ::_exit(0);
            }
            int status = 0;
            ::waitpid(pid, &status, 0);
            if (!WIFSIGNALED(status)) {
                EXPECT_EQ(treeDifference(o.before, treeSnapshot(o.temp.path())), "");
                break;
            }
            ++kills;
            std::string err;
            (void)runInProcess({"undo", "--yes", o.dest.string()}, &err);
            EXPECT_EQ(treeDifference(o.before, treeSnapshot(o.temp.path())), "") << err;
            if (::testing::Test::HasFailure()) return;
        }
    }
    std::cout << "[reliability] undo of an overwrite crashes: " << kills
              << " SIGKILLs of an undo, at each rename, removal and write; every next run gave back both packets\n";
}

}  // namespace
}  // namespace pakmeld::testing
