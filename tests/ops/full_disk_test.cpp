// A full disk. As root, a small tmpfs holds the work directory and the work areas;
// a merge and a purge then run out of space at many different points, from no room
// at all to just too little. Each fails with a clear message and leaves the archive,
// the source and work2 as they were; with room enough it succeeds.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <iostream>
#include <optional>
#include <set>

#include "ops/archive.h"
#include "ops/destination_lock.h"
#include "ops/clock.h"
#include "ops/merge_driver.h"
#include "ops/messages.h"
#include "ops/purge.h"
#include "ops/stream_key.h"
#include "ops/validate.h"
#include "ops/undo_set.h"
#include "ops/work_copy.h"
#include "tests/support/answering_host.h"
#include "tests/support/op_bench.h"
#include "tests/support/packet_builder.h"
#include "tests/support/tree_snapshot.h"
#include "tests/support/undo_support.h"

namespace pakmeld::testing {
namespace {

using namespace std::chrono;
using Files = std::map<std::string, std::string>;

const ops::FixedClock kToday{year{2026} / December / 20};
constexpr int kPoints = 24;  // amounts of free space tried below the one that suffices

// A tmpfs mounted for the test's life; unmounted on every way out.
class SmallDisk {
public:
    explicit SmallDisk(const fs::path& at) : at_(at) {
        fs::create_directories(at_);
        if (::geteuid() != 0) {
            refusal_ = "not running as root";
        } else if (::mount("tmpfs", at_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=4m,mode=0755") != 0) {
            refusal_ = std::string("mount refused: ") + std::strerror(errno);
        } else {
            mounted_ = true;
        }
    }
    ~SmallDisk() {
        if (mounted_ && ::umount(at_.c_str()) != 0) (void)::umount2(at_.c_str(), MNT_DETACH);  // busy: let it go lazily
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    bool mounted() const { return mounted_; }
    const std::string& refusal() const { return refusal_; }

    std::uint64_t freeBytes() const {
        struct statvfs st {};
        ::statvfs(at_.c_str(), &st);
        return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
    }

    // Takes all free space but `leave` bytes (rounded to pages by the file system).
    void fillLeaving(std::uint64_t leave) {
        const std::uint64_t free = freeBytes();
        if (free <= leave) return;
        const int fd = ::open((at_ / "filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::posix_fallocate(fd, 0, static_cast<off_t>(free - leave)), 0);
        ::close(fd);
    }

    void empty() {
        for (const auto& entry : fs::directory_iterator(at_)) fs::remove_all(entry.path());
    }

private:
    fs::path at_;
    bool mounted_ = false;
    std::string refusal_;
};

// Packets large enough that their files take a good part of the disk's pages.
PacketDesc packetWith(std::string area, int messages, int seed) {
    PacketDesc p;
    AreaDesc a{area, "AREA" + area, "Area " + area, {}, 0, true};
    for (int i = 0; i < messages; ++i) {
        std::string text;
        for (int line = 0; line < 30; ++line) text += "seed " + std::to_string(seed) + " message " + std::to_string(i) + " line " + std::to_string(line) + "\r\n";
        a.messages.push_back(datedMessage(i % 2 ? "19 Dec 26  10:00:00" : "01 Oct 26  10:00:00", text));
    }
    p.areas = {a};
    p.newFiles = std::vector<std::string>{"FILES" + area + ".ZIP"};
    return p;
}

struct Scene {
    fs::path root;
    fs::path packets = root / "packets";
    ops::Session session;
    AnsweringHost host{session, false};
    FakePacketList list;
    Files packetsBefore, work2Before;

    explicit Scene(fs::path at) : root(std::move(at)) {
        fs::create_directories(packets);
        fs::create_directories(root / "program");
        session.workPath.set(packets.string(), ops::Session::kWorkPathWidth);
        session.workRoot = root / "program";
        session.streamKey = kTestKey;
        list.directory = packets.string();
        writePacketArchive(packetWith("1", 60, 1), packets / "duskmoor.999");
        writePacketFiles(packetWith("1", 60, 1), session.work2());
        writePacketArchive(packetWith("2", 60, 2), packets / "duskmoor.mo1");
        session.destName.set("duskmoor.999", ops::Session::kDestNameWidth);
        bindWork2(session);
        packetsBefore = treeSnapshot(packets);
        work2Before = treeSnapshot(session.work2());
    }
};

using Operation = std::function<void(Scene&)>;

void merge(Scene& s) {
    s.list.entries = {{"duskmoor.mo1", true}};
    ops::mergePackets(s.session, s.host, s.list);
}
void purge(Scene& s) { ops::purgePacketDays(s.session, s.host, kToday, 30); }

// The scene's outcome when the disk had `leave` bytes free: true when it succeeded.
// How a run that succeeded kept its undo set.
enum class Kept { Set, ToldNone };

bool runLeaving(SmallDisk& disk, const fs::path& at, std::uint64_t leave, const Operation& operation,
                std::set<std::string>* messages, bool keepUndo = true, std::optional<Kept>* kept = nullptr) {
    disk.empty();
    Scene s(at);
    s.session.keepUndo = keepUndo;
    disk.fillLeaving(leave);
    operation(s);
    const Files packetsAfter = withoutUndoSets(treeSnapshot(s.packets));
    if (packetsAfter != s.packetsBefore) {
        // Only a complete run changes the work directory, and only the archive in it.
        EXPECT_EQ(packetsAfter.size(), s.packetsBefore.size()) << treeDifference(s.packetsBefore, packetsAfter);
        EXPECT_EQ(packetsAfter.at("duskmoor.mo1"), s.packetsBefore.at("duskmoor.mo1")) << "the source changed";
        EXPECT_FALSE(ops::readWorkCopy(s.session.work2()).unfinished);
        // Its undo set is there, or the user was told that there is none.
        const bool set =
            ops::undoStateOf(s.packets / "duskmoor.999", s.session.streamKey).kind == ops::UndoState::Kind::Available;
        const auto& dialogs = s.host.dialogs();
        const bool told = std::find(dialogs.begin(), dialogs.end(),
                                    "inform: " + ops::msg::undoNotKept("duskmoor.999").en) != dialogs.end();
        if (keepUndo) { EXPECT_TRUE(set || told) << "no undo set, and not a word about it"; }
        if (kept) *kept = set ? Kept::Set : Kept::ToldNone;
        return true;
    }
    EXPECT_EQ(treeDifference(s.work2Before, treeSnapshot(s.session.work2())), "") << "work2 changed";
    std::vector<std::string> informs;
    for (const auto& line : s.host.dialogs()) {
        if (line.rfind("inform: ", 0) == 0) informs.push_back(line);
    }
    EXPECT_EQ(informs.size(), 1u) << "a failure without one clear message";
    // A full disk is never shown as a damaged or invalid packet.
    for (const auto& line : informs) {
        EXPECT_EQ(line.rfind("inform: Could not", 0), 0u) << line;
        if (messages) {
            std::string text = line.substr(8);
            for (std::size_t at = text.find(s.root.string()); at != std::string::npos; at = text.find(s.root.string())) {
                text.replace(at, s.root.string().size(), "<disk>");
            }
            messages->insert(text);
        }
    }
    return false;
}

// The least free space with which the operation succeeds, to a page: between
// `low` (fails) and `high` (succeeds).
void leastRoom(SmallDisk& disk, const fs::path& at, const Operation& operation, bool keepUndo, std::uint64_t& low,
               std::uint64_t& high) {
    low = 0;
    {
        disk.empty();
        Scene s(at);
        high = disk.freeBytes();
    }
    ASSERT_TRUE(runLeaving(disk, at, high, operation, nullptr, keepUndo)) << "fails even on the empty disk";
    while (high - low > 4096) {
        const std::uint64_t mid = (low + high) / 2;
        if (runLeaving(disk, at, mid, operation, nullptr, keepUndo)) high = mid;
        else low = mid;
        ASSERT_FALSE(::testing::Test::HasFailure());
    }
}

void runOutOfSpace(const char* what, const Operation& operation) {
    TempDir temp;
    const fs::path at = temp / "disk";
    SmallDisk disk(at);
    if (!disk.mounted()) GTEST_SKIP() << "full-disk test skipped: " << disk.refusal();

    std::uint64_t low = 0, high = 0;
    leastRoom(disk, at, operation, true, low, high);
    ASSERT_FALSE(::testing::Test::HasFailure()) << what;
    // The undo set never makes a change need more room: without it, the change
    // needs just as much. With the least room, the set may not fit: the change
    // then goes on without it and says so.
    std::uint64_t lowWithoutUndo = 0, highWithoutUndo = 0;
    leastRoom(disk, at, operation, false, lowWithoutUndo, highWithoutUndo);
    EXPECT_EQ(high, highWithoutUndo) << what << ": the undo set changed the room a change needs";
    std::optional<Kept> atLeast;
    EXPECT_TRUE(runLeaving(disk, at, high, operation, nullptr, true, &atLeast));
    std::optional<Kept> withRoom;
    EXPECT_TRUE(runLeaving(disk, at, high + 64 * 1024, operation, nullptr, true, &withRoom));
    EXPECT_EQ(withRoom, Kept::Set) << what << ": no undo set with room to spare";
    // Every amount below it, spread evenly from none at all.
    std::set<std::string> messages;
    for (int i = 0; i < kPoints; ++i) {
        const std::uint64_t leave = low * i / kPoints;
        SCOPED_TRACE(std::string(what) + " with " + std::to_string(leave) + " bytes free");
        EXPECT_FALSE(runLeaving(disk, at, leave, operation, &messages)) << "succeeded with less room than it needs";
        if (::testing::Test::HasFailure()) break;
    }
    std::string shown;
    for (const auto& m : messages) shown += (shown.empty() ? "" : " | ") + m.substr(0, m.find(" ("));
    std::cout << "[reliability] full disk, " << what << ": " << kPoints << " runs out of space between 0 and "
              << low << " bytes free, all failed cleanly: " << shown << "; with the least room (" << high
              << " bytes) it succeeds " << (atLeast == Kept::Set ? "with" : "without") << " its undo set\n";
}

// Members that declare more than the disk holds: the run stops before unpacking any,
// and says how much it needed. It used to fill the disk first.
TEST(FullDiskTest, MembersLargerThanTheFreeSpaceStopBeforeUnpacking) {
    TempDir temp;
    const fs::path at = temp / "disk";
    SmallDisk disk(at);
    if (!disk.mounted()) GTEST_SKIP() << "full-disk test skipped: " << disk.refusal();
    constexpr std::size_t kReaderSize = 8 << 20;  // twice the disk, deflated to a few kB

    for (const char* role : {"source", "destination"}) {
        SCOPED_TRACE(role);
        disk.empty();
        Scene s(at);
        PacketDesc big = packetWith("2", 3, 3);
        big.readerFiles = {"reader.txt"};
        big.extraFiles["reader.txt"] = std::string(kReaderSize, ' ');
        const bool asSource = std::string(role) == "source";
        writePacketArchive(big, s.packets / (asSource ? "duskmoor.mo1" : "duskmoor.tu1"));
        const std::uint64_t freeBefore = disk.freeBytes();
        const Files packetsBefore = treeSnapshot(s.packets);
        if (asSource) {
            merge(s);
        } else {
            ops::validateDestinationPacket(s.session, s.host, "duskmoor.tu1");
        }
        ASSERT_FALSE(s.host.dialogs().empty());
        const std::string shown = s.host.dialogs().back();
        const fs::path area = asSource ? s.session.work1() : s.session.work2();
        EXPECT_EQ(shown.rfind("inform: Could not write " + area.string() + ": unpacking needs ", 0), 0u) << shown;
        EXPECT_NE(shown.find(" bytes, "), std::string::npos) << shown;
        const std::uint64_t needed = std::stoull(shown.substr(shown.find("needs ") + 6));
        EXPECT_GE(needed, kReaderSize);
        EXPECT_EQ(treeSnapshot(s.packets), packetsBefore);
        if (asSource) { EXPECT_EQ(treeDifference(s.work2Before, treeSnapshot(s.session.work2())), ""); }
        // Nothing was unpacked meanwhile: the space is as it was, give or take the work areas' directories.
        EXPECT_GE(disk.freeBytes() + 64 * 1024, freeBefore);
    }
}

// A destination's .DAT that validation leaves in its archive takes no room in the
// work area: a size beyond the free space refuses the unpack only when the .DAT
// must be unpacked after all (no key vouches for its stream, and no merge follows
// that could continue it: the command-line purge's), or, for a purge, once the
// purge comes to unpack it.
TEST(FullDiskTest, ADatLeftInItsArchiveTakesNoRoom) {
    TempDir temp;
    const fs::path at = temp / "disk";
    SmallDisk disk(at);
    if (!disk.mounted()) GTEST_SKIP() << "full-disk test skipped: " << disk.refusal();
    constexpr std::size_t kTextSize = 8 << 20;  // twice the disk, deflated to a few kB

    Scene s(at);
    PacketDesc big = packetWith("1", 2, 1);
    big.areas[0].messages[0].text = std::string(kTextSize, ' ');
    ops::StreamKey key{};
    key.fill(0x6b);
    {
        // Rebuilt with the key beside the small disk, as an earlier merge leaves it.
        TempDir outside;
        const fs::path archive = outside / "duskmoor.999";
        writePacketFiles(big, outside / "work");
        writePacketArchive(packetWith("1", 2, 1), archive);  // an older packet, so the .DAT is written anew
        ASSERT_TRUE(ops::repackPacket({.lock = ops::DestinationLock::take(archive),
                                       .archivePath = archive, .dir = outside / "work", .host = &s.host,
                                       .key = key}).ok);
        fs::copy_file(archive, s.packets / "duskmoor.999", fs::copy_options::overwrite_existing);
    }
    // Without a key, validation before a merge (the window's, the command line's)
    // finds the .DAT whole by one inflate that writes none of it; before the
    // command-line purge, which rewrites the texts whole, it unpacks it, and
    // without the room says so.
    struct Case {
        const char* name;
        bool keyed;
        ops::ScanRecords records;  // as each host validates
    };
    for (const Case& c : {Case{"keyed, window", true, ops::ScanRecords::Keep},
                          Case{"keyed, command-line merge", true, ops::ScanRecords::DatOnly},
                          Case{"keyed, command-line purge", true, ops::ScanRecords::Skip},
                          Case{"without a key, window", false, ops::ScanRecords::Keep},
                          Case{"without a key, command-line merge", false, ops::ScanRecords::DatOnly},
                          Case{"without a key, command-line purge", false, ops::ScanRecords::Skip}}) {
        SCOPED_TRACE(c.name);
        s.session.streamKey = c.keyed ? std::optional<ops::StreamKey>(key) : std::nullopt;
        s.session.destName.set("*", ops::Session::kDestNameWidth);
        const std::size_t shownBefore = s.host.dialogs().size();
        ops::validateDestinationPacket(s.session, s.host, "duskmoor.999", ops::ValidationLock::Take, c.records);
        const bool leftPacked = c.keyed || c.records != ops::ScanRecords::Skip;
        if (!leftPacked) {
            ASSERT_GT(s.host.dialogs().size(), shownBefore);
            EXPECT_NE(s.host.dialogs().back().find(": unpacking needs "), std::string::npos) << s.host.dialogs().back();
            EXPECT_NE(s.session.destName.value, "duskmoor.999");
            continue;
        }
        EXPECT_EQ(s.host.dialogs().size(), shownBefore) << s.host.dialogs().back();
        EXPECT_EQ(s.session.destName.value, "duskmoor.999");
        EXPECT_EQ(fs::file_size(s.session.work2() / "duskmoor.dat"), packetFiles(big).at("duskmoor.dat").size());
        // A purge unpacks it after all: without the room, it stops before it begins, and says why.
        const Files before = treeSnapshot(s.packets);
        EXPECT_FALSE(ops::purgePacketDays(s.session, s.host, kToday, 30).done);
        ASSERT_FALSE(s.host.dialogs().empty());
        EXPECT_EQ(s.host.dialogs().back(), "inform: " + ops::msg::writeFailed("duskmoor.dat").pick(false));
        EXPECT_EQ(treeDifference(before, treeSnapshot(s.packets)), "");
    }
}

TEST(FullDiskTest, MergeRunningOutOfSpace) { runOutOfSpace("merge", merge); }
TEST(FullDiskTest, PurgeRunningOutOfSpace) { runOutOfSpace("purge", purge); }

}  // namespace
}  // namespace pakmeld::testing
