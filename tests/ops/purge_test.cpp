#include "ops/purge.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ops/archive.h"
#include "ops/destination_lock.h"
#include "ops/messages.h"
#include "ops/op_error.h"
#include "ops/validate.h"
#include "ops/work_copy.h"
#include "packet/codec.h"
#include "rebuild/deflate_beside.h"
#include "rebuild/packed_fill.h"
#include "rebuild/parallel_deflate.h"
#include "rebuild/scan_record.h"
#include "rebuild/stream_field.h"
#include "rebuild/zip_handles.h"
#include "tests/rebuild/deflate_fixtures.h"
#include "tests/support/counting_fault.h"
#include "tests/support/fake_host.h"
#include "tests/support/held_packet.h"
#include "tests/support/op_bench.h"
#include "tests/support/packet_builder.h"
#include "tests/support/tree_snapshot.h"

namespace pakmeld::ops {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using base::IoOp;
using testing::AreaDesc;
using testing::FakeHost;
using testing::MessageDesc;
using testing::PacketDesc;
using testing::readFile;
using testing::ScopedFault;
using testing::TempDir;
using testing::writeFile;

// daysAgo and the Rig's clock share this day, so a message made with daysAgo(n) is n days old to
// the purge whenever the tests run.
constexpr year_month_day kToday{year{2026}, December, day{20}};
using Files = std::map<std::string, std::string>;

// A message date `n` days before the fixed today, in the packets' own form.
std::string daysAgo(int n) {
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // Counting in sys_days carries across month ends, and a negative n gives a future date: 29
    // makes 21 Nov 26, and -3 makes 23 Dec 26.
    const year_month_day d{sys_days{kToday} - days{n}};
    char text[32];
    std::snprintf(text, sizeof text, "%02u %s %02d  12:34:56", static_cast<unsigned>(d.day()),
                  months[static_cast<unsigned>(d.month()) - 1], static_cast<int>(d.year()) % 100);
    return text;
}

// Sender and subject are cut from m.text because the text argument has been moved from by then.
// They carry the first 20 characters of the text, so a header can be matched to its message.
MessageDesc message(std::string date, std::string text, std::string xti = std::string("\x01\x02", 2)) {
    MessageDesc m;
    m.date = std::move(date);
    m.text = std::move(text);
    m.from = "From " + m.text.substr(0, 20);
    m.subject = "About " + m.text.substr(0, 20);
    m.xti = std::move(xti);
    return m;
}

// Three areas: the first keeps two of three, the second loses all, the third keeps one.
PacketDesc mixedPacket() {
    PacketDesc p;
    // The texts add up to 22 bytes and vary in length, so a wrong offset shows. With 30 days the
    // ages 29, -3 and 0 stay; 30, 600 for the blank date, 339 for the unknown month and 127 for
    // August go. Area 4 gets no .MIX record. Each .XTI pair names its message by letter and
    // position.
    p.areas = {
        AreaDesc{.number = "1",
                 .messages = {message(daysAgo(29), "aaaa", "A1"), message(daysAgo(30), "bbbbbb", "B2"),
                              message(daysAgo(-3), "cc", "C3")},
                 .personal = 2},
        AreaDesc{.number = "2",
                 .messages = {message("", "dd", "D4"), message("15 Xyz 26  10:00:00", "eee", "E5")},
                 .personal = 1},
        AreaDesc{.number = "3", .messages = {message(daysAgo(0), "ffff", "F6"), message("15 Aug 26", "g", "G7")}},
        AreaDesc{.number = "4", .inMix = false},
    };
    p.newFiles = std::vector<std::string>{"FILE.ZIP  a file"};
    p.extraFiles = {{"readme.txt", "carried"}};
    return p;
}

// A directory that doesn't exist gives an empty map, the same as an empty one, so tests that must
// tell them apart check fs::exists themselves. Subdirectories are skipped; hidden files are
// included.
Files filesIn(const fs::path& dir) {
    Files files;
    if (!fs::exists(dir)) return files;
    for (const auto& entry : fs::directory_iterator(dir)) {
        if (entry.is_regular_file()) files[entry.path().filename().string()] = readFile(entry.path());
    }
    return files;
}

// The archive's members as files; none when it can't be read.
Files archiveFiles(const fs::path& archive) { return testing::archiveMembers(archive).value_or(Files{}); }

struct MixRow {
    std::string area;
    int totmsgs, numpers, msghptr;
    bool operator==(const MixRow&) const = default;
};

std::vector<MixRow> mixRows(const fs::path& path) {
    std::vector<MixRow> rows;
    for (const auto& r : testing::readMix(path)) {
        rows.push_back({testing::fieldText(r.areanum), packet::bytesToWord(r.totmsgs), packet::bytesToWord(r.numpers),
                        packet::bytesToLong(r.msghptr)});
    }
    return rows;
}

// A header of the input with its text moved to `msgptr`: what the purge must write.
std::string rebased(packet::FtiRecord r, int msgptr) {
    // Nothing but msgptr changes, so comparing the result with the written file also shows that
    // the purge carries the other fields over untouched.
    r.msgptr = *packet::longToBytes(msgptr);
    return testing::bytesOf(r.bytes());
}

// A program directory, a work directory with the destination archive, and the
// scripted host: one fresh set for each case.
struct Rig {
    Rig() {
        session.workRoot = root / "prog";
        session.streamKey = testing::kTestKey;
        session.workPath.value = (root / "packets").string();
        session.destName.value = "duskmoor.999";
        fs::create_directories(session.workRoot);
        fs::create_directories(root / "packets");
    }

    // The packet as destination validation leaves it: the archive, and its files in work2.
    void install(const PacketDesc& p) {
        testing::writePacketArchive(p, session.destArchive());
        testing::writePacketFiles(p, session.work2());
        // Comes last, when archive and files are both there: the record it leaves in work2 ties
        // the copy to this archive. Comparisons with the archive's members leave that record out
        // through withoutOrigin.
        testing::bindWork2(session);
    }

    // The Purge button with this reply, and Yes to the confirmation.
    void purge(std::string reply) {
        // The answers are queued in the order the purge asks, days first, then the confirmation;
        // purgePacket takes them from the host while it runs.
        host.answerText(std::move(reply));
        host.answerYes();
        purgePacket(session, host, clock);
    }

    fs::path work2(const std::string& name) const { return session.work2() / name; }

    // The three dialogs of a run that got past both questions. The 30 in the confirmation is
    // fixed, so this fits purges called with the reply "30".
    std::vector<std::string> questionsThen(const std::string& inform) const {
        return {"ask: Keep messages of last days: [30]",
                "confirm: Do you wont delete messages written more than 30 days ago?", "inform: " + inform};
    }

    // The order of these members matters: host is built from session, so session has to come
    // first, and root outlives both because members are destroyed in reverse.
    TempDir root;
    Session session;
    FakeHost host{session};
    FixedClock clock{kToday};
};

// The archive without an .XTI member, so that the re-extraction makes no file
// operation and the nth one of a kind is the purge's own. The members are in
// upper case: the rewritten ones (duskmoor.mix, ...) are not their namesakes.
struct FailureRig : Rig {
    FailureRig() {
        PacketDesc p = mixedPacket();
        p.upperCaseNames = true;
        // work2 gets an .XTI although the archive won't have one: it is written before withXti is
        // cleared, and the same description then serves for the archive.
        testing::writePacketFiles(p, session.work2());
        p.withXti = false;
        testing::writePacketArchive(p, session.destArchive());
        testing::bindWork2(session);
    }
};

TEST(Purge, KeepsMessagesYoungerThanTheDaysAndRebuildsThePacket) {
    Rig r;
    PacketDesc p = mixedPacket();
    p.extraFiles["OLD.XTI"] = "xx";  // every index and text file goes, whatever its base name
    r.install(p);
    const auto before = testing::readFti(r.work2("duskmoor.fti"));
    const std::string inf = readFile(r.work2("duskmoor.inf"));

    r.purge("30");

    EXPECT_EQ(r.host.dialogs(),
              r.questionsThen("Purge sucessfully. Now destination packet contains 3 messages . 4 were deleted"));
    EXPECT_EQ(r.host.status, "Ready");
    EXPECT_EQ(r.host.busyEntered, 1);
    EXPECT_EQ(r.host.busyDepth, 0);
    EXPECT_FALSE(r.host.busyPointer);

    // Kept: 29 days old, future, today. Deleted: 30 days, blank date, unknown month
    // (January), August. Area 2 stays with no message, at the offset of area 3.
    EXPECT_EQ(mixRows(r.work2("duskmoor.mix")),
              (std::vector<MixRow>{{"1", 2, 2, 0}, {"2", 0, 1, 372}, {"3", 1, 0, 372}}));
    EXPECT_EQ(readFile(r.work2("duskmoor.fti")), rebased(before[0], 0) + rebased(before[2], 4) + rebased(before[5], 6));
    EXPECT_EQ(readFile(r.work2("duskmoor.dat")), "aaaaccffff");
    EXPECT_EQ(readFile(r.work2("duskmoor.xti")), "A1C3F6");
    EXPECT_EQ(readFile(r.work2("duskmoor.inf")), inf);

    const Files inWork2 = filesIn(r.session.work2());
    EXPECT_FALSE(inWork2.contains("OLD.XTI"));
    EXPECT_TRUE(inWork2.contains("readme.txt"));
    EXPECT_TRUE(inWork2.contains("newfiles.bw"));
    EXPECT_EQ(testing::treeDifference(archiveFiles(r.session.destArchive()), testing::withoutRecord(inWork2)), "");
    EXPECT_TRUE(readWorkCopy(r.session.work2()).belongsTo(r.session.destArchive()));
    EXPECT_FALSE(fs::exists(r.session.work3()));
    EXPECT_FALSE(readWorkCopy(r.session.work2()).unfinished);
}

TEST(Purge, CancelledPurgeSaysNothingAndChangesNothing) {
    Rig r;
    struct Case {
        const char* name;
        // No value stands for the Cancel button, an empty string for an empty field that was
        // accepted.
        std::optional<std::string> reply;
        bool askConfirm = false;
    };
    const Case cases[] = {
        {.name = "zero", .reply = "0"},
        {.name = "empty reply", .reply = ""},
        {.name = "Cancel", .reply = std::nullopt},
        {.name = "no number", .reply = "days"},
        // Every message is older than a negative number of days: one Yes emptied the packet.
        {.name = "negative", .reply = "-3"},
        {.name = "negative fraction", .reply = " -0.5"},
        {.name = "answer No", .reply = "30", .askConfirm = true},
    };
    // One packet serves for the whole table. Nothing may change it, so damage done by one case
    // would also fail the ones after it.
    r.install(mixedPacket());
    const std::string archive = readFile(r.session.destArchive());
    const Files inWork2 = filesIn(r.session.work2());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A leftover work3 is put there before each run: a cancelled purge still has to clear it.
        fs::create_directories(r.session.work3());
        writeFile(r.session.work3() / "stale", "left over");
        // A new host for each case, so that dialogs and busy counts start from nothing.
        FakeHost h{r.session};
        h.answerText(c.reply);
        if (c.askConfirm) h.answerNo();
        purgePacket(r.session, h, r.clock);

        std::vector<std::string> expected{"ask: Keep messages of last days: [30]"};
        if (c.askConfirm) expected.push_back("confirm: Do you wont delete messages written more than 30 days ago?");
        EXPECT_EQ(h.dialogs(), expected);
        EXPECT_FALSE(h.answersLeft());
        EXPECT_EQ(h.busyEntered, 0);
        EXPECT_EQ(h.busyDepth, 0);
        EXPECT_EQ(readFile(r.session.destArchive()), archive);
        EXPECT_EQ(testing::treeDifference(filesIn(r.session.work2()), inWork2), "");
        EXPECT_FALSE(fs::exists(r.session.work3()));
    }
}

TEST(Purge, ChecksComeAfterBothQuestionsAndStopTheRun) {
    struct Case {
        const char* name;
        std::function<void(Rig&)> setUp;
        std::string message;
        Files work2After{};  // besides what was there before: the re-extracted .XTI
    };
    PacketDesc noXti = mixedPacket();
    noXti.withXti = false;
    PacketDesc otherBase = mixedPacket();
    otherBase.base = "other";

    const Case cases[] = {
        {.name = "no destination",
         .setUp = [](Rig& t) { t.install(mixedPacket()); t.session.destName.value = "*"; },
         .message = "You must specify a destination file."},
        {.name = "work2 missing, archive without an .XTI",
         .setUp = [&](Rig& t) { testing::writePacketArchive(noXti, t.session.destArchive()); },
         .message = "Please reselect destination file."},
        // An empty work2 is the packet of no archive: the .XTI is not extracted into it.
        {.name = "work2 empty, archive with an .XTI",
         .setUp =
             [](Rig& t) {
                 testing::writePacketArchive(mixedPacket(), t.session.destArchive());
                 fs::create_directories(t.session.work2());
             },
         .message = "Please reselect destination file."},
        {.name = "members named otherwise than the archive",
         .setUp =
             [&](Rig& t) {
                 testing::writePacketArchive(otherBase, t.session.destArchive());
                 testing::writePacketFiles(otherBase, t.session.work2());
                 testing::bindWork2(t.session);
             },
         .message = "Destination file is invalid"},
        {.name = "work2 left half-changed by an earlier run",
         .setUp =
             [](Rig& t) {
                 t.install(mixedPacket());
                 ASSERT_TRUE(markWorkCopyUnfinished(t.session.work2()));
             },
         .message = "Please reselect destination file."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig t;  // a fresh packet for each case
        c.setUp(t);
        const bool hasArchive = fs::exists(t.session.destArchive());
        const std::string archive = hasArchive ? readFile(t.session.destArchive()) : "";
        Files expected = filesIn(t.session.work2());
        expected.merge(Files(c.work2After));

        t.purge("30");

        EXPECT_EQ(t.host.dialogs(), t.questionsThen(c.message));
        EXPECT_EQ(t.host.status, "Unpacking and checking files in progress");
        EXPECT_EQ(t.host.busyDepth, 0);
        EXPECT_FALSE(t.host.busyPointer);
        if (hasArchive) { EXPECT_EQ(readFile(t.session.destArchive()), archive); }
        EXPECT_EQ(testing::treeDifference(filesIn(t.session.work2()), expected), "");
        EXPECT_FALSE(fs::exists(t.session.work3()));
    }
}

TEST(Purge, FractionalDaysKeepWholeDaysBelowThem) {
    Rig r;
    PacketDesc p;
    p.areas = {AreaDesc{.number = "7",
                        .messages = {message(daysAgo(0), "0"), message(daysAgo(1), "1"), message(daysAgo(2), "2"),
                                     message(daysAgo(3), "3")}}};
    r.install(p);
    // Leading blanks and the word after the number are passed over, and the confirmation shows
    // 2.5. Ages 0, 1 and 2 lie below 2.5 and stay; 3 goes.
    r.purge("  2.5 days");
    EXPECT_EQ(r.host.dialogs(), (std::vector<std::string>{
                                  "ask: Keep messages of last days: [30]",
                                  "confirm: Do you wont delete messages written more than 2.5 days ago?",
                                  "inform: Purge sucessfully. Now destination packet contains 3 messages . 1 were deleted",
                              }));
    EXPECT_EQ(readFile(r.work2("duskmoor.dat")), "012");
}

TEST(Purge, LongTextsAreCopiedWholeInPieces) {
    Rig r;
    // Distinct bytes at every position, so that a piece out of place shows.
    const auto text = [](std::size_t size, char seed) {
        std::string t(size, '\0');
        // The pattern repeats after 251 bytes, which doesn't divide 65400: the remainder is 140,
        // so a piece put 65400 bytes too early or too late doesn't match.
        for (std::size_t i = 0; i < size; ++i) t[i] = static_cast<char>(seed + i % 251);
        return t;
    };
    const std::string exact = text(65400, 'a'), oneMore = text(65401, 'b'), twoPieces = text(140000, 'c');
    PacketDesc p;
    p.areas = {AreaDesc{.number = "1",
                        .messages = {message(daysAgo(90), text(70000, 'z')), message(daysAgo(1), exact),
                                     message(daysAgo(1), oneMore), message(daysAgo(1), twoPieces)}}};
    r.install(p);
    r.purge("30");
    // A plain comparison in EXPECT_TRUE keeps a failure from printing 270801 bytes twice. The
    // first message, 70000 bytes and 90 days old, is gone, so the offsets below start at 0 and go
    // on with 65400 and 65400 + 65401 = 130801.
    EXPECT_TRUE(readFile(r.work2("duskmoor.dat")) == exact + oneMore + twoPieces);
    std::vector<int> offsets;
    for (const auto& f : testing::readFti(r.work2("duskmoor.fti"))) offsets.push_back(packet::bytesToLong(f.msgptr));
    EXPECT_EQ(offsets, (std::vector<int>{0, 65400, 130801}));
}

// A member's compressed bytes as they lie in the archive; empty when it can't be read.
std::string rawMember(const fs::path& archive, const std::string& name) {
    const rebuild::ZipHandle z = rebuild::openArchiveForReading(archive);
    if (!z) return {};
    // ZIP_FL_COMPRESSED hands out the compressed bytes as stored, without unpacking them. f is
    // declared after z and so is closed first, while the archive it reads from is still open.
    const rebuild::ZipFileHandle f(zip_fopen(z.get(), name.c_str(), ZIP_FL_COMPRESSED));
    if (!f) return {};
    std::string out;
    char slice[65536];
    // zip_fread gives 0 at the end and a negative number on an error, and either ends the loop.
    for (zip_int64_t n; (n = zip_fread(f.get(), slice, sizeof slice)) > 0;) out.append(slice, static_cast<std::size_t>(n));
    return out;
}

// Texts of several MB, a third of them older than 30 days.
PacketDesc largeTextsPacket() {
    PacketDesc p;
    for (int area = 1; area <= 3; ++area) {
        AreaDesc a{.number = std::to_string(area)};
        for (int i = 0; i < 60; ++i) {
            const auto seed = static_cast<unsigned>(area * 100 + i);
            // Of 60 messages in an area the 20 with i divisible by 3 are 45 days old, so 30 days
            // leave 40, or 120 in three areas. The sizes run from 50000 to 52183 bytes, and the
            // kept texts come to about 6.1 million bytes, more than 4 MiB.
            a.messages.push_back(message(daysAgo(i % 3 == 0 ? 45 : 2), testing::mailText(50000 + i * 37, seed)));
        }
        p.areas.push_back(std::move(a));
    }
    return p;
}

// Kept texts of several MB are compressed on all cores while they are written;
// the archive holds what a rebuild of the purged files from scratch holds, its
// .DAT in more segments (one at each area's texts) at nearly the same size.
TEST(Purge, LargeKeptTextsGoInAsARebuildFromScratchWritesThem) {
    Rig r;
    // Over 4 MiB kept: the texts go in segments.
    r.install(largeTextsPacket());

    r.purge("30");

    ASSERT_EQ(r.host.dialogs(),
              r.questionsThen("Purge sucessfully. Now destination packet contains 120 messages . 60 were deleted"));
    // The kept texts went straight into the deflate: work2's .DAT is left in the new
    // archive, as validation leaves one, and filled from there it holds them.
    const auto packed =
        testing::recordedStream(r.session.work2(), "duskmoor.dat", rebuild::MemberStream::Kind::Packed);
    ASSERT_TRUE(packed.has_value());
    {
        const StreamKey* key = r.session.streamKey ? &*r.session.streamKey : nullptr;
        rebuild::PackedFill fill(r.session.destArchive(), r.session.work2(), "duskmoor.dat", key, *packed);
        ASSERT_TRUE(fill.finish({}));
    }
    Files inWork2 = filesIn(r.session.work2());
    // The work copy's record is no member.
    std::erase_if(inWork2, [](const auto& file) { return file.first.front() == '.'; });
    ASSERT_GT(inWork2.at("duskmoor.dat").size(), rebuild::kSegmentEvery);
    EXPECT_EQ(testing::treeDifference(archiveFiles(r.session.destArchive()), testing::withoutRecord(inWork2)), "");
    const fs::path scratch = r.root / "scratch";
    fs::create_directories(scratch);
    for (const auto& [name, bytes] : testing::withoutRecord(inWork2)) writeFile(scratch / name, bytes);
    const fs::path fresh = r.root / "fresh.999";
    ASSERT_TRUE(repackPacket({.lock = ops::DestinationLock::take(fresh),
                              .archivePath = fresh, .dir = scratch}).ok);
    EXPECT_EQ(testing::treeDifference(archiveFiles(r.session.destArchive()), archiveFiles(fresh)), "");
    const std::string raw = rawMember(r.session.destArchive(), "duskmoor.dat");
    ASSERT_FALSE(raw.empty());
    EXPECT_LE(raw.size(), rawMember(fresh, "duskmoor.dat").size() * 101 / 100);
    EXPECT_FALSE(fs::exists(r.session.work3()));
}

// What a purge with these days makes of `p`, validated from an archive that a
// rebuild with `key` (may be null) wrote, the .DAT left there when the key vouches
// for it: the members of the purged archive, and how many .DATs validation left packed.
struct PackedPurge {
    bool done = false;
    Files members;
    std::string archive;  // its bytes
    std::string shown;    // the host's dialogs, a line each
    std::uint64_t leftPacked = 0;
};

// Who wrote the archive that is purged: a keyed rebuild here, or the BBS (no field).
enum class WrittenBy { Pakmeld, Bbs };

PackedPurge purgeFromArchive(const PacketDesc& p, const std::optional<StreamKey>& key,
                             const std::function<void(Rig&)>& beforePurge = {}, WrittenBy by = WrittenBy::Pakmeld) {
    Rig r;
    const fs::path scratch = r.root / "scratch";
    testing::writePacketFiles(p, scratch);
    EXPECT_TRUE(repackPacket({.lock = ops::DestinationLock::take(r.session.destArchive()),
                              .archivePath = r.session.destArchive(),
                              .dir = scratch,
                              .key = by == WrittenBy::Pakmeld ? key : std::nullopt})
                    .ok);
    r.session.streamKey = key;
    const ValidationResult validated =
        validateDestinationPacket(r.session, r.host, "duskmoor.999", ValidationLock::Take, ScanRecords::Skip);
    EXPECT_EQ(r.session.destName.value, "duskmoor.999");
    PackedPurge out;
    out.leftPacked = validated.statistics.membersLeftPacked;
    if (beforePurge) beforePurge(r);
    out.done = purgePacketDays(r.session, r.host, r.clock, 30).done;
    out.members = archiveFiles(r.session.destArchive());
    out.archive = readFile(r.session.destArchive());
    for (const std::string& line : r.host.dialogs()) out.shown += line + "\n";
    return out;
}

// A .DAT that a keyed rebuild wrote stays in the archive at validation; the purge
// unpacks it concurrently with its pass over the texts and makes the archive it makes of an
// unpacked one.
TEST(Purge, ADatLeftPackedIsUnpackedWhileThePassRuns) {
    const PacketDesc p = largeTextsPacket();
    const PackedPurge plain = purgeFromArchive(p, std::nullopt);
    const PackedPurge packed = purgeFromArchive(p, StreamKey{5, 5, 5});
    ASSERT_TRUE(plain.done);
    ASSERT_TRUE(packed.done);
    EXPECT_EQ(plain.leftPacked, 0u);
    EXPECT_EQ(packed.leftPacked, 1u);
    EXPECT_EQ(testing::treeDifference(packed.members, plain.members), "");
}

// Two areas of texts over 8 MiB in all, so that a rebuild writes the .DAT in three
// segments; each message's age comes from `age` (its area, its place in it).
PacketDesc segmentedTextsPacket(const std::function<int(int, int)>& age) {
    PacketDesc p;
    for (int area = 1; area <= 2; ++area) {
        AreaDesc a{.number = std::to_string(area)};
        for (int i = 0; i < 100; ++i) {
            const auto seed = static_cast<unsigned>(area * 1000 + i);
            a.messages.push_back(message(daysAgo(age(area, i)), testing::mailText(45000 + i * 53, seed)));
        }
        p.areas.push_back(std::move(a));
    }
    return p;
}

// The messages (area, place) whose texts hold the .DAT's byte `offset`, and the one before.
std::vector<std::pair<int, int>> textsAround(const PacketDesc& p, std::uint64_t offset) {
    std::uint64_t at = 0;
    std::pair<int, int> previous{0, -1};
    for (std::size_t area = 0; area < p.areas.size(); ++area) {
        for (std::size_t i = 0; i < p.areas[area].messages.size(); ++i) {
            const std::pair<int, int> here{static_cast<int>(area) + 1, static_cast<int>(i)};
            const std::uint64_t length = p.areas[area].messages[i].text.size();
            if (at <= offset && offset < at + length) return {previous, here};
            at += length;
            previous = here;
        }
    }
    return {};
}

// Where the segments of the .DAT in `archive` (its bytes) start, after the first, as
// its field made with `key` names them; nullopt when the field is not trusted.
std::optional<std::vector<std::uint64_t>> datSegmentStarts(const std::string& archive, const StreamKey& key) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_buffer_create(archive.data(), archive.size(), 0, &error);
    if (source == nullptr) return std::nullopt;
    const rebuild::ZipHandle z(zip_open_from_source(source, ZIP_RDONLY, &error));
    if (!z) {
        zip_source_free(source);
        return std::nullopt;
    }
    const zip_int64_t index = zip_name_locate(z.get(), "duskmoor.dat", ZIP_FL_NOCASE);
    zip_stat_t st;
    if (index < 0 || zip_stat_index(z.get(), static_cast<zip_uint64_t>(index), 0, &st) != 0) return std::nullopt;
    zip_uint16_t length = 0;
    const zip_uint8_t* field = zip_file_extra_field_get_by_id(z.get(), static_cast<zip_uint64_t>(index),
                                                              rebuild::kStreamFieldId, 0, &length, ZIP_FL_CENTRAL);
    if (field == nullptr) return std::nullopt;
    const auto segments = rebuild::trustedStreamSegments({field, length}, key, st.crc, st.size, st.comp_size);
    if (!segments) return std::nullopt;
    std::vector<std::uint64_t> starts;
    for (const rebuild::StreamSegment& segment : *segments) starts.push_back(segment.uncompressedOffset);
    return starts;
}

// Purged from an archive whose .DAT a keyed rebuild wrote in segments, the kept
// stretches that hold whole segments are copied as they are and the texts around the
// deleted ones deflated again; the archive holds what a purge that deflates every
// kept text from scratch makes, whether it deletes nothing, everything, or texts that
// straddle a segment's start, and from a stream in no segments (as a BBS wrote it).
TEST(Purge, KeptStretchesOfASegmentedDatAreCopiedAndTheArchiveIsThatOfAFullRebuild) {
    const PacketDesc probe = segmentedTextsPacket([](int, int) { return 2; });
    const auto straddling = textsAround(probe, rebuild::kSegmentEvery);
    ASSERT_EQ(straddling.size(), 2u);
    struct Case {
        const char* name;
        std::function<int(int, int)> age;
        WrittenBy by;
        // Whether the old segment that starts at 8 MiB stays one, moved by the texts
        // deleted before it: copied, or kept with an archive that stays as it was.
        bool copies;
        std::string report;
    };
    const Case cases[] = {
        {.name = "texts straddling a segment's start deleted",
         .age = [&](int area, int i) {
             const std::pair<int, int> m{area, i};
             return m == straddling[0] || m == straddling[1] ? 45 : 2;
         },
         .by = WrittenBy::Pakmeld,
         .copies = true,
         .report = "Purge sucessfully. Now destination packet contains 198 messages . 2 were deleted"},
        {.name = "the oldest of each area deleted",
         .age = [](int, int i) { return i < 3 ? 45 : 2; },
         .by = WrittenBy::Pakmeld,
         .copies = true,
         .report = "Purge sucessfully. Now destination packet contains 194 messages . 6 were deleted"},
        {.name = "nothing deleted",
         .age = [](int, int) { return 2; },
         .by = WrittenBy::Pakmeld,
         .copies = true,
         .report = "Purge sucessfully. Now destination packet contains 200 messages . 0 were deleted"},
        {.name = "everything deleted",
         .age = [](int, int) { return 45; },
         .by = WrittenBy::Pakmeld,
         .copies = false,
         .report = "Purge sucessfully. Now destination packet contains 0 messages . 200 were deleted"},
        {.name = "a stream in no segments",
         .age = [](int, int i) { return i < 3 ? 45 : 2; },
         .by = WrittenBy::Bbs,
         .copies = false,
         .report = "Purge sucessfully. Now destination packet contains 194 messages . 6 were deleted"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const PacketDesc p = segmentedTextsPacket(c.age);
        const PackedPurge full = purgeFromArchive(p, std::nullopt);
        const PackedPurge segmented = purgeFromArchive(p, StreamKey{7, 7, 7}, {}, c.by);
        ASSERT_TRUE(full.done);
        ASSERT_TRUE(segmented.done);
        EXPECT_EQ(segmented.shown, full.shown);
        EXPECT_NE(segmented.shown.find(c.report), std::string::npos) << segmented.shown;
        EXPECT_EQ(testing::treeDifference(segmented.members, full.members), "");
        std::uint64_t secondArea = 0, at = 0, deletedBefore = 0;
        for (std::size_t area = 0; area < p.areas.size(); ++area) {
            for (std::size_t i = 0; i < p.areas[area].messages.size(); ++i) {
                const std::uint64_t length = p.areas[area].messages[i].text.size();
                const bool kept = c.age(static_cast<int>(area) + 1, static_cast<int>(i)) < 30;
                if (area == 0 && kept) secondArea += length;
                if (!kept && at < 2 * rebuild::kSegmentEvery) deletedBefore += length;
                at += length;
            }
        }
        const auto starts = datSegmentStarts(segmented.archive, StreamKey{7, 7, 7});
        const bool carried =
            starts && std::ranges::find(*starts, 2 * rebuild::kSegmentEvery - deletedBefore) != starts->end();
        EXPECT_EQ(carried, c.copies);
        // A purged .DAT that the purge deflated starts a segment at the second area's
        // kept texts, and 64 KiB into them, where the next purge takes the oldest out.
        if (c.copies && deletedBefore > 0) {
            ASSERT_TRUE(starts.has_value());
            EXPECT_TRUE(std::ranges::is_sorted(*starts));
            EXPECT_NE(std::ranges::find(*starts, secondArea), starts->end());
            EXPECT_NE(std::ranges::find_if(*starts, [&](std::uint64_t at) {
                          return at >= secondArea + rebuild::kMinStreamSegment &&
                                 at < secondArea + rebuild::kMinStreamSegment + 60000;
                      }),
                      starts->end());
        }
    }
}

// Should the member not be what validation found, the purge stops before anything changes.
TEST(Purge, ADatLeftPackedThatDoesNotUnpackStopsThePurge) {
    std::string archiveBefore;
    const PackedPurge spoiled = purgeFromArchive(largeTextsPacket(), StreamKey{5, 5, 5}, [&](Rig& r) {
        WorkCopyRecord record = readWorkCopy(r.session.work2());
        rebuild::MemberStreams streams = streamsOf(record.streams);
        const rebuild::ScanRecord* packed =
            rebuild::findStream(streams, "duskmoor.dat", rebuild::MemberStream::Kind::Packed);
        ASSERT_NE(packed, nullptr);
        rebuild::ScanRecord spoilt = *packed;
        spoilt.summary.crc ^= 1;
        rebuild::keepStream(streams, "duskmoor.dat", rebuild::MemberStream::Kind::Packed, spoilt);
        record.streams = shareStreams(std::move(streams));
        ASSERT_TRUE(writeWorkCopy(r.session.work2(), record));
        archiveBefore = readFile(r.session.destArchive());
    });
    EXPECT_FALSE(spoiled.done);
    EXPECT_NE(spoiled.shown.find("inform: Could not read duskmoor.dat. Operation cancelled: the packet was not changed."),
              std::string::npos)
        << spoiled.shown;
    EXPECT_TRUE(spoiled.archive == archiveBefore);
}

TEST(Purge, MissingOrShortXtiGivesTwoZeroBytesPerKeptMessage) {
    struct Case {
        const char* name;
        std::optional<std::string> xti;  // nullopt: the packet has none
        std::string expected;
    };
    // Three of four messages are kept, so the .XTI has to be 6 bytes long. The first message has
    // the entry A1; entries past the end of the file, and the half entry Z, become two zero bytes.
    const Case cases[] = {
        {.name = "no .XTI", .xti = std::nullopt, .expected = std::string(6, '\0')},
        {.name = "one entry for three messages", .xti = "A1", .expected = "A1" + std::string(4, '\0')},
        {.name = "an odd byte at the end", .xti = "A1Z", .expected = "A1" + std::string(4, '\0')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig t;
        PacketDesc p;
        p.areas = {AreaDesc{.number = "1", .messages = {message(daysAgo(1), "x"), message(daysAgo(40), "y"),
                                                       message(daysAgo(2), "z"), message(daysAgo(3), "w")}}};
        p.withXti = c.xti.has_value();
        // Replaces the .XTI the builder would make from the messages.
        if (c.xti) p.extraFiles["duskmoor.xti"] = *c.xti;
        t.install(p);
        t.purge("30");
        EXPECT_EQ(readFile(t.work2("duskmoor.xti")), c.expected);
        EXPECT_EQ(testing::readArchiveMember(t.session.destArchive(), "duskmoor.xti"), c.expected);
    }
}

TEST(Purge, PurgeThatDeletesNothingRebuildsTheSameFiles) {
    Rig r;
    r.install(mixedPacket());
    const Files inWork2 = filesIn(r.session.work2());
    r.purge("1000");
    EXPECT_EQ(r.host.dialogs().back(),
              "inform: Purge sucessfully. Now destination packet contains 7 messages . 0 were deleted");
    // The archive is a new file, and work2 names it.
    EXPECT_EQ(testing::treeDifference(testing::withoutRecord(filesIn(r.session.work2())), testing::withoutRecord(inWork2)), "");
    EXPECT_EQ(testing::treeDifference(archiveFiles(r.session.destArchive()), testing::withoutRecord(inWork2)), "");
    EXPECT_TRUE(readWorkCopy(r.session.work2()).belongsTo(r.session.destArchive()));
}

TEST(Purge, SecondPurgeWorksOnTheFirstOnesResult) {
    Rig r;
    r.install(mixedPacket());
    r.purge("30");
    FakeHost second{r.session};
    second.answerText("1");
    second.answerYes();
    purgePacket(r.session, second, r.clock);

    // Left: the future message and today's; the 29-day one goes now.
    EXPECT_EQ(second.dialogs().back(),
              "inform: Purge sucessfully. Now destination packet contains 2 messages . 1 were deleted");
    EXPECT_EQ(mixRows(r.work2("duskmoor.mix")),
              (std::vector<MixRow>{{"1", 1, 2, 0}, {"2", 0, 1, 186}, {"3", 1, 0, 186}}));
    EXPECT_EQ(readFile(r.work2("duskmoor.dat")), "ccffff");
    EXPECT_EQ(testing::treeDifference(archiveFiles(r.session.destArchive()), testing::withoutRecord(filesIn(r.session.work2()))), "");
}

// The purged .DAT stays in the new archive, as validation leaves one: the next purge
// of the same work copy fills it from there and keeps the right texts.
TEST(Purge, ASecondPurgeTakesTheTextsOfTheDatTheFirstLeftPacked) {
    const auto age = [](int i) { return i % 3 == 0 ? 45 : i % 10 == 1 ? 10 : 2; };
    PacketDesc p;
    for (int area = 1; area <= 2; ++area) {
        AreaDesc a{.number = std::to_string(area)};
        for (int i = 0; i < 60; ++i) {
            const auto seed = static_cast<unsigned>(area * 100 + i);
            a.messages.push_back(message(daysAgo(age(i)), testing::mailText(50000 + i * 37, seed)));
        }
        p.areas.push_back(std::move(a));
    }
    const auto kept = [&](int days) {
        std::string texts;
        for (const AreaDesc& a : p.areas) {
            for (int i = 0; i < 60; ++i) {
                if (age(i) < days) texts += a.messages[static_cast<std::size_t>(i)].text;
            }
        }
        return texts;
    };
    Rig r;
    r.install(p);
    r.purge("30");
    ASSERT_EQ(r.host.dialogs().back(),
              "inform: Purge sucessfully. Now destination packet contains 80 messages . 40 were deleted");
    ASSERT_TRUE(testing::recordedStream(r.session.work2(), "duskmoor.dat", rebuild::MemberStream::Kind::Packed));
    EXPECT_TRUE(archiveFiles(r.session.destArchive()).at("duskmoor.dat") == kept(30)) << "the kept texts differ";

    FakeHost second{r.session};
    second.answerText("5");
    second.answerYes();
    purgePacket(r.session, second, r.clock);
    EXPECT_EQ(second.dialogs().back(),
              "inform: Purge sucessfully. Now destination packet contains 72 messages . 8 were deleted");
    EXPECT_TRUE(archiveFiles(r.session.destArchive()).at("duskmoor.dat") == kept(5)) << "the kept texts differ";
}

TEST(Purge, GaugeStepsEveryFifteenthMessageOfAnArea) {
    Rig r;
    // Records the gauge and the yields in the order they happen.
    struct RecordingHost : FakeHost {
        using FakeHost::FakeHost;
        std::vector<std::string> events;
        void setGauge(int value, int maximum) override {
            FakeHost::setGauge(value, maximum);
            events.push_back(std::to_string(value) + "/" + std::to_string(maximum));
        }
        void yield() override {
            FakeHost::yield();
            // Yields before the first gauge call are dropped and runs of them count as one, so the
            // list shows the order of steps and yields, not how often the purge yields.
            if (!events.empty() && events.back() != "yield") events.push_back("yield");
        }
    } h{r.session};
    PacketDesc p;
    for (const char* area : {"1", "2"}) {
        AreaDesc a{.number = area};
        for (int i = 0; i < 20; ++i) a.messages.push_back(message(daysAgo(i % 2 == 0 ? 1 : 99), "t"));
        p.areas.push_back(a);
    }
    r.install(p);
    h.answerText("30");
    h.answerYes();
    purgePacket(r.session, h, r.clock);

    // 40 messages: the maximum is 8, one step at the 15th message of each area,
    // each followed by a yield, and the maximum at the end.
    std::vector<std::string> gauge;
    // The gauge goes up by 15 / 5 = 3 at each step, toward 40 / 5 = 8. Messages 16 to 20 of an
    // area bring no step of their own, so the jump from 6 to 8 is the final call.
    std::copy_if(h.events.begin(), h.events.end(), std::back_inserter(gauge),
                 [](const std::string& e) { return e != "yield"; });
    EXPECT_EQ(gauge, (std::vector<std::string>{"0/8", "3/8", "6/8", "8/8"}));
    // The next check reads six events, so a shorter list has to stop the test here.
    ASSERT_GE(h.events.size(), 6u);
    EXPECT_EQ(std::vector<std::string>(h.events.begin(), h.events.begin() + 6),
              (std::vector<std::string>{"0/8", "3/8", "yield", "6/8", "yield", "8/8"}));
}

TEST(Purge, DamagedPacketStopsBeforeAnythingChanges) {
    struct Case {
        const char* name;
        std::function<void(Files&)> damage;
        std::string message;
    };
    // The work copy breaks the rule book: it was changed since its validation.
    const std::string reselect = "Please reselect destination file.";
    auto setCount = [](Files& f, std::size_t record, int count) {
        const auto bytes = *packet::wordToBytes(count);
        f["duskmoor.mix"][record * packet::MixRecord::kSize + 6] = static_cast<char>(bytes[0]);
        f["duskmoor.mix"][record * packet::MixRecord::kSize + 7] = static_cast<char>(bytes[1]);
    };
    const Case cases[] = {
        {.name = "counts beyond the .FTI",
         .damage = [](Files& f) { f["duskmoor.fti"].resize(4 * packet::FtiRecord::kSize); },
         .message = reselect},
        {.name = "torn last header",
         .damage = [](Files& f) { f["duskmoor.fti"].resize(7 * packet::FtiRecord::kSize - 1); },
         .message = reselect},
        {.name = "text beyond the .DAT", .damage = [](Files& f) { f["duskmoor.dat"].resize(9); }, .message = reselect},
        // Each of these dropped messages without a word.
        {.name = "counts that cover fewer headers than the .FTI holds",
         .damage = [&](Files& f) { setCount(f, 0, 1); },
         .message = reselect},
        {.name = "a .MIX without a record beside headers", .damage = [](Files& f) { f["duskmoor.mix"] = ""; },
         .message = reselect},
        {.name = "a .MIX shorter than a record", .damage = [](Files& f) { f["duskmoor.mix"] = std::string(10, '7'); },
         .message = reselect},
        {.name = "an area number that repeats the one before it",
         .damage =
             [](Files& f) {
                 std::copy_n(f["duskmoor.mix"].begin(), 6, f["duskmoor.mix"].begin() + packet::MixRecord::kSize);
             },
         .message = reselect},
        {.name = "msgptr of 2^31 and more",
         .damage =
             [](Files& f) {
                 f["duskmoor.fti"][170 + 3] = static_cast<char>(0x80);  // first header's msgptr
             },
         .message = reselect},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig t;
        Files files = testing::packetFiles(mixedPacket());
        c.damage(files);
        testing::writeArchive(t.session.destArchive(), files);
        fs::create_directories(t.session.work2());
        for (const auto& [name, content] : files) writeFile(t.work2(name), content);
        testing::bindWork2(t.session);
        const std::string archive = readFile(t.session.destArchive());

        t.purge("30");

        EXPECT_EQ(t.host.dialogs(), t.questionsThen(c.message));
        EXPECT_EQ(readFile(t.session.destArchive()), archive);
        EXPECT_EQ(testing::treeDifference(testing::withoutRecord(filesIn(t.session.work2())), files), "");
        EXPECT_FALSE(fs::exists(t.session.work3()));
        EXPECT_THROW(countPurge(t.session, t.clock, 30), OpError);
    }
}

TEST(Purge, PacketWithoutMessagesGivesAnEmptyIndex) {
    Rig t;
    PacketDesc p = mixedPacket();
    // An empty .MIX is refused beside headers, as in the damaged cases, but here the .FTI is empty
    // as well and the packet counts as one with 0 messages.
    p.extraFiles["duskmoor.mix"] = "";
    p.extraFiles["duskmoor.fti"] = "";
    p.extraFiles["duskmoor.xti"] = "";
    p.extraFiles["duskmoor.dat"] = "";
    t.install(p);
    t.purge("30");
    EXPECT_EQ(t.host.dialogs().back(),
              "inform: Purge sucessfully. Now destination packet contains 0 messages . 0 were deleted");
    EXPECT_EQ(readFile(t.work2("duskmoor.mix")), "");
    EXPECT_EQ(readFile(t.work2("duskmoor.fti")), "");
    EXPECT_EQ(readFile(t.work2("duskmoor.dat")), "");
}

TEST(Purge, DestinationWithoutDotIsNamedByItsWholeName) {
    Rig r;
    r.session.destName.value = "duskmoor";
    r.install(mixedPacket());
    r.purge("30");
    EXPECT_EQ(r.host.dialogs().back(),
              "inform: Purge sucessfully. Now destination packet contains 3 messages . 4 were deleted");
    EXPECT_EQ(readFile(r.work2("duskmoor.dat")), "aaaaccffff");
    EXPECT_EQ(testing::treeDifference(archiveFiles(r.root / "packets" / "duskmoor"),
                                      testing::withoutRecord(filesIn(r.session.work2()))),
              "");
}

TEST(Purge, FailedWriteRenameOrRebuildLeavesArchiveAndWork2AsTheyWere) {
    struct Case {
        const char* name;
        IoOp op;
        int nth;
        std::string message;
    };
    const Case cases[] = {
        {.name = "writing the new index", .op = IoOp::Write, .nth = 1,
         .message = "Could not write duskmoor.fti (disk full or write-protected?). Operation cancelled: the packet was "
                    "not changed."},
        {.name = "flushing the new files", .op = IoOp::Sync, .nth = 1,
         .message = "Could not write duskmoor.mix (disk full or write-protected?). Operation cancelled: the packet was "
                    "not changed."},
        // The first rename puts the marked record of the work copy in place.
        {.name = "moving an old file aside", .op = IoOp::Rename, .nth = 2,
         .message = "Could not rename DUSKMOOR.DAT. Operation cancelled: the packet was not changed."},
        {.name = "moving a new file in", .op = IoOp::Rename, .nth = 7,
         .message = "Could not rename duskmoor.fti. Operation cancelled: the packet was not changed."},
        {.name = "rebuilding the archive", .op = IoOp::Archive, .nth = 1,
         .message = "Could not write the packet duskmoor.999. The previous packet is unchanged."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FailureRig t;
        const std::string archive = readFile(t.session.destArchive());
        const Files inWork2 = filesIn(t.session.work2());
        {
            ScopedFault fault(c.op, c.nth);
            t.purge("30");
            EXPECT_EQ(fault.failed(), 1);
        }
        EXPECT_EQ(t.host.dialogs(), t.questionsThen(c.message));
        EXPECT_EQ(readFile(t.session.destArchive()), archive);
        EXPECT_EQ(testing::treeDifference(filesIn(t.session.work2()), inWork2), "");
        EXPECT_FALSE(readWorkCopy(t.session.work2()).unfinished);
        EXPECT_FALSE(fs::exists(t.session.work3()));
        EXPECT_EQ(t.host.busyDepth, 0);
    }
}

// Whatever single file operation fails, the purge either completes or leaves the
// archive and work2 exactly as they were, and says which.
TEST(Purge, AnySingleFailureEndsInTheOldOrTheNewPacket) {
    Rig r;
    r.install(mixedPacket());
    r.purge("30");
    ASSERT_EQ(r.host.dialogs().back(),
              "inform: Purge sucessfully. Now destination packet contains 3 messages . 4 were deleted");
    const Files purgedArchive = archiveFiles(r.session.destArchive());
    const Files purgedWork2 = filesIn(r.session.work2());

    int completed = 0, stopped = 0;
    for (IoOp op : {IoOp::Open, IoOp::Read, IoOp::Write, IoOp::Flush, IoOp::Rename, IoOp::Copy, IoOp::Remove,
                    IoOp::MakeDir, IoOp::Archive, IoOp::Sync}) {
        for (int nth = 1;; ++nth) {
            SCOPED_TRACE(::testing::Message() << "operation " << testing::ioOpName(op) << ", failing the " << nth);
            Rig t;
            t.install(mixedPacket());
            const std::string archive = readFile(t.session.destArchive());
            const Files inWork2 = filesIn(t.session.work2());
            int failed = 0;
            {
                ScopedFault fault(op, nth);
                t.purge("30");
                failed = fault.failed();
            }
            if (failed == 0) break;  // past the last operation of this kind
            const std::string report = t.host.dialogs().back();
            if (report.rfind("inform: Purge sucessfully.", 0) == 0) {
                ++completed;
                EXPECT_EQ(testing::treeDifference(archiveFiles(t.session.destArchive()), purgedArchive), "");
                Files now = filesIn(t.session.work2());
                // Each rig's record names its own archive.
                EXPECT_EQ(testing::treeDifference(testing::withoutRecord(now), testing::withoutRecord(purgedWork2)), "");
            } else {
                ++stopped;
                EXPECT_EQ(t.host.dialogs().size(), 3u) << report;
                EXPECT_EQ(readFile(t.session.destArchive()), archive);
                EXPECT_EQ(testing::treeDifference(filesIn(t.session.work2()), inWork2), "");
            }
        }
    }
    // Both endings were reached: the sweep went through the run, not around it.
    EXPECT_GT(completed, 0);
    EXPECT_GT(stopped, 0);
}

TEST(Purge, CountIsADryRun) {
    Rig r;
    r.install(mixedPacket());
    const Files inWork2 = filesIn(r.session.work2());
    const PurgeCount count = countPurge(r.session, r.clock, 30);
    EXPECT_EQ(count.total, 7);
    EXPECT_EQ(count.kept, 3);
    // Ages -3 and 0 lie below 2.5; the message of 29 days no longer counts as kept.
    EXPECT_EQ(countPurge(r.session, r.clock, 2.5).kept, 2);
    EXPECT_EQ(testing::treeDifference(filesIn(r.session.work2()), inWork2), "");
    EXPECT_FALSE(fs::exists(r.session.work3()));
}

}  // namespace
}  // namespace pakmeld::ops
