/*
 * Tests unpacking, repacking and the free-space check of packet archives, mostly on real zip files
 * in a temporary directory. Helpers build an archive with libzip and, where a test needs a false
 * size or checksum, patch the bytes of the finished file. Unpack tests then compare the result's
 * counts with what lies in the target directory, so a refused member must show in both. The repack
 * tests start from a filled work directory and take the destination lock for the call. A fake host
 * counts the yields made during the work, and the space check runs on plain numbers without any
 * file.
 */
#include "ops/archive.h"
#include "ops/destination_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <tuple>

#include "ops/stream_key.h"
#include "rebuild/scan_record.h"
#include "tests/support/fake_host.h"
#include "tests/support/packet_builder.h"

namespace pakmeld::ops {
namespace {

using base::IoOp;
using testing::FakeHost;
using testing::listArchive;
using testing::readArchiveMember;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;
namespace fs = std::filesystem;

// One member of a hand-made archive, with the oddities a hostile packet may carry.
struct Member {
    std::string name;
    std::string content;
    // Stored data stands in the archive as it is, which lets damageStored find it by its text.
    bool stored = false;
    bool encrypted = false;
    std::uint32_t unixMode = 0;  // 0: libzip's default attributes
};

// The assertions return from this function only, so the calling test goes on after a failure here.
void makeZip(const fs::path& path, const std::vector<Member>& members) {
    int error = 0;
    // An archive already at the path is replaced, so a loop can build one after another under the
    // same name.
    zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    ASSERT_NE(archive, nullptr);
    for (const auto& m : members) {
        // The buffer is not copied, and libzip reads it only when the archive is closed. The
        // members must therefore stay alive and unchanged until then.
        zip_source_t* source = zip_source_buffer(archive, m.content.data(), m.content.size(), 0);
        ASSERT_NE(source, nullptr);
        const zip_int64_t index = zip_file_add(archive, m.name.c_str(), source, ZIP_FL_ENC_RAW);
        ASSERT_GE(index, 0) << m.name;
        const auto at = static_cast<zip_uint64_t>(index);
        ASSERT_EQ(zip_set_file_compression(archive, at, m.stored ? ZIP_CM_STORE : ZIP_CM_DEFLATE, 0), 0);
        if (m.encrypted) {
            ASSERT_EQ(zip_file_set_encryption(archive, at, ZIP_EM_TRAD_PKWARE, "secret"), 0);
        }
        // The Unix mode belongs in the upper 16 bits of the external attributes. For a link,
        // S_IFLNK | 0777 is 0xA1FF and is passed as 0xA1FF0000; the member's content is then the
        // link's target.
        if (m.unixMode != 0) {
            ASSERT_EQ(zip_file_set_external_attributes(archive, at, 0, ZIP_OPSYS_UNIX, m.unixMode << 16), 0);
        }
    }
    // The file is written here and not before, so errors in reading the sources or compressing
    // them show up at this call.
    ASSERT_EQ(zip_close(archive), 0);
}

// Zip headers hold their numbers lowest byte first: 1000, which is 0x3e8, is written as e8 03 00
// 00. All four bytes must already exist, since the string is not extended.
void putLong(std::string& bytes, std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>((value >> (8 * i)) & 0xff);
}

// Rewrites the declared uncompressed size of member `name`, in its local header and
// in the central directory, so that its data inflates beyond it.
void declareSize(const fs::path& path, const std::string& name, std::uint32_t size) {
    std::string bytes = readFile(path);
    // Where the uncompressed size and the name stand, counted from the signature. The two kinds of
    // header hold the same fields at different offsets.
    struct Header {
        const char* signature;
        std::size_t sizeAt;
        std::size_t nameAt;
    };
    for (const Header h : {Header{"PK\x03\x04", 22, 30}, Header{"PK\x01\x02", 24, 46}}) {
        // Stepping on by 4 skips the signature just found, so that the search moves forward and
        // ends when none is left.
        for (std::size_t at = 0; (at = bytes.find(h.signature, at)) != std::string::npos; at += 4) {
            // Only as many bytes as the name has are compared, so a member whose longer name
            // begins with it would be changed too. Tests should pick names that are not the start
            // of another.
            if (bytes.compare(at + h.nameAt, name.size(), name) == 0) putLong(bytes, at + h.sizeAt, size);
        }
    }
    writeFile(path, bytes);
}

// Flips one byte of a stored member's data, so that it fails its CRC.
void damageStored(const fs::path& path, const std::string& content) {
    std::string bytes = readFile(path);
    const auto at = bytes.find(content);
    ASSERT_NE(at, std::string::npos);
    // Changes the case of a letter, as 'P' (0x50) to 'p' (0x70). The length stays the same, so the
    // checksum is what no longer fits.
    bytes[at] ^= 0x20;
    writeFile(path, bytes);
}

// Every name of `dir`, hidden files and subdirectories included.
std::vector<std::string> allNames(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    // A directory is read in no fixed order. Sorting goes by byte value, so the expected lists
    // have upper case names before lower case ones.
    std::sort(names.begin(), names.end());
    return names;
}

// The work directory exists but is empty, and there is no archive yet: each test makes its own.
// The host is built on the session and the paths on root, so the order of the members matters.
class ArchiveTest : public ::testing::Test {
protected:
    void SetUp() override {
        session.workRoot = root.path();
        fs::create_directory(work);
    }

    TempDir root;
    Session session;
    FakeHost host{session};
    fs::path work = root / "work2";
    fs::path archive = root / "duskmoor.999";
};

TEST_F(ArchiveTest, UnpackingOneExtensionReplacesOnlyThatFile) {
    writeFile(work / "duskmoor.dat", "old dat");
    // The old file differs from the member only in case. It must disappear, or the directory would
    // hold two versions of the same packet file.
    writeFile(work / "DUSKMOOR.XTI", "old xti");
    makeZip(archive, {{"duskmoor.inf", "inf"}, {"duskmoor.xti", "new xti"}, {"duskmoor.dat", "new dat"}});

    // The pattern is in upper case and the member in lower case: matching ignores case.
    const UnpackResult result = unpackPacket(archive, work, "*.XTI", &host);

    EXPECT_TRUE(result.opened);
    EXPECT_EQ(result.written, 1);
    EXPECT_EQ(result.skipped, 0);
    EXPECT_EQ(allNames(work), (std::vector<std::string>{"duskmoor.dat", "duskmoor.xti"}));
    EXPECT_EQ(readFile(work / "duskmoor.xti"), "new xti");
    EXPECT_EQ(readFile(work / "duskmoor.dat"), "old dat");
    EXPECT_GE(host.yields, 1);
}

TEST_F(ArchiveTest, UnpackingEverythingTakesBareNamesOnly) {
    // The target lies one level down, so that "../up.txt", if its path were followed, would land
    // in the work directory, where the test looks for it afterwards.
    fs::create_directory(work / "deep");
    const fs::path target = work / "deep";
    writeFile(root / "victim.txt", "victim");
    makeZip(archive, {
                         {"sub/dir/duskmoor.inf", "inf"},
                         {"sub/", ""},
                         {"README", "no dot"},
                         {"../up.txt", "up"},
                         {"/abs.txt", "abs"},
                         {"C:\\win.txt", "win"},
                         {"a\\back.txt", "back"},
                         {"..", "dots"},
                         {"bad\x01.txt", "control"},
                         {".pakmeld-unfinished", "not ours to place"},
                         {"link.txt", "../victim.txt", false, false, S_IFLNK | 0777},
                         {"same.txt", "first"},
                         {"SAME.TXT", "second"},
                     });

    const UnpackResult result = unpackPacket(archive, target, "*.*", &host);

    EXPECT_TRUE(result.opened);
    // Whatever stands before the last slash or backslash is dropped, so "C:\win.txt" arrives as
    // win.txt. Of the two names that differ only in case, the later member wins.
    EXPECT_EQ(allNames(target), (std::vector<std::string>{"README", "SAME.TXT", "abs.txt", "back.txt",
                                                           "duskmoor.inf", "up.txt", "win.txt"}));
    EXPECT_EQ(readFile(target / "duskmoor.inf"), "inf");
    EXPECT_EQ(readFile(target / "SAME.TXT"), "second");
    // With the 4 skipped below this makes 12 of the 13 members: the directory entry "sub/" counts
    // as neither.
    EXPECT_EQ(result.written, 8);  // same.txt was written, then replaced by SAME.TXT
    EXPECT_EQ(result.skipped, 4);  // "..", the control character, the hidden name, the link
    EXPECT_EQ(allNames(work), (std::vector<std::string>{"deep"}));
    EXPECT_FALSE(fs::exists("/abs.txt"));
    EXPECT_EQ(readFile(root / "victim.txt"), "victim");
    // One for each member at least, counting those that give no file.
    EXPECT_GE(host.yields, 13);
}

TEST_F(ArchiveTest, UnpackingReplacesLinksInsteadOfWritingThroughThem) {
    writeFile(root / "victim", "victim");
    // One link has the member's exact name, the other differs in case. Opening either for writing
    // would overwrite the victim, so both must be removed and real files put in their place.
    fs::create_symlink(root / "victim", work / "duskmoor.xti");
    fs::create_symlink(root / "victim", work / "DUSKMOOR.DAT");
    makeZip(archive, {{"duskmoor.xti", "xti"}, {"duskmoor.dat", "dat"}});

    EXPECT_EQ(unpackPacket(archive, work, "*.*", &host).written, 2);

    EXPECT_EQ(allNames(work), (std::vector<std::string>{"duskmoor.dat", "duskmoor.xti"}));
    EXPECT_FALSE(fs::is_symlink(work / "duskmoor.xti"));
    EXPECT_EQ(readFile(work / "duskmoor.xti"), "xti");
    EXPECT_EQ(readFile(work / "duskmoor.dat"), "dat");
    EXPECT_EQ(readFile(root / "victim"), "victim");
}

TEST_F(ArchiveTest, MembersThatCannotBeUnpackedWholeLeaveNoFile) {
    const std::string payload = "PAYLOAD-THAT-IS-LONG-ENOUGH-TO-FIND-AND-DAMAGE";
    struct Case {
        const char* name;
        Member bad;
        // Applied to the finished archive. It is null where the member cannot be read as built, as
        // with the encrypted one.
        void (*damage)(const fs::path&, const std::string&);
    };
    const Case cases[] = {
        {"encrypted", {"bad.txt", payload, false, true}, nullptr},
        {"crc", {"bad.txt", payload, true}, damageStored},
        {"inflates beyond its size",
         {"bad.txt", std::string(100000, 'z')},
         [](const fs::path& p, const std::string&) { declareSize(p, "bad.txt", 1000); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(work);
        fs::create_directory(work);
        // An older file of the same name shows whether a failing member touches the target before
        // it has been unpacked whole.
        writeFile(work / "bad.txt", "old");
        makeZip(archive, {{"good.txt", "good"}, c.bad});
        if (c.damage) c.damage(archive, payload);

        const UnpackResult result = unpackPacket(archive, work, "*.txt", &host);

        EXPECT_TRUE(result.opened);
        EXPECT_EQ(result.written, 1);
        EXPECT_EQ(result.skipped, 1);
        // Only the two real names may be there; a temporary left by the failed member would appear
        // as a third.
        EXPECT_EQ(allNames(work), (std::vector<std::string>{"bad.txt", "good.txt"}));
        EXPECT_EQ(readFile(work / "bad.txt"), "old");
        EXPECT_EQ(readFile(work / "good.txt"), "good");
    }
}

TEST_F(ArchiveTest, NothingIsWrittenWithoutAnArchiveOrATarget) {
    writeFile(root / "notzip.999", "PK but not really an archive");
    makeZip(archive, {{"duskmoor.inf", "inf"}});
    struct Case {
        const char* name;
        fs::path archive;
        fs::path target;
    };
    const Case cases[] = {
        {"not a zip", root / "notzip.999", work},
        {"missing archive", root / "missing.999", work},
        {"missing target", archive, root / "work1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const UnpackResult result = unpackPacket(c.archive, c.target, "*.*", &host);
        // A missing target counts as not opened, too, even though the archive itself is good.
        EXPECT_FALSE(result.opened);
        EXPECT_EQ(result.written, 0);
        EXPECT_TRUE(allNames(work).empty());
        // A target that does not exist is not created.
        EXPECT_FALSE(fs::exists(root / "work1"));
    }
}

// Adds three files to the work directory and an archive with one other member, so a rebuild that
// kept the old content would show it.
class RepackTest : public ArchiveTest {
protected:
    void SetUp() override {
        // Must come first: it creates the work directory that the files below go into.
        ArchiveTest::SetUp();
        writeFile(work / "duskmoor.inf", "inf");
        writeFile(work / "DUSKMOOR.DAT", std::string(5000, 'd'));
        writeFile(work / "newfiles.bw", "files");
        // Which of a directory's files a rebuild takes is the engine's to test
        // (tests/rebuild/rebuild_archive_test.cpp): these are the packet's own.
        makeZip(archive, {{"stale.txt", "from the old archive"}});
    }

    // Names in the archive's directory that start with "." (temporaries).
    std::vector<std::string> hiddenBeside() {
        std::vector<std::string> names;
        for (const auto& n : allNames(root.path())) {
            if (n.front() == '.') names.push_back(n);
        }
        return names;
    }

};

TEST_F(RepackTest, ALinkedArchiveIsRebuiltBesideItsTargetAndStaysALink) {
    // The real archive moves to another directory and a link takes its old place, so a rebuild
    // that wrote to the given path would replace the link.
    fs::create_directory(root / "store");
    const fs::path target = root / "store" / "duskmoor.999";
    fs::rename(archive, target);
    fs::create_symlink(target, archive);

    const RepackResult result = repackPacket({.lock = ops::DestinationLock::take(archive),
                                              .archivePath = archive, .dir = work, .host = &host});

    ASSERT_TRUE(result.ok) << result.reason;
    EXPECT_TRUE(fs::is_symlink(archive));
    EXPECT_EQ(fs::read_symlink(archive), target);
    // The three files of the work directory; stale.txt from the old archive is not among them.
    EXPECT_EQ(listArchive(target).size(), 3u);
    EXPECT_EQ(allNames(root / "store"), std::vector<std::string>{"duskmoor.999"}) << "a temporary stayed";
    EXPECT_TRUE(hiddenBeside().empty());
    ASSERT_TRUE(result.installed.has_value());
    // The identity reported by the rebuild has to match the one found afterwards through the link.
    EXPECT_EQ(result.installed, identifyArchive(archive));
}

TEST_F(RepackTest, LargeFilesRoundTripWhileYielding) {
    std::string big(9 * 1024 * 1024, '\0');
    // One marked byte every 4096, going up by one and starting over after 256 steps, so at every
    // MiB. Pieces lost or put in the wrong order would not compare equal.
    for (std::size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>(i / 4096);
    writeFile(work / "duskmoor.dat", big);
    // Otherwise "*.dat" would also match the fixture's file, whose name differs only in case.
    fs::remove(work / "DUSKMOOR.DAT");
    ASSERT_TRUE(repackPacket({.lock = ops::DestinationLock::take(archive),
                              .archivePath = archive, .dir = work, .pattern = "*.dat", .host = &host}).ok);
    EXPECT_GE(host.yields, 1);

    // Starts the count again, so that the check at the end covers the unpacking alone.
    host.yields = 0;
    fs::create_directory(root / "work1");
    EXPECT_EQ(unpackPacket(archive, root / "work1", "*.*", &host).written, 1);
    EXPECT_EQ(readFile(root / "work1" / "duskmoor.dat"), big);
    EXPECT_GE(host.yields, 3);  // twice inside the member, once after it
}

// The window stays responsive while the archive is written: the first read of a
// member's data as the archive is written waits until the host has yielded, which
// only a caller that is not itself writing can do. Every yield comes on the thread
// that called the rebuild (a window's host may only be called from there).
TEST_F(RepackTest, ArchiveIsWrittenWhileTheCallerYields) {
    // Uses the fault hook as a place to wait: it answers false on every path, so no operation is
    // made to fail.
    struct YieldGate : base::FaultInjector {
        std::mutex mutex;
        std::condition_variable yielded;
        int yields = 0;
        int readsGated = 0;
        bool released = false;
        // Installs the gate while it is being built. It stands last so that the mutex and the
        // counters exist before another thread can reach them; the destructor puts the previous
        // injector back.
        base::FaultInjector* previous = base::setFaultInjector(this);
        ~YieldGate() override { base::setFaultInjector(previous); }

        bool shouldFail(IoOp op) override {
            if (op != IoOp::Read) return false;
            std::unique_lock lock(mutex);
            // Only the first read waits. Later ones are counted and pass at once.
            if (readsGated++ > 0) return false;
            // Read under the lock, so that only a yield made after this point ends the wait. While
            // waiting, the lock is released, which lets yield() raise the count.
            const int before = yields;
            // Bounded, so that a rebuild writing on the caller's thread fails the test
            // instead of hanging it.
            released = yielded.wait_for(lock, std::chrono::seconds(5), [&] { return yields > before; });
            return false;
        }
    };
    struct ThreadCheckingHost : FakeHost {
        using FakeHost::FakeHost;
        // Has to be set before the first yield, which uses it without a check.
        YieldGate* gate = nullptr;
        // Set on the thread that creates the host, which is also the one that calls the rebuild.
        std::thread::id caller = std::this_thread::get_id();
        int offThread = 0;
        void yield() override {
            FakeHost::yield();
            if (std::this_thread::get_id() != caller) ++offThread;
            {
                std::lock_guard lock(gate->mutex);
                ++gate->yields;
            }
            // Sent after the lock is released, so that the woken thread can take it at once.
            gate->yielded.notify_all();
        }
    };
    // Large enough to be deflated before the archive is written, and read back from
    // its deflated data while it is.
    std::string big(3 * 1024 * 1024, '\0');
    for (std::size_t i = 0; i < big.size(); i += 512) big[i] = static_cast<char>(i / 512);
    writeFile(work / "DUSKMOOR.DAT", big);

    ThreadCheckingHost h{session};
    RepackResult result;
    int readsGated = 0;
    bool released = false;
    {
        // The gate lives only for the rebuild: the reads that check the archive later are not
        // gated. Its results are copied out before it goes, and the host must not yield after the
        // block, as its pointer is then stale.
        YieldGate gate;
        h.gate = &gate;
        result = repackPacket({.lock = ops::DestinationLock::take(archive),
                               .archivePath = archive, .dir = work, .host = &h});
        readsGated = gate.readsGated;
        released = gate.released;
    }
    ASSERT_TRUE(result.ok) << result.reason;
    // Shows that the gate was reached at all.
    EXPECT_GE(readsGated, 1);
    EXPECT_TRUE(released) << "no yield while the archive was written";
    EXPECT_EQ(h.offThread, 0);
    EXPECT_EQ(readArchiveMember(archive, "DUSKMOOR.DAT"), big);
}

// Sets the CRC of member `name` in its local header and in the central directory.
void declareCrc(const fs::path& path, const std::string& name, std::uint32_t crc) {
    std::string bytes = readFile(path);
    // The checksum's and the name's offsets in each kind of header. The data itself stays whole,
    // so it inflates to the right length and only the final check can refuse it.
    for (const auto& [signature, crcAt, nameAt] : {std::tuple{"PK\x03\x04", 14, 30}, std::tuple{"PK\x01\x02", 16, 46}}) {
        for (std::size_t at = 0; (at = bytes.find(signature, at)) != std::string::npos; at += 4) {
            if (bytes.compare(at + nameAt, name.size(), name) == 0) putLong(bytes, at + crcAt, crc);
        }
    }
    writeFile(path, bytes);
}

// A large deflated member is inflated from its raw bytes with the same checks,
// whether the unpack keeps its scan record (inflated block by block) or not (by the
// fastest inflater): whole, it is unpacked, with a record that describes it only
// when one is kept; failing a check, it leaves neither.
TEST_F(ArchiveTest, LargeDeflatedMembersAreCheckedAndLeaveTheirScanRecordWhenKept) {
    std::string payload;
    for (int i = 0; payload.size() < (std::size_t{2} << 20); ++i) {
        // The second number jumps about (0, 7919, 5831 for the first lines), so that the text does
        // not shrink to almost nothing.
        payload += "Line " + std::to_string(i) + " of a large text, " + std::to_string(i * 7919 % 10007) + "\r\n";
    }
    const auto size = static_cast<std::uint32_t>(payload.size());
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> damage;
    };
    const Case cases[] = {
        {"whole", nullptr},
        {"crc", [](const fs::path& p) { declareCrc(p, "big.dat", 0x12345678); }},
        {"inflates beyond its size", [&](const fs::path& p) { declareSize(p, "big.dat", size - 1); }},
        {"inflates short of its size", [&](const fs::path& p) { declareSize(p, "big.dat", size + 1); }},
        {"compressed data damaged",
         [](const fs::path& p) {
             std::string bytes = readFile(p);
             // The big member makes up nearly the whole archive, so the middle byte of the file
             // falls in its compressed data and not in a header.
             bytes[bytes.size() / 2] ^= 0x5a;
             writeFile(p, bytes);
         }},
    };
    // Each case runs with and without a record, since the two ways of inflating must accept and
    // refuse the same members.
    for (const ScanRecords records : {ScanRecords::Keep, ScanRecords::Skip}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (records == ScanRecords::Keep ? ", record kept" : ", no record"));
            fs::remove_all(work);
            fs::create_directory(work);
            writeFile(work / "big.dat", "old");
            makeZip(archive, {{"good.txt", "good"}, {"big.dat", payload}});
            if (c.damage) c.damage(archive);

            const UnpackResult result = unpackPacket(archive, work, "*.*", &host, records);

            EXPECT_TRUE(result.opened);
            // A member that fails its checks is only skipped; it is not reported as an error in
            // reading or writing.
            EXPECT_FALSE(result.readError || result.writeError);
            const rebuild::ScanRecord* record =
                rebuild::findStream(streamsOf(result.streams), "big.dat", rebuild::MemberStream::Kind::Scanned);
            if (!c.damage) {
                EXPECT_EQ(result.written, 2);
                // Compared inside EXPECT_TRUE so that a failure does not print two payloads of 2
                // MiB.
                EXPECT_TRUE(readFile(work / "big.dat") == payload);
                if (records == ScanRecords::Skip) {
                    EXPECT_EQ(record, nullptr);
                    continue;
                }
                // The expected values come from the archive through libzip, not from the unpacker
                // being tested.
                zip_t* z = zip_open(archive.c_str(), ZIP_RDONLY, nullptr);
                ASSERT_NE(z, nullptr);
                zip_stat_t st;
                ASSERT_EQ(zip_stat(z, "big.dat", 0, &st), 0);
                // Closes the archive without writing to it. The numbers used below were copied
                // into st, so they remain valid.
                zip_discard(z);
                ASSERT_NE(record, nullptr);
                EXPECT_TRUE(record->describes(st.crc, st.size, st.comp_size));
                continue;
            }
            EXPECT_EQ(result.written, 1);
            EXPECT_EQ(result.skipped, 1);
            EXPECT_EQ(readFile(work / "big.dat"), "old");
            EXPECT_EQ(record, nullptr);
            EXPECT_EQ(allNames(work), (std::vector<std::string>{"big.dat", "good.txt"}));
        }
    }
}

TEST(SpaceShortageTest, DeclaredSizesInWholeBlocksAgainstTheFreeSpace) {
    struct Case {
        const char* name;
        std::vector<DeclaredMember> members;
        std::uint64_t available;
        // A value means that a shortage must be reported. Where a member is unaddressable, the 0
        // in the table only says that much and is not compared.
        std::optional<std::uint64_t> needed;  // none: it fits
        std::string unaddressable{};
    };
    constexpr std::uint64_t k4G = std::uint64_t{1} << 32;
    // Each member is rounded up to whole blocks of 4096 before the sum: 4096 and 1 need 8192,
    // which fits, while a single 4097 also needs 8192 and does not fit in 4096. A sum too large
    // for 64 bits stops at the highest value instead of wrapping to a small one that would seem to
    // fit.
    const Case cases[] = {
        {.name = "fits exactly", .members = {{"a.dat", 4096}, {"a.fti", 1}}, .available = 8192, .needed = {}},
        {.name = "one byte over a block", .members = {{"a.dat", 4097}}, .available = 4096, .needed = 8192},
        {.name = "empty members take nothing", .members = {{"a.xti", 0}}, .available = 0, .needed = {}},
        {.name = "a 3 GiB reader file", .members = {{"a.dat", 10}, {"reader.txt", 3 * (k4G / 4)}},
         .available = 100 << 20, .needed = 4096 + 3 * (k4G / 4)},
        {.name = "a .DAT beyond 4 GiB, whatever the room",
         .members = {{"A.DAT", k4G}}, .available = UINT64_MAX, .needed = 0, .unaddressable = "A.DAT"},
        {.name = "a .DAT left in the archive takes no room",
         .members = {{"a.dat", 1 << 30, true}, {"a.fti", 4096}}, .available = 4096, .needed = {}},
        {.name = "nor is one beyond 4 GiB addressable when left packed",
         .members = {{"A.DAT", k4G, true}}, .available = UINT64_MAX, .needed = 0, .unaddressable = "A.DAT"},
        {.name = "other members may be that large", .members = {{"big.bin", k4G}}, .available = UINT64_MAX, .needed = {}},
        {.name = "sizes that would wrap around", .members = {{"a", UINT64_MAX}, {"b", UINT64_MAX}}, .available = UINT64_MAX - 1,
         .needed = UINT64_MAX},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto shortage = spaceShortage(c.members, c.available, 4096);
        ASSERT_EQ(shortage.has_value(), c.needed.has_value());
        if (!shortage) continue;
        EXPECT_EQ(shortage->unaddressable, c.unaddressable);
        // The amount is checked only when room is what is lacking; a member that is too large to
        // address is reported by name.
        if (c.unaddressable.empty()) { EXPECT_EQ(shortage->needed, *c.needed); }
        EXPECT_EQ(shortage->available, c.available);
    }
}

}  // namespace
}  // namespace pakmeld::ops
