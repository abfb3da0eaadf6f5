// The rebuild over an existing archive: what it takes over from the old members
// (raw copies, appends) and where it falls back to compressing whole, checked
// against what a rebuild from scratch holds and against Info-ZIP and Python.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/file_ops.h"
#include "rebuild/continuation_beside.h"
#include "rebuild/deflate_append.h"
#include "rebuild/deflate_beside.h"
#include "rebuild/direct_copy.h"
#include "rebuild/incremental_repack.h"
#include "rebuild/packed_fill.h"
#include "rebuild/plain_inflate.h"
#include "rebuild/rebuild_archive.h"
#include "rebuild/archive_unpack.h"
#include "rebuild/scan_record.h"
#include "rebuild/segment_inflate.h"
#include "rebuild/stream_field.h"
#include "rebuild/zip_handles.h"
#include "tests/rebuild/deflate_fixtures.h"
#include "tests/rebuild/test_lock.h"
#include "tests/support/packet_builder.h"

namespace pakmeld::rebuild {
namespace {

using base::listFiles;
using base::wildcardMatch;

using base::IoOp;
using testing::bitAt;
using testing::listArchive;
using testing::mailText;
using testing::readArchiveMember;
using testing::readFile;
using testing::ScopedFault;
using testing::sourceOf;
using testing::TempDir;
using testing::writeFile;
namespace fs = std::filesystem;

// What the work copy's record keeps of the streams of a directory's files, as the
// packet's adapter hands them to the engine and takes them back (ops/work_copy.h).
std::map<fs::path, MemberStreams>& streamRecords() {
    static std::map<fs::path, MemberStreams> records;
    return records;
}
MemberStreams& recordOf(const fs::path& dir) { return streamRecords()[dir]; }
std::optional<ScanRecord> recorded(const fs::path& dir, std::string_view name, MemberStream::Kind kind) {
    const ScanRecord* found = findStream(recordOf(dir), name, kind);
    return found != nullptr ? std::optional(*found) : std::nullopt;
}
// A new, empty directory, of which nothing is on record.
void freshDirectory(const fs::path& dir) {
    fs::create_directory(dir);
    streamRecords().erase(dir);
}

// The rebuild as the packet's adapter asks for one (ops/archive.cpp): under the
// caller's lock, the ledger on the .INF, and the .DAT the file that gives back its
// texts and is left packed.
struct RepackAsked {
    fs::path archivePath = {};
    fs::path dir = {};
    std::optional<StreamKey> key = {};
    std::span<const DeflatedCopy> deflated = {};
    WorkFiles workFiles = WorkFiles::Kept;
};

RebuildResult repackAsAsked(const RepackAsked& asked) {
    const fs::path beside = asked.archivePath.parent_path() / ("." + asked.archivePath.filename().string());
    const testing::TestLock lock(beside.string() + ".pakmeld-lock");
    const fs::path prefix = beside.string() + ".pakmeld-tmp";
    RebuildResult result = rebuildArchive({.lock = lock,
                                           .archive = asked.archivePath,
                                           .temporaryPrefix = prefix,
                                           .dir = asked.dir,
                                           .key = asked.key,
                                           .deflated = asked.deflated,
                                           .workFiles = asked.workFiles,
                                           .leftPackedPattern = "*.dat",
                                           .ledgerMemberPattern = "*.inf",
                                           .ledger = std::nullopt,
                                           .streams = recordOf(asked.dir)});
    // Kept once they describe the archive in place, as the adapter's commit keeps them.
    if (result.replaced) recordOf(asked.dir) = result.streams;
    return result;
}

// Whether an unpack keeps the scan record of each large member, or of the .DAT
// alone; and which .DAT it leaves packed, as the packet's adapter asks.
enum class ScanRecords { Keep, DatOnly };
struct UnpackAsked {
    const StreamKey* leaveTrustedDatPacked = nullptr;
    const StreamKey* inflateSegmentsWith = nullptr;
    bool leaveScannedDatPacked = false;
};
struct Unpacked {
    int written = 0;
    base::RebuildStatistics statistics;
};

// Every member of `archive` into `dir` under its bare name.
Unpacked unpackAsAsked(const fs::path& archive, const fs::path& dir, ScanRecords records = ScanRecords::Keep,
                       const UnpackAsked& asked = {}) {
    Unpacked done;
    bool systemError = false;
    const auto opened = ArchiveUnpack::open(archive, dir, {}, systemError, recordOf(dir));
    if (!opened) {
        ADD_FAILURE() << "cannot open " << archive;
        return done;
    }
    const std::optional<StreamKey> segmentsKey =
        asked.inflateSegmentsWith ? std::optional<StreamKey>(*asked.inflateSegmentsWith) : std::nullopt;
    for (std::uint64_t i = 0; i < opened->memberCount(); ++i) {
        const MemberEntry entry = opened->memberAt(i);
        if (!entry.name) continue;
        const std::string name = bareMemberName(*entry.name);
        const bool dat = wildcardMatch("*.dat", name);
        std::optional<ScanRecord> packed;
        if (dat && asked.leaveTrustedDatPacked) packed = opened->trustedStream(i, *asked.leaveTrustedDatPacked);
        if (!packed && dat && asked.leaveScannedDatPacked && entry.deflated && entry.checkable) {
            packed = opened->scannedRecord(entry);
        }
        bool written = packed && opened->leavePacked(entry, name, *packed);
        if (!written) {
            const bool wantRecord = records == ScanRecords::Keep || dat;
            written = opened->write(entry, name, wantRecord, segmentsKey).ok;
        }
        done.written += written ? 1 : 0;
    }
    done.statistics = opened->statistics();
    recordOf(dir) = opened->streams();
    return done;
}

constexpr time_t kStamp = 1000000000;  // an even second: the ZIP format keeps dates to two

struct Member {
    std::string name;
    std::string content;
};

enum class Maker { Libzip, InfoZip, InfoZipPiped };

const char* makerName(Maker m) {
    switch (m) {
        case Maker::Libzip: return "libzip";
        case Maker::InfoZip: return "Info-ZIP";
        case Maker::InfoZipPiped: return "Info-ZIP through a pipe";
    }
    return "?";
}

bool haveInfoZip() { return std::system("command -v zip >/dev/null && command -v unzip >/dev/null") == 0; }

struct Discard {
    void operator()(zip_t* z) const { zip_discard(z); }
};
using Zip = std::unique_ptr<zip_t, Discard>;

Zip openZip(const fs::path& path) {
    int error = 0;
    // Not ZIP_CHECKCONS: with data descriptors the local headers hold no sizes.
    Zip z(zip_open(path.c_str(), ZIP_RDONLY, &error));
    EXPECT_NE(z, nullptr) << path << ": libzip error " << error;
    return z;
}

zip_stat_t statOf(const fs::path& archive, const std::string& name) {
    zip_stat_t st;
    zip_stat_init(&st);
    Zip z = openZip(archive);
    if (z) {
        EXPECT_EQ(zip_stat(z.get(), name.c_str(), 0, &st), 0) << name;
    }
    return st;
}

// A member's compressed bytes as they lie in the archive.
std::string rawMember(const fs::path& archive, const std::string& name) {
    Zip z = openZip(archive);
    if (!z) return {};
    zip_file_t* f = zip_fopen(z.get(), name.c_str(), ZIP_FL_COMPRESSED);
    EXPECT_NE(f, nullptr) << name;
    if (!f) return {};
    std::string out;
    char slice[65536];
    for (zip_int64_t n; (n = zip_fread(f, slice, sizeof slice)) > 0;) out.append(slice, static_cast<std::size_t>(n));
    (void)zip_fclose(f);  // raw reads check nothing at the close
    return out;
}

// Where a raw deflate stream's last block starts, in whole bytes: what an append keeps.
std::size_t keptPrefix(const std::string& raw) {
    const DeflateScan scan = scanDeflate(sourceOf(raw));
    EXPECT_TRUE(scan.ok());
    return static_cast<std::size_t>(scan.lastBlockBit / 8);
}

void stamp(const fs::path& file) {
    const struct timespec times[2] = {{kStamp, 0}, {kStamp, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

void run(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

// An archive of `members` in that order, deflated at level 1 (so that any later
// recompression at level 6 shows in the bytes), or as a test asks.
struct OldArchive {
    Maker maker = Maker::Libzip;
    bool storedDat = false;
    bool encryptedDat = false;
};

void makeOld(const fs::path& archive, const std::vector<Member>& members, const OldArchive& how,
             const fs::path& scratch) {
    if (how.maker == Maker::Libzip) {
        int error = 0;
        Zip z(zip_open(archive.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error));
        ASSERT_NE(z, nullptr);
        for (const Member& m : members) {
            zip_source_t* source = zip_source_buffer(z.get(), m.content.data(), m.content.size(), 0);
            const zip_int64_t index = zip_file_add(z.get(), m.name.c_str(), source, 0);
            ASSERT_GE(index, 0) << m.name;
            const auto at = static_cast<zip_uint64_t>(index);
            const bool dat = m.name == "duskmoor.dat";
            const zip_int32_t method = dat && how.storedDat ? ZIP_CM_STORE : ZIP_CM_DEFLATE;
            ASSERT_EQ(zip_set_file_compression(z.get(), at, method, 1), 0);
            if (dat && how.encryptedDat) {
                ASSERT_EQ(zip_file_set_encryption(z.get(), at, ZIP_EM_TRAD_PKWARE, "secret"), 0);
            }
        }
        ASSERT_EQ(zip_close(z.get()), 0);
        (void)z.release();  // closed
        return;
    }
    fs::remove_all(scratch);
    fs::create_directories(scratch);
    std::string names;
    for (const Member& m : members) {
        writeFile(scratch / m.name, m.content);
        names += " " + m.name;
    }
    // Written to a pipe, zip can't go back to the headers: every member gets a data descriptor.
    const std::string zip = how.maker == Maker::InfoZip ? "zip -q -X -1 " + quoted(archive) + names
                                                        : "zip -q -1 -" + names + " | cat > " + quoted(archive);
    run("cd " + quoted(scratch) + " && " + zip);
    if (how.maker == Maker::InfoZipPiped) {
        const std::string bytes = readFile(archive);
        ASSERT_GT(bytes.size(), 30u);
        ASSERT_NE(bytes[6] & 0x08, 0) << "no data descriptor";
    }
}

class IncrementalRepack : public ::testing::Test {
protected:
    void SetUp() override { freshDirectory(work); }

    void TearDown() override {
        if (forPython.empty()) return;
        const std::string script =
            "import zipfile,sys; bad=[a for a in sys.argv[1:] if zipfile.ZipFile(a).testzip() is not None]; "
            "print(*bad); sys.exit(1 if bad else 0)";
        EXPECT_EQ(std::system(("python3 -c \"" + script + "\"" + forPython).c_str()), 0)
            << "python zipfile rejects an archive written (numbered in order)";
    }

    // work2 as a merge leaves it: the old members' bytes, the .DAT followed by `appended`.
    void writeWork(const std::vector<Member>& members, const std::string& appended) {
        for (const Member& m : members) {
            const fs::path file = work / m.name;
            writeFile(file, m.name == "duskmoor.dat" ? m.content + appended : m.content);
            stamp(file);
        }
    }

    void appendToDat(const std::string& more) {
        writeFile(work / "duskmoor.dat", readFile(work / "duskmoor.dat") + more);
        stamp(work / "duskmoor.dat");
    }

    // The archive holds what a rebuild from scratch holds: every plain file of work2,
    // deflated, with its bytes and its date; Info-ZIP and Python find it sound.
    void expectRebuilt() {
        std::vector<std::string> names = listArchive(archive);
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, listFiles(work, "*.*").value_or(std::vector<std::string>{}));
        for (const std::string& name : names) {
            SCOPED_TRACE(name);
            EXPECT_TRUE(readArchiveMember(archive, name) == readFile(work / name));
            const zip_stat_t st = statOf(archive, name);
            EXPECT_EQ(st.comp_method, ZIP_CM_DEFLATE);
            EXPECT_EQ(st.encryption_method, ZIP_EM_NONE);
            EXPECT_EQ(st.mtime, kStamp);
        }
        EXPECT_EQ(std::system(("unzip -tqq " + quoted(archive) + " >/dev/null").c_str()), 0) << "unzip -t";
        // Python is slow to start: each archive is kept for one run over all of them at the end.
        fs::create_directories(checked);
        const fs::path copy = checked / (std::to_string(++archivesKept) + ".zip");
        fs::copy_file(archive, copy);
        forPython += " " + quoted(copy);
        std::vector<std::string> hidden;
        for (const auto& entry : fs::directory_iterator(root.path())) {
            const std::string n = entry.path().filename().string();
            if (n.front() == '.') hidden.push_back(n);
        }
        EXPECT_TRUE(hidden.empty()) << "a temporary was left: " << hidden.front();
    }

    void repack(const std::optional<StreamKey>& key = std::nullopt) {
        const RebuildResult result = repackAsAsked({.archivePath = archive, .dir = work, .key = key});
        repacked = result.statistics;
        ASSERT_TRUE(result.ok) << result.reason;
    }

    // The .DAT first or last, and members large enough that a recompression shows.
    static std::vector<Member> packet(bool datFirst) {
        std::vector<Member> m = {{"duskmoor.inf", mailText(3000, 11)},
                                 {"duskmoor.mix", mailText(20000, 12)},
                                 {"readme.txt", mailText(9000, 13)}};
        Member dat{"duskmoor.dat", mailText(400000, 14)};
        if (datFirst) {
            m.insert(m.begin(), dat);
        } else {
            m.push_back(dat);
        }
        return m;
    }

    TempDir root;
    fs::path work = root / "work2";
    fs::path archive = root / "duskmoor.999";
    fs::path scratch = root / "zipping";
    fs::path checked = root / "checked";
    int archivesKept = 0;
    std::string forPython;
    base::RebuildStatistics repacked;  // of the last repack()
};

TEST_F(IncrementalRepack, AppendedDatKeepsItsOldBlocksAndUnchangedMembersAreCopied) {
    const bool infoZip = haveInfoZip();
    for (Maker maker : {Maker::Libzip, Maker::InfoZip, Maker::InfoZipPiped}) {
        if (maker != Maker::Libzip && !infoZip) continue;
        for (bool datFirst : {true, false}) {
            for (const std::string& appended : {std::string(), std::string("x"), mailText(70000, 15)}) {
                SCOPED_TRACE(::testing::Message() << makerName(maker) << (datFirst ? ", .DAT first" : ", .DAT last")
                                                  << ", " << appended.size() << " bytes appended");
                fs::remove_all(work);
                freshDirectory(work);
                const std::vector<Member> members = packet(datFirst);
                makeOld(archive, members, {.maker = maker}, scratch);
                fs::remove_all(scratch);
                const std::string oldDat = rawMember(archive, "duskmoor.dat");
                const std::string oldMix = rawMember(archive, "duskmoor.mix");
                const std::string oldReadme = rawMember(archive, "readme.txt");
                writeWork(members, appended);

                repack();

                expectRebuilt();
                // Level 1 data still there: copied, not recompressed.
                EXPECT_TRUE(rawMember(archive, "duskmoor.mix") == oldMix);
                EXPECT_TRUE(rawMember(archive, "readme.txt") == oldReadme);
                const std::string newDat = rawMember(archive, "duskmoor.dat");
                if (appended.empty()) {
                    EXPECT_TRUE(newDat == oldDat);
                } else {
                    const std::size_t kept = keptPrefix(oldDat);
                    ASSERT_GT(kept, 0u) << "the old .DAT must have several blocks for this check";
                    EXPECT_EQ(newDat.compare(0, kept, oldDat, 0, kept), 0) << "the old blocks were recompressed";
                }
            }
        }
    }
}

TEST_F(IncrementalRepack, SixAppendsInARow) {
    const std::vector<Member> members = packet(false);
    makeOld(archive, members, {}, scratch);
    writeWork(members, "");
    for (const std::size_t size : {1, 70000, 65536, 3, 250000, 1}) {
        SCOPED_TRACE(::testing::Message() << size << " bytes appended");
        const std::string before = rawMember(archive, "duskmoor.dat");
        appendToDat(mailText(size, static_cast<unsigned>(size)));

        repack();

        expectRebuilt();
        const std::size_t kept = keptPrefix(before);
        EXPECT_EQ(rawMember(archive, "duskmoor.dat").compare(0, kept, before, 0, kept), 0);
    }
}

TEST_F(IncrementalRepack, OldMembersThatCannotBeTrustedAreCompressedAnew) {
    struct Case {
        const char* name;
        OldArchive old;
        std::size_t appended = 100;
        bool changePrefix = false;
        bool damage = false;
        // Instead of an old archive: none, or a file that is not one.
        std::optional<std::string> notAnArchive = std::nullopt;
    };
    const Case cases[] = {
        {.name = "stored old member", .old = {.storedDat = true}},
        {.name = "stored old member, nothing appended", .old = {.storedDat = true}, .appended = 0},
        {.name = "encrypted old member", .old = {.encryptedDat = true}},
        {.name = "encrypted old member, nothing appended", .old = {.encryptedDat = true}, .appended = 0},
        {.name = "prefix changed", .old = {}, .changePrefix = true},
        {.name = "damaged old member", .old = {}, .damage = true},
        {.name = "damaged old member, nothing appended", .old = {}, .appended = 0, .damage = true},
        {.name = "no old archive", .old = {}, .notAnArchive = ""},
        {.name = "old archive is not a ZIP", .old = {}, .notAnArchive = "PK but no archive"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(work);
        freshDirectory(work);
        const std::vector<Member> members = packet(true);
        fs::remove(archive);
        if (!c.notAnArchive) {
            makeOld(archive, members, c.old, scratch);
        } else if (!c.notAnArchive->empty()) {
            writeFile(archive, *c.notAnArchive);
        }
        if (c.damage) testing::damageMember(archive, "duskmoor.dat");
        writeWork(members, mailText(c.appended, 21));
        if (c.changePrefix) {
            std::string dat = readFile(work / "duskmoor.dat");
            dat[10] ^= 0x01;
            writeFile(work / "duskmoor.dat", dat);
            stamp(work / "duskmoor.dat");
        }

        repack();

        expectRebuilt();
    }
}

// From 4 MiB a file is deflated here, on all cores and beside the others.
TEST_F(IncrementalRepack, LargeMembersAppendedAndRewrittenTogether) {
    std::vector<Member> members = packet(true);
    members[0].content = mailText(std::size_t{5} << 20, 31);
    members.push_back({"duskmoor.fti", mailText(std::size_t{9} << 19, 32)});
    makeOld(archive, members, {}, scratch);
    const std::string oldDat = rawMember(archive, "duskmoor.dat");
    writeWork(members, mailText(1000, 33));
    std::string fti = readFile(work / "duskmoor.fti");
    fti[0] ^= 0x01;  // rewritten, as a merge rewrites the index
    writeFile(work / "duskmoor.fti", fti);
    stamp(work / "duskmoor.fti");

    repack();

    expectRebuilt();
    const std::size_t kept = keptPrefix(oldDat);
    EXPECT_EQ(rawMember(archive, "duskmoor.dat").compare(0, kept, oldDat, 0, kept), 0);
}

// An append of a megabyte or more is deflated in chunks on all cores, going on from
// the old stream's last window; the member holds what a rebuild from scratch holds,
// and the next append goes on from the stream written here.
TEST_F(IncrementalRepack, LargeAppendsHoldWhatARebuildFromScratchHolds) {
    std::mt19937 rng(61);
    std::string noise(std::size_t{1} << 20, '\0');
    for (char& c : noise) c = static_cast<char>(rng());
    const std::vector<Member> members = packet(false);
    makeOld(archive, members, {}, scratch);
    writeWork(members, "");
    const std::string appends[] = {mailText(std::size_t{3} << 20, 62), noise + "x", mailText(std::size_t{1} << 20, 63)};
    for (const std::string& more : appends) {
        SCOPED_TRACE(::testing::Message() << more.size() << " bytes appended");
        const std::string before = rawMember(archive, "duskmoor.dat");
        appendToDat(more);

        repack();

        expectRebuilt();
        const std::string dat = readFile(work / "duskmoor.dat");
        const zip_stat_t st = statOf(archive, "duskmoor.dat");
        EXPECT_EQ(st.size, dat.size());
        EXPECT_EQ(st.crc, testing::crcOf(dat));
        const std::size_t kept = keptPrefix(before);
        EXPECT_EQ(rawMember(archive, "duskmoor.dat").compare(0, kept, before, 0, kept), 0)
            << "the old blocks were recompressed";
    }
}

TEST_F(IncrementalRepack, AFailureWhileAppendingLeavesTheOldArchive) {
    struct Case {
        const char* name;
        IoOp op;
        int nth;
    };
    const Case cases[] = {
        {"scratch file refused", IoOp::Write, 1},
        {"work file not opened", IoOp::Open, 2},  // the first is the listing of work2
        {"deflate data not read back", IoOp::Read, 1},
    };
    const std::vector<Member> members = packet(true);
    makeOld(archive, members, {}, scratch);
    const std::string oldBytes = readFile(archive);
    writeWork(members, mailText(5000, 41));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RebuildResult result;
        {
            ScopedFault fault(c.op, c.nth);
            result = repackAsAsked({.archivePath = archive, .dir = work});
            EXPECT_EQ(fault.failed(), 1);
        }
        EXPECT_FALSE(result.ok);
        EXPECT_FALSE(result.replaced);
        EXPECT_EQ(readFile(archive), oldBytes);
        for (const auto& entry : fs::directory_iterator(root.path())) {
            EXPECT_NE(entry.path().filename().string().front(), '.') << entry.path();
        }
    }
    repack();
    expectRebuilt();
}

// Only members large enough to get scan records, so that no member is ever scanned.
std::vector<Member> largeMembers() {
    return {{"duskmoor.dat", mailText(std::size_t{3} << 20, 51)}, {"duskmoor.fti", mailText(std::size_t{3} << 19, 52)}};
}

// A destination as validation leaves it: unpacked, with the unpacked files' dates set.
void unpackInto(const fs::path& archive, const fs::path& work) {
    ASSERT_EQ(unpackAsAsked(archive, work).written, 2);
    for (const auto& name : listFiles(work, "*.*").value_or(std::vector<std::string>{})) stamp(work / name);
}

// The command-line merge keeps the record of the .DAT alone, which it appends to;
// the index files it rewrites whole are unpacked by the fastest inflater.
TEST_F(IncrementalRepack, RecordsOfTheDatAloneAreKeptWhenAsked) {
    makeOld(archive, largeMembers(), {}, scratch);
    const Unpacked unpacked = unpackAsAsked(archive, work, ScanRecords::DatOnly);
    ASSERT_EQ(unpacked.written, 2);
    for (const Member& m : largeMembers()) EXPECT_TRUE(readFile(work / m.name) == m.content) << m.name;
    const auto dat = recorded(work, "duskmoor.dat", MemberStream::Kind::Scanned);
    ASSERT_TRUE(dat.has_value());
    const zip_stat_t st = statOf(archive, "duskmoor.dat");
    EXPECT_TRUE(dat->describes(st.crc, st.size, st.comp_size));
    EXPECT_FALSE(recorded(work, "duskmoor.fti", MemberStream::Kind::Scanned).has_value());
}

// The rebuild appends to the .DAT and rewrites the .FTI from the scan records that
// the unpack left, and leaves records for what it wrote: neither that rebuild nor
// those after it scan any member.
TEST_F(IncrementalRepack, RebuildsAfterAnUnpackNeedNoScan) {
    const bool infoZip = haveInfoZip();
    for (Maker maker : {Maker::Libzip, Maker::InfoZipPiped}) {
        if (maker != Maker::Libzip && !infoZip) continue;
        SCOPED_TRACE(makerName(maker));
        fs::remove_all(work);
        freshDirectory(work);
        makeOld(archive, largeMembers(), {.maker = maker}, scratch);
        fs::remove_all(scratch);
        unpackInto(archive, work);
        // The unpack's record is what a scan of the member finds.
        const auto unpacked = recorded(work, "duskmoor.dat", MemberStream::Kind::Scanned);
        ASSERT_TRUE(unpacked.has_value());
        const DeflateScan scan = scanDeflate(sourceOf(rawMember(archive, "duskmoor.dat")));
        EXPECT_EQ(unpacked->lastBlockBit, scan.lastBlockBit);
        EXPECT_EQ(unpacked->endBit, scan.endBit);
        EXPECT_EQ(unpacked->lastBlockOffset, scan.lastBlockOffset);
        EXPECT_EQ(unpacked->compressedCrc, scan.compressedCrc);
        EXPECT_TRUE(unpacked->describes(scan.summary.crc, scan.summary.uncompressedSize, scan.summary.compressedSize));

        struct Step {
            const char* name;
            std::string appended;
            bool rewriteFti;
        };
        const Step steps[] = {
            {"a merge", mailText(100000, 53), true},
            {"one byte more", "x", false},
            {"nothing changed", "", false},
            {"another merge", mailText(70000, 54), true},
        };
        for (const Step& step : steps) {
            SCOPED_TRACE(step.name);
            const std::string before = rawMember(archive, "duskmoor.dat");
            const auto record = recorded(work, "duskmoor.dat", MemberStream::Kind::Scanned);
            ASSERT_TRUE(record.has_value());
            if (!step.appended.empty()) appendToDat(step.appended);
            if (step.rewriteFti) {
                std::string fti = readFile(work / "duskmoor.fti");
                fti[7] ^= 0x01;  // rewritten in place, as a merge rewrites the index
                writeFile(work / "duskmoor.fti", fti + mailText(1000, 55));
                stamp(work / "duskmoor.fti");
            }
            repack();

            EXPECT_EQ(repacked.deflateScans, 0u) << "a member was scanned";
            expectRebuilt();
            const std::string after = rawMember(archive, "duskmoor.dat");
            if (step.appended.empty()) {
                EXPECT_TRUE(after == before);
            } else {
                const auto kept = static_cast<std::size_t>(record->lastBlockBit / 8);
                EXPECT_EQ(after.compare(0, kept, before, 0, kept), 0) << "the old blocks were recompressed";
            }
            const zip_stat_t st = statOf(archive, "duskmoor.fti");
            const auto ftiRecord = recorded(work, "duskmoor.fti", MemberStream::Kind::Scanned);
            ASSERT_TRUE(ftiRecord.has_value());
            EXPECT_TRUE(ftiRecord->describes(st.crc, st.size, st.comp_size));
        }
    }
}

// The appended .DAT is never staged whole: the plan keeps only the continuation, and
// the old member's bytes go from the old archive straight into the new one. The
// scan record of the new stream, made before it was written, fits its bytes.
TEST_F(IncrementalRepack, AppendedDatIsWrittenInOnePass) {
    for (const bool fromRecord : {false, true}) {
        SCOPED_TRACE(fromRecord ? "old member known from its scan record" : "old member scanned");
        fs::remove_all(work);
        freshDirectory(work);
        makeOld(archive, largeMembers(), {}, scratch);
        if (fromRecord) {
            unpackInto(archive, work);
        } else {
            writeWork(largeMembers(), "");
        }
        appendToDat(mailText(100000, 57));
        const zip_stat_t old = statOf(archive, "duskmoor.dat");
        {
            const ZipHandle z = openArchiveForReading(archive);
            const RepackPlan plan =
                prepareMembers(z.get(), archive, work, {"duskmoor.dat", "duskmoor.fti"}, root.path(), ".plan-", {},
                               nullptr, {}, recordOf(work));
            ASSERT_TRUE(plan.failure.empty()) << plan.failure;
            const PlannedMember& dat = plan.members[0];
            ASSERT_EQ(dat.kind, PlannedMember::Kind::Spliced);
            EXPECT_EQ(fs::file_size(dat.deflated) + dat.splice.endBit / 8, dat.summary.compressedSize);
            EXPECT_LT(fs::file_size(dat.deflated), old.comp_size / 10) << "more than the continuation was staged";
        }

        repack();

        expectRebuilt();
        const auto record = recorded(work, "duskmoor.dat", MemberStream::Kind::Scanned);
        ASSERT_TRUE(record.has_value());
        EXPECT_EQ(record->compressedCrc, testing::crcOf(rawMember(archive, "duskmoor.dat")));
    }
}

// A record that does not describe the old member is passed over (the member is
// scanned); one that does but no longer fits its stream makes the member
// compressed whole. Never is a member written from a record that does not fit.
TEST_F(IncrementalRepack, ScanRecordsThatDoNotFitAreNeverTrusted) {
    enum class Outcome { Scanned, CompressedWhole };
    struct Case {
        const char* name;
        std::function<void(ScanRecord&, const std::string& raw)> change;
        Outcome outcome;
        std::size_t appended = 5000;
        bool lost = false;  // the record is none at all
    };
    const Case cases[] = {
        {.name = "CRC of another member",
         .change = [](ScanRecord& r, const std::string&) { r.summary.crc ^= 1; },
         .outcome = Outcome::Scanned},
        {.name = "compressed size of another member",
         .change = [](ScanRecord& r, const std::string&) { ++r.summary.compressedSize; r.endBit += 8; },
         .outcome = Outcome::Scanned},
        {.name = "no record", .change = nullptr, .outcome = Outcome::Scanned, .lost = true},
        {.name = "last block at another set bit",
         .change =
             [](ScanRecord& r, const std::string& raw) {
                 do --r.lastBlockBit;
                 while (bitAt(raw, r.lastBlockBit) == 0);
             },
         .outcome = Outcome::CompressedWhole},
        {.name = "CRC of other compressed bytes",
         .change = [](ScanRecord& r, const std::string&) { r.compressedCrc ^= 1; },
         .outcome = Outcome::CompressedWhole},
        {.name = "CRC of other compressed bytes, nothing appended",
         .change = [](ScanRecord& r, const std::string&) { r.compressedCrc ^= 1; },
         .outcome = Outcome::CompressedWhole,
         .appended = 0},
        {.name = "last block elsewhere in the data",
         .change = [](ScanRecord& r, const std::string&) { r.lastBlockOffset -= 1; },
         .outcome = Outcome::CompressedWhole},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(work);
        freshDirectory(work);
        makeOld(archive, largeMembers(), {}, scratch);
        unpackInto(archive, work);
        const std::string oldDat = rawMember(archive, "duskmoor.dat");
        auto record = recorded(work, "duskmoor.dat", MemberStream::Kind::Scanned);
        ASSERT_TRUE(record.has_value());
        const auto kept = static_cast<std::size_t>(record->lastBlockBit / 8);
        if (c.lost) {
            dropStream(recordOf(work), "duskmoor.dat", MemberStream::Kind::Scanned);
        } else {
            c.change(*record, oldDat);
            keepStream(recordOf(work), "duskmoor.dat", MemberStream::Kind::Scanned, *record);
        }
        appendToDat(mailText(c.appended, 56));
        repack();

        expectRebuilt();
        const std::string newDat = rawMember(archive, "duskmoor.dat");
        if (c.outcome == Outcome::Scanned) {
            EXPECT_GT(repacked.deflateScans, 0u);
            EXPECT_EQ(newDat.compare(0, kept, oldDat, 0, kept), 0) << "appended after the scan";
        } else {
            EXPECT_EQ(repacked.deflateScans, 0u);
            // The old member was deflated at level 1: compressed anew, its bytes differ from the start.
            EXPECT_NE(newDat.compare(0, 1024, oldDat, 0, 1024), 0) << "taken from the old member";
        }
        // Whatever happened, the next rebuild has a record that fits.
        const zip_stat_t st = statOf(archive, "duskmoor.dat");
        const auto next = recorded(work, "duskmoor.dat", MemberStream::Kind::Scanned);
        ASSERT_TRUE(next.has_value());
        EXPECT_TRUE(next->describes(st.crc, st.size, st.comp_size));
    }
}

// The extra field of `name` in `archive` set to `field`, the members' data left as they are.
void setStreamField(const fs::path& archive, const std::string& name, const std::vector<std::uint8_t>& field) {
    int error = 0;
    Zip z(zip_open(archive.c_str(), 0, &error));
    ASSERT_NE(z, nullptr);
    const zip_int64_t index = zip_name_locate(z.get(), name.c_str(), 0);
    ASSERT_GE(index, 0);
    const auto at = static_cast<zip_uint64_t>(index);
    (void)zip_file_extra_field_delete_by_id(z.get(), at, kStreamFieldId, ZIP_EXTRA_FIELD_ALL, ZIP_FL_CENTRAL);
    ASSERT_EQ(zip_file_extra_field_set(z.get(), at, kStreamFieldId, ZIP_EXTRA_FIELD_NEW, field.data(),
                                       static_cast<zip_uint16_t>(field.size()), ZIP_FL_CENTRAL),
              0);
    ASSERT_EQ(zip_close(z.get()), 0);
    (void)z.release();  // closed
}

std::vector<std::uint8_t> streamFieldIn(const fs::path& archive, const std::string& name) {
    Zip z = openZip(archive);
    if (!z) return {};
    const zip_int64_t index = zip_name_locate(z.get(), name.c_str(), 0);
    zip_uint16_t length = 0;
    const zip_uint8_t* data = index < 0 ? nullptr
                                        : zip_file_extra_field_get_by_id(z.get(), static_cast<zip_uint64_t>(index),
                                                                         kStreamFieldId, 0, &length, ZIP_FL_CENTRAL);
    return data ? std::vector<std::uint8_t>(data, data + length) : std::vector<std::uint8_t>{};
}

// The record of the stream that `archive` holds as `name`, as a field made with a key would give it.
ScanRecord entryRecord(const fs::path& archive, const std::string& name) {
    const zip_stat_t st = statOf(archive, name);
    return writtenStreamRecord({.compressedSize = st.comp_size, .uncompressedSize = st.size, .crc = st.crc},
                               testing::crcOf(rawMember(archive, name)));
}

// A destination that a rebuild here wrote carries a field for its .DAT: the next
// unpack with the key leaves the .DAT in the archive and the rebuild continues it.
// A field that is not ours for this entry leaves it to the full unpack; one that
// passed but turns out not to fit the stream makes the rebuild unpack the .DAT
// first. Every way, the archive holds what a rebuild from the whole texts holds.
TEST_F(IncrementalRepack, DatLeftPackedIsContinuedFromTheArchiveOrUnpackedFirst) {
    StreamKey key{};
    key.fill(0x42);
    StreamKey otherKey = key;
    otherKey[0] ^= 1;
    struct Case {
        const char* name;
        std::function<void()> change;  // of the archive that a keyed rebuild wrote
        bool leftPacked;
        bool oldBlocksKept;  // the new .DAT begins with the old member's bytes
    };
    const std::string dat = "duskmoor.dat";
    const Case cases[] = {
        {.name = "our own field", .change = nullptr, .leftPacked = true, .oldBlocksKept = true},
        {.name = "made with another key",
         .change = [&] { setStreamField(archive, dat, streamField(entryRecord(archive, dat), otherKey)); },
         .leftPacked = false,
         .oldBlocksKept = true},
        {.name = "stale: the field of the member before",
         .change =
             [&] {
                 const std::vector<std::uint8_t> before = streamFieldIn(archive, dat);
                 appendToDat("one more text");
                 repack();
                 setStreamField(archive, dat, before);
             },
         .leftPacked = false,
         .oldBlocksKept = true},
        {.name = "lying, made with the key: other compressed bytes",
         .change =
             [&] {
                 ScanRecord r = entryRecord(archive, dat);
                 r.compressedCrc ^= 1;
                 setStreamField(archive, dat, streamField(r, key));
             },
         .leftPacked = true,
         .oldBlocksKept = false},
        {.name = "lying, made with the key: a stream not written here",
         .change =
             [&] {
                 makeOld(archive, largeMembers(), {}, scratch);
                 setStreamField(archive, dat, streamField(entryRecord(archive, dat), key));
             },
         .leftPacked = true,
         .oldBlocksKept = true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The destination as a keyed rebuild leaves it.
        fs::remove_all(work);
        freshDirectory(work);
        writeWork(largeMembers(), "");
        ASSERT_TRUE(repackAsAsked({.archivePath = archive, .dir = work, .key = key}).ok);
        ASSERT_FALSE(streamFieldIn(archive, dat).empty()) << "no field for a stream written here";
        if (c.change) c.change();
        std::string expected = readArchiveMember(archive, dat);
        const std::string oldDat = rawMember(archive, dat);

        fs::remove_all(work);
        freshDirectory(work);
        const Unpacked unpacked =
            unpackAsAsked(archive, work, ScanRecords::Keep, {.leaveTrustedDatPacked = &key});
        ASSERT_EQ(unpacked.written, 2);
        for (const auto& name : listFiles(work, "*.*").value_or(std::vector<std::string>{})) stamp(work / name);
        EXPECT_EQ(recorded(work, dat, MemberStream::Kind::Packed).has_value(), c.leftPacked);
        if (c.leftPacked) {
            struct stat st {};
            ASSERT_EQ(::stat((work / dat).c_str(), &st), 0);
            EXPECT_EQ(static_cast<std::size_t>(st.st_size), expected.size());
            EXPECT_LT(st.st_blocks * 512, st.st_size / 100) << "the .DAT was unpacked after all";
        }
        const std::string appended = mailText(150000, 61);
        appendToDat(appended);
        expected += appended;

        repack(key);

        EXPECT_TRUE(readArchiveMember(archive, dat) == expected);
        EXPECT_TRUE(readArchiveMember(archive, "duskmoor.fti") == readFile(work / "duskmoor.fti"));
        if (c.oldBlocksKept) {
            const std::size_t kept = keptPrefix(oldDat);
            EXPECT_EQ(rawMember(archive, dat).compare(0, kept, oldDat, 0, kept), 0);
        }
        // The next unpack trusts what this rebuild wrote.
        ASSERT_FALSE(streamFieldIn(archive, dat).empty());
        const zip_stat_t st = statOf(archive, dat);
        EXPECT_TRUE(trustedStreamField(streamFieldIn(archive, dat), key, st.crc, st.size, st.comp_size).has_value());
        // Readers pass over the field: Info-ZIP and Python check the archive whole.
        writeFile(work / dat, expected);  // what the archive holds, for the common checks
        stamp(work / dat);
        dropStream(recordOf(work), dat, MemberStream::Kind::Packed);
        expectRebuilt();
    }
}

// A .DAT as a BBS wrote it (Info-ZIP with data descriptors too), left packed by
// the unpack once one inflate found it whole: its file holds none of its bytes,
// and the rebuild continues its stream from the archive without scanning or
// unpacking it; the archive holds the files' bytes. A stored .DAT is unpacked.
TEST_F(IncrementalRepack, ABbssDatLeftPackedByOneInflateIsContinuedFromTheArchive) {
    struct Case {
        const char* name;
        OldArchive how;
        bool leftPacked;
    };
    const Case cases[] = {
        {.name = "libzip", .how = {.maker = Maker::Libzip}, .leftPacked = true},
        {.name = "Info-ZIP with data descriptors", .how = {.maker = Maker::InfoZipPiped}, .leftPacked = true},
        {.name = "a stored .DAT", .how = {.storedDat = true}, .leftPacked = false},
    };
    const std::string dat = "duskmoor.dat";
    for (const Case& c : cases) {
        if (c.how.maker != Maker::Libzip && !haveInfoZip()) continue;
        SCOPED_TRACE(c.name);
        fs::remove_all(work);
        freshDirectory(work);
        makeOld(archive, largeMembers(), c.how, scratch);
        std::string expected = readArchiveMember(archive, dat);
        const std::string oldDat = rawMember(archive, dat);

        const Unpacked unpacked =
            unpackAsAsked(archive, work, ScanRecords::Keep, {.leaveScannedDatPacked = true});
        ASSERT_EQ(unpacked.written, 2);
        for (const auto& name : listFiles(work, "*.*").value_or(std::vector<std::string>{})) stamp(work / name);
        EXPECT_EQ(recorded(work, dat, MemberStream::Kind::Packed).has_value(), c.leftPacked);
        struct stat st {};
        ASSERT_EQ(::stat((work / dat).c_str(), &st), 0);
        EXPECT_EQ(static_cast<std::size_t>(st.st_size), expected.size());
        if (c.leftPacked) { EXPECT_LT(st.st_blocks * 512, st.st_size / 100) << "the .DAT was unpacked after all"; }
        const std::string appended = mailText(150000, 62);
        appendToDat(appended);
        expected += appended;

        repack();

        if (fastInflaterBuiltIn()) { EXPECT_EQ(repacked.deflateScans, 0u) << "the stream was scanned again"; }
        EXPECT_TRUE(readArchiveMember(archive, dat) == expected);
        if (c.leftPacked) {
            const std::size_t kept = keptPrefix(oldDat);
            EXPECT_EQ(rawMember(archive, dat).compare(0, kept, oldDat, 0, kept), 0) << "the old blocks were recompressed";
        }
        writeFile(work / dat, expected);  // what the archive holds, for the common checks
        stamp(work / dat);
        dropStream(recordOf(work), dat, MemberStream::Kind::Packed);
        expectRebuilt();
    }
}

// A work copy that stays (the window's) has a BBS's .DAT, of any size, left packed
// again as the new member once the rebuild continued it: its packed record
// describes the member now in the archive, a fill of the file gives that member's
// bytes, and the next rebuild continues it.
TEST_F(IncrementalRepack, ABbssDatLeftPackedIsLeftPackedAgainAsTheNewMember) {
    struct Case {
        const char* name;
        std::size_t size;
    };
    const Case cases[] = {
        {.name = "a small .DAT, below the size that gets a scan record", .size = 5000},
        {.name = "a large .DAT", .size = std::size_t{3} << 20},
    };
    const std::string dat = "duskmoor.dat";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(work);
        freshDirectory(work);
        makeOld(archive, {{dat, mailText(c.size, 57)}, {"duskmoor.fti", mailText(3000, 58)}}, {}, scratch);
        std::string whole = readArchiveMember(archive, dat);
        ASSERT_EQ(unpackAsAsked(archive, work, ScanRecords::DatOnly, {.leaveScannedDatPacked = true})
                      .written,
                  2);
        for (const auto& name : listFiles(work, "*.*").value_or(std::vector<std::string>{})) stamp(work / name);
        ASSERT_TRUE(recorded(work, dat, MemberStream::Kind::Packed).has_value());
        const std::string appended = mailText(4000, 59);
        appendToDat(appended);
        whole += appended;

        const RebuildResult result =
            repackAsAsked({.archivePath = archive, .dir = work, .workFiles = WorkFiles::LeftPacked});

        ASSERT_TRUE(result.ok) << result.reason;
        EXPECT_FALSE(result.workCopyGivenUp);
        EXPECT_TRUE(readArchiveMember(archive, dat) == whole);
        const zip_stat_t st = statOf(archive, dat);
        const auto packed = recorded(work, dat, MemberStream::Kind::Packed);
        ASSERT_TRUE(packed.has_value()) << "not left packed";
        EXPECT_TRUE(packed->describes(st.crc, st.size, st.comp_size)) << "the record of a member that is gone";
        {
            PackedFill fill(archive, work, dat, nullptr, *packed);
            ASSERT_TRUE(fill.finish({}));
        }
        // The file holds its bytes now: the record is the caller's to bring up to date.
        dropStream(recordOf(work), dat, MemberStream::Kind::Packed);
        EXPECT_TRUE(readFile(work / dat) == whole) << "the fill gave other bytes";
        const std::string more = mailText(3000, 60);
        appendToDat(more);
        whole += more;
        repack();
        EXPECT_TRUE(readArchiveMember(archive, dat) == whole);
        expectRebuilt();
    }
}

// The bulk of a large old member appended to is copied straight from the old
// archive's file, Info-ZIP's with data descriptors included; bytes there other than
// those its record vouches for are found as they are copied, and the member is
// compressed anew. Either way the archive holds the files' bytes.
TEST_F(IncrementalRepack, LargeOldMembersAreCopiedStraightFromTheirFileAndChecked) {
    struct Case {
        const char* name;
        Maker maker;
        bool damaged;
    };
    const Case cases[] = {
        {"libzip's archive", Maker::Libzip, false},
        {"Info-ZIP through a pipe", Maker::InfoZipPiped, false},
        {"a byte of the old member changed", Maker::Libzip, true},
    };
    // Level 1 leaves several MB of compressed bytes: more than a direct copy takes.
    const std::vector<Member> members = {{"duskmoor.dat", mailText(std::size_t{10} << 20, 91)},
                                         {"duskmoor.inf", mailText(3000, 92)}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.maker != Maker::Libzip && !haveInfoZip()) continue;
        fs::remove_all(work);
        freshDirectory(work);
        makeOld(archive, members, {.maker = c.maker}, scratch);
        unpackInto(archive, work);
        const std::string oldDat = rawMember(archive, "duskmoor.dat");
        ASSERT_GT(oldDat.size(), 2 * kDirectCopyFrom);
        // What the record from the unpack vouches for is no longer there.
        if (c.damaged) testing::damageMember(archive, "duskmoor.dat");
        appendToDat(mailText(70000, 93));
        repack();

        expectRebuilt();
        EXPECT_GT(repacked.bytesCopiedDirectly, oldDat.size() / 2) << "not copied straight from the file";
        const std::size_t kept = keptPrefix(oldDat);
        EXPECT_EQ(rawMember(archive, "duskmoor.dat").compare(0, kept, oldDat, 0, kept) == 0, !c.damaged);
    }
}

// A work copy that goes with the run loses, once the plan is made, the files that
// the new archive takes from the old one or from data staged for it; what libzip
// compresses from its file stays. An old member that then turns out other than
// planned fails the rebuild, which can no longer start afresh, and leaves the old
// archive as it was.
TEST_F(IncrementalRepack, FilesTakenFromElsewhereAreDroppedWhenTheWorkCopyGoes) {
    StreamKey key{};
    key.fill(0x24);
    const std::string dat = "duskmoor.dat";
    for (const bool lying : {false, true}) {
        SCOPED_TRACE(lying ? "the .DAT's field lies about its compressed bytes" : "the archive as planned");
        fs::remove_all(work);
        freshDirectory(work);
        std::vector<Member> members = largeMembers();
        members.push_back({"duskmoor.inf", mailText(3000, 71)});
        writeWork(members, "");
        ASSERT_TRUE(repackAsAsked({.archivePath = archive, .dir = work, .key = key}).ok);
        if (lying) {
            ScanRecord r = entryRecord(archive, dat);
            r.compressedCrc ^= 1;
            setStreamField(archive, dat, streamField(r, key));
        }
        const std::string before = readFile(archive);

        fs::remove_all(work);
        freshDirectory(work);
        ASSERT_EQ(unpackAsAsked(archive, work, ScanRecords::Keep, {.leaveTrustedDatPacked = &key}).written,
                  3);
        ASSERT_TRUE(recorded(work, dat, MemberStream::Kind::Packed).has_value());
        std::vector<Member> expected = {{dat, readArchiveMember(archive, dat) + mailText(150000, 72)},
                                        {"duskmoor.fti", readFile(work / "duskmoor.fti")},
                                        {"duskmoor.inf", mailText(2500, 73)}};
        appendToDat(expected[0].content.substr(expected[0].content.size() - 150000));
        writeFile(work / "duskmoor.inf", expected[2].content);
        for (const Member& m : expected) stamp(work / m.name);

        const RebuildResult result = repackAsAsked({.archivePath = archive, .dir = work, .key = key,
                                                  .workFiles = WorkFiles::Dropped});

        EXPECT_EQ(result.ok, !lying) << result.reason;
        if (lying) {
            EXPECT_FALSE(result.replaced);
            EXPECT_TRUE(readFile(archive) == before) << "the old archive changed";
        } else {
            for (const Member& m : expected) EXPECT_TRUE(readArchiveMember(archive, m.name) == m.content) << m.name;
            EXPECT_EQ(std::system(("unzip -tqq " + quoted(archive) + " >/dev/null").c_str()), 0) << "unzip -t";
        }
        EXPECT_EQ(listFiles(work, "*.*").value_or(std::vector<std::string>{}), std::vector<std::string>{"duskmoor.inf"});
        for (const auto& entry : fs::directory_iterator(root.path())) {
            EXPECT_NE(entry.path().filename().string().front(), '.') << "a temporary was left: " << entry.path();
        }
    }
}

// A work copy that stays gives back the texts appended to its .DAT once the plan
// continues the old member, and the file is left packed once the archive is in
// place, so that the next rebuild continues the new member; a file that the plan
// takes another way keeps its bytes. An old member that turns out other than
// planned after the texts went fails the rebuild, which says that the work copy
// is given up, and leaves the old archive as it was.
TEST_F(IncrementalRepack, AppendedTextsAreGivenBackOnlyWhileTheOldMemberIsContinued) {
    StreamKey key{};
    key.fill(0x42);
    const std::string dat = "duskmoor.dat";
    struct Case {
        const char* name;
        bool rewritten;  // the file's old bytes changed: the old member holds no beginning
        bool damaged;    // a byte of the old member changed since its record was made
    };
    for (const Case c : {Case{"appended", false, false}, Case{"rewritten", true, false},
                         Case{"a byte of the old member changed", false, true}}) {
        SCOPED_TRACE(c.name);
        fs::remove_all(work);
        freshDirectory(work);
        writeWork(largeMembers(), "");
        ASSERT_TRUE(repackAsAsked({.archivePath = archive, .dir = work, .key = key}).ok);
        if (c.damaged) testing::damageMember(archive, dat);
        const std::string before = readFile(archive);
        const std::string old = readFile(work / dat);
        const std::string appended = mailText(150000, 81);
        const std::string whole = (c.rewritten ? mailText(old.size(), 82) : old) + appended;
        writeFile(work / dat, whole);
        stamp(work / dat);

        const RebuildResult result = repackAsAsked({.archivePath = archive, .dir = work, .key = key,
                                                  .workFiles = WorkFiles::LeftPacked});

        EXPECT_EQ(result.ok, !c.damaged) << result.reason;
        EXPECT_EQ(result.oldArchiveMismatched, c.damaged);
        EXPECT_EQ(result.damagedMember, c.damaged ? dat : "");
        EXPECT_EQ(recorded(work, dat, MemberStream::Kind::Packed).has_value(), !c.rewritten && !c.damaged);
        EXPECT_EQ(result.workCopyGivenUp, c.damaged);
        if (c.damaged) {
            EXPECT_TRUE(readFile(work / dat) == old) << "the texts were not given back";
            EXPECT_TRUE(readFile(archive) == before) << "the old archive changed";
            continue;
        }
        EXPECT_TRUE(readArchiveMember(archive, dat) == whole);
        if (c.rewritten) {
            EXPECT_TRUE(readFile(work / dat) == whole) << "a tail cut that the rebuild still read";
            continue;
        }
        // Left packed: the member's size and date, none of the texts cut.
        struct stat st {};
        ASSERT_EQ(::stat((work / dat).c_str(), &st), 0);
        EXPECT_EQ(static_cast<std::uint64_t>(st.st_size), whole.size());
        EXPECT_EQ(st.st_mtime, kStamp);
        EXPECT_LT(static_cast<std::uint64_t>(st.st_blocks) * 512, old.size() + appended.size() / 2)
            << "the texts take room again";
        EXPECT_FALSE(recorded(work, dat, MemberStream::Kind::Scanned).has_value());
        // The next append continues the new member.
        const std::string more = mailText(70000, 83);
        appendToDat(more);
        ASSERT_TRUE(repackAsAsked({.archivePath = archive, .dir = work, .key = key}).ok);
        EXPECT_TRUE(readArchiveMember(archive, dat) == whole + more);
    }
}

// A large file compressed here goes in segments of a fixed size, which the next
// unpack with the key inflates on every core; an append keeps the old member's
// segments and starts one where they end, from an unpacked .DAT and from one left
// packed alike.
TEST_F(IncrementalRepack, LargeFilesGoInSegmentsThatAppendsKeep) {
    StreamKey key{};
    key[3] = 9;
    const std::string dat = "duskmoor.dat";
    const auto segmentsOf = [&] {
        const zip_stat_t st = statOf(archive, dat);
        return trustedStreamSegments(streamFieldIn(archive, dat), key, st.crc, st.size, st.comp_size);
    };
    writeWork({{"duskmoor.inf", mailText(3000, 1)}, {dat, mailText(std::size_t{9} << 20, 71)}}, "");
    repack(key);
    const auto written = segmentsOf();
    ASSERT_TRUE(written.has_value());
    ASSERT_EQ(written->size(), 2u);
    EXPECT_EQ(written->at(0).uncompressedOffset, kSegmentEvery);
    EXPECT_EQ(written->at(1).uncompressedOffset, 2 * kSegmentEvery);

    std::vector<StreamSegment> kept = *written;
    std::string expected = readArchiveMember(archive, dat);
    for (const bool leftPacked : {false, true}) {
        SCOPED_TRACE(leftPacked ? "left packed" : "unpacked");
        fs::remove_all(work);
        freshDirectory(work);
        UnpackAsked options{.leaveTrustedDatPacked = leftPacked ? &key : nullptr, .inflateSegmentsWith = &key};
        const Unpacked unpacked = unpackAsAsked(archive, work, ScanRecords::Keep, options);
        ASSERT_EQ(unpacked.written, 2);
        EXPECT_EQ(unpacked.statistics.segmentedInflates, leftPacked ? 0u : 1u);
        if (!leftPacked) {
            EXPECT_TRUE(readFile(work / dat) == expected);
        }
        for (const auto& name : listFiles(work, "*.*").value_or(std::vector<std::string>{})) stamp(work / name);
        const std::string appended = mailText(150000, leftPacked ? 73 : 72);
        appendToDat(appended);
        const std::uint64_t oldEnd = expected.size();
        expected += appended;

        repack(key);

        EXPECT_TRUE(readArchiveMember(archive, dat) == expected);
        const auto now = segmentsOf();
        ASSERT_TRUE(now.has_value());
        ASSERT_EQ(now->size(), kept.size() + 1);
        EXPECT_TRUE(std::equal(kept.begin(), kept.end(), now->begin()));
        EXPECT_EQ(now->back().uncompressedOffset, oldEnd);
        kept = *now;
    }
    // The appended texts unpack as segments of their own.
    fs::remove_all(work);
    freshDirectory(work);
    UnpackAsked options{.inflateSegmentsWith = &key};
    const Unpacked unpacked = unpackAsAsked(archive, work, ScanRecords::Keep, options);
    ASSERT_EQ(unpacked.written, 2);
    EXPECT_EQ(unpacked.statistics.segmentedInflates, 1u);
    EXPECT_TRUE(readFile(work / dat) == expected);
}

// A purge hands over the .DAT already deflated, as it was written, and a merge its
// .FTI. That data goes in only while the file holds exactly the bytes deflated and
// no old member holds the file or its beginning; otherwise the file is compressed
// as ever, or the old member copied or appended to. Either way the archive holds
// what a rebuild from scratch holds.
TEST_F(IncrementalRepack, DeflateDataMadeAsTheFileWasWrittenIsTakenOnlyWhileItFits) {
    const std::string oldDat = mailText(std::size_t{6} << 20, 81);
    const std::string kept = mailText(std::size_t{3} << 20, 82);
    std::string changed = kept;
    changed[kept.size() / 2] ^= 0x20;
    enum class Expect { Taken, CompressedAnew, CopiedFromOld, AppendedToOld };
    struct Case {
        const char* name;
        std::string inArchive;  // the old archive's .DAT
        std::string deflated;   // what the copy's data was made of
        std::function<void(DeflatedCopy&)> spoil;
        Expect expect;
    };
    const Case cases[] = {
        {"the file as it was deflated", oldDat, kept, nullptr, Expect::Taken},
        {"the file changed after, its size kept", oldDat, changed, nullptr, Expect::CompressedAnew},
        {"the file shorter than what was deflated", oldDat, kept + "x", nullptr, Expect::CompressedAnew},
        {"the data's file shorter than it says", oldDat, kept,
         [](DeflatedCopy& c) { fs::resize_file(c.path, c.summary.compressedSize - 1); }, Expect::CompressedAnew},
        {"the data's file gone", oldDat, kept, [](DeflatedCopy& c) { fs::remove(c.path); }, Expect::CompressedAnew},
        {"a copy under another name", oldDat, kept, [](DeflatedCopy& c) { c.name = "duskmoor.fti"; },
         Expect::CompressedAnew},
        {"an old member holding the file", kept, kept, nullptr, Expect::CopiedFromOld},
        {"an old member that the file does not begin with", mailText(std::size_t{2} << 20, 83), kept, nullptr,
         Expect::Taken},
        {"an old member holding the file's beginning", kept.substr(0, kept.size() / 2), kept, nullptr,
         Expect::AppendedToOld},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Member> members = packet(false);
        members.back().content = c.inArchive;
        makeOld(archive, members, {}, scratch);
        const std::string oldRaw = rawMember(archive, "duskmoor.dat");
        members.back().content = kept;
        writeWork(members, "");
        // Other chunks and level than the rebuild's own, so that the bytes tell whose they are.
        const fs::path data = root / "deflated";
        DeflateBeside beside(data, {.chunkSize = 65536, .threads = 3, .level = 1});
        ASSERT_TRUE(beside.write({reinterpret_cast<const std::uint8_t*>(c.deflated.data()), c.deflated.size()}));
        auto copy = beside.finish("duskmoor.dat");
        ASSERT_TRUE(copy.has_value());
        const std::string copyRaw = readFile(data);
        if (c.spoil) c.spoil(*copy);
        const std::vector<DeflatedCopy> copies{*copy};

        const RebuildResult result = repackAsAsked({.archivePath = archive, .dir = work,
                                                  .deflated = copies});
        ASSERT_TRUE(result.ok) << result.reason;

        expectRebuilt();
        const std::string raw = rawMember(archive, "duskmoor.dat");
        EXPECT_EQ(raw == copyRaw, c.expect == Expect::Taken);
        EXPECT_EQ(raw == oldRaw, c.expect == Expect::CopiedFromOld);
        const std::size_t half = oldRaw.size() / 2;
        EXPECT_EQ(raw.size() > oldRaw.size() && raw.compare(0, half, oldRaw, 0, half) == 0,
                  c.expect == Expect::AppendedToOld);
        fs::remove(data);
    }
}

// A merge hands over the texts it appends to the .DAT deflated beforehand, as the
// continuation of the archive's member. They go in only while the file holds
// exactly those bytes after the old member's and the old stream ends as the data
// was made for; otherwise the texts are deflated then, or the file compressed whole
// (the data is no stream of its own). Either way the archive holds what a rebuild
// from scratch holds.
TEST_F(IncrementalRepack, TextsDeflatedBeforeTheyWereAppendedAreTakenOnlyWhileTheyFit) {
    const std::string texts = mailText(std::size_t{1} << 20, 92);
    std::string changed = texts;
    changed[texts.size() / 2] ^= 0x20;
    enum class Expect { Taken, DeflatedThen, CompressedWhole };
    struct Case {
        const char* name;
        std::string appended;
        std::function<void(DeflatedCopy&)> spoil;
        bool otherArchive;  // the archive replaced after the copy was made
        Expect expect;
    };
    const Case cases[] = {
        {"the texts as they were deflated", texts, nullptr, false, Expect::Taken},
        {"other texts of the same length", changed, nullptr, false, Expect::DeflatedThen},
        {"more texts than were deflated", texts + "x", nullptr, false, Expect::DeflatedThen},
        {"the data's file shorter than it says", texts,
         [](DeflatedCopy& c) { fs::resize_file(c.path, c.summary.compressedSize - 1); }, false, Expect::DeflatedThen},
        {"the data's file gone", texts, [](DeflatedCopy& c) { fs::remove(c.path); }, false, Expect::DeflatedThen},
        {"made for an old stream that ends elsewhere in its last byte", texts,
         [](DeflatedCopy& c) { c.continues->endBits = (c.continues->endBits + 1) % 8; }, false, Expect::DeflatedThen},
        {"an archive whose .DAT the file does not begin with", texts, nullptr, true, Expect::CompressedWhole},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(work);
        freshDirectory(work);
        std::vector<Member> members = largeMembers();
        makeOld(archive, members, {}, scratch);
        unpackInto(archive, work);
        const fs::path source = root / "source.dat";
        writeFile(source, texts);
        const fs::path data = root / "deflated-texts";
        std::optional<DeflatedCopy> copy =
            ContinuationBeside(work, "duskmoor.dat", source, data, recordOf(work)).finish();
        ASSERT_TRUE(copy.has_value());
        ASSERT_TRUE(copy->continues.has_value());
        if (c.spoil) c.spoil(*copy);
        appendToDat(c.appended);
        if (c.otherArchive) {
            members[0].content = mailText(std::size_t{3} << 20, 93);
            makeOld(archive, members, {}, scratch);
        }
        const std::string oldRaw = rawMember(archive, "duskmoor.dat");
        const std::vector<DeflatedCopy> copies{*copy};
        const RebuildResult result = repackAsAsked({.archivePath = archive, .dir = work,
                                                  .deflated = copies});
        ASSERT_TRUE(result.ok) << result.reason;

        expectRebuilt();
        EXPECT_EQ(result.statistics.continuationsTaken, c.expect == Expect::Taken ? 1u : 0u);
        if (c.expect == Expect::Taken) {
            // It serves that plan alone and goes with the plan's own files.
            EXPECT_FALSE(fs::exists(data));
            // The record left for the next rebuild is that of the member written.
            const auto record = recorded(work, "duskmoor.dat", MemberStream::Kind::Scanned);
            ASSERT_TRUE(record.has_value());
            const zip_stat_t st = statOf(archive, "duskmoor.dat");
            EXPECT_TRUE(record->describes(st.crc, st.size, st.comp_size));
            EXPECT_EQ(record->compressedCrc, testing::crcOf(rawMember(archive, "duskmoor.dat")));
        }
        const std::string raw = rawMember(archive, "duskmoor.dat");
        const std::size_t half = oldRaw.size() / 2;
        EXPECT_EQ(raw.compare(0, half, oldRaw, 0, half) == 0, c.expect != Expect::CompressedWhole);
        fs::remove(source);
        fs::remove(data);
    }
}

// Nothing is made for a file without a record of its member's stream, or one whose
// size is not the record's.
TEST_F(IncrementalRepack, TextsAreDeflatedBeforehandOnlyForAFileItsRecordDescribes) {
    makeOld(archive, largeMembers(), {}, scratch);
    unpackInto(archive, work);
    const fs::path source = root / "source.dat";
    writeFile(source, mailText(100000, 94));
    const fs::path data = root / "deflated-texts";
    EXPECT_TRUE(ContinuationBeside(work, "duskmoor.dat", source, data, recordOf(work)).finish().has_value());
    appendToDat("x");
    EXPECT_FALSE(ContinuationBeside(work, "duskmoor.dat", source, data, recordOf(work)).finish().has_value())
        << "grown";
    dropStream(recordOf(work), "duskmoor.dat", MemberStream::Kind::Scanned);
    fs::resize_file(work / "duskmoor.dat", fs::file_size(work / "duskmoor.dat") - 1);
    EXPECT_FALSE(ContinuationBeside(work, "duskmoor.dat", source, data, recordOf(work)).finish().has_value())
        << "no record";
}

}  // namespace
}  // namespace pakmeld::rebuild

