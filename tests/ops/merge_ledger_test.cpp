// A source merged once is merged once: the destination's archive lists the sources
// merged into it, signed with the user's key, and a later merge asks before it
// merges one of them again; one not merged again stays where it is.
#include "ops/merge_ledger.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <cstdlib>
#include <functional>

#include "ops/archive.h"
#include "ops/clock.h"
#include "ops/merge_driver.h"
#include "ops/messages.h"
#include "ops/purge.h"
#include "ops/validate.h"
#include "packet/records.h"
#include "rebuild/merge_ledger.h"
#include "tests/support/op_bench.h"

namespace pakmeld::ops {
namespace {

using namespace std::chrono;
using namespace pakmeld::testing;

constexpr const char* kDest = "duskmoor.999";
const StreamKey kKey{4, 8, 15, 16, 23, 42};
const StreamKey kOtherKey{42, 23, 16, 15, 8, 4};
const FixedClock kToday{year{2026} / December / 20};

// Counted back from kToday, 20 Dec 26, the second message is 80 days old and the first one day, so
// a purge of 30 days takes away exactly one message of this packet.
PacketDesc destinationPacket() {
    return packetOf({area("1", "GENERAL", {datedMessage("19 Dec 26  10:00:00", "new"),
                                           datedMessage("01 Oct 26  10:00:00", "old")})});
}

// The source as a reader marked it: the same messages, other flags in its .XTI.
PacketDesc sourcePacket(const std::string& xti = "xx") {
    return packetOf({area("2", "TECH", {message("s1", "first text", xti), message("s2", "second text", xti)})});
}

// The .FTI holds one record of fixed size for a message, so its length divided by that size is the
// number of messages.
std::size_t messagesIn(const fs::path& archive) {
    return readArchiveMember(archive, "duskmoor.fti").size() / packet::FtiRecord::kSize;
}

bool zipAvailable() { return std::system("command -v zip >/dev/null 2>&1") == 0; }

// What a reader does when it writes its marks back: Info-ZIP's zip replaces the
// archive's .XTI member.
void writeBackReaderMarks(const fs::path& archive) {
    TempDir t;
    std::string xti = readArchiveMember(archive, "duskmoor.xti");
    ASSERT_FALSE(xti.empty());
    xti[0] = static_cast<char>(xti[0] ^ 0x01);
    writeFile(t / "duskmoor.xti", xti);
    // zip stores a file under the path it is given, so the command first enters the directory; the
    // bare name then matches the archive's member and replaces it instead of adding a second one.
    const std::string command = "cd '" + t.path().string() + "' && zip -q '" + archive.string() + "' duskmoor.xti";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// The ledger field of the archive's .INF entry, changed by `edit` and written back.
void editLedgerField(const fs::path& archive, const std::function<void(std::vector<std::uint8_t>&)>& edit) {
    // The ledger sits in an extra field of the .INF entry, in the archive's central directory. The
    // field is copied out, edited and set again, and the members' data is not touched. A failed
    // ASSERT leaves just this function, so the caller goes on.
    int error = 0;
    zip_t* za = zip_open(archive.c_str(), 0, &error);
    ASSERT_NE(za, nullptr);
    const zip_int64_t inf = zip_name_locate(za, "duskmoor.inf", 0);
    ASSERT_GE(inf, 0);
    const auto at = static_cast<zip_uint64_t>(inf);
    zip_uint16_t length = 0;
    const zip_uint8_t* field =
        zip_file_extra_field_get_by_id(za, at, rebuild::kLedgerFieldId, 0, &length, ZIP_FL_CENTRAL);
    ASSERT_NE(field, nullptr) << "no ledger to edit";
    // A copy is needed because `field` points into memory that libzip owns, and `edit` may change
    // the length.
    std::vector<std::uint8_t> bytes(field, field + length);
    edit(bytes);
    ASSERT_EQ(zip_file_extra_field_set(za, at, rebuild::kLedgerFieldId, 0, bytes.data(),
                                       static_cast<zip_uint16_t>(bytes.size()), ZIP_FL_CENTRAL),
              0);
    // libzip writes the change to the file here; before this call the archive on disk is as it
    // was.
    ASSERT_EQ(zip_close(za), 0);
}

// A merging bench with the user's key, the destination validated and one source merged.
struct MergedOnce {
    OpBench b;
    std::int64_t mergedAt = 0;

    // Leaves a destination of 4 messages, a source that is still there and a ledger with one
    // entry. The checks are EXPECT because ASSERT cannot be used in a constructor, hence the test
    // for an empty ledger before back().
    MergedOnce() {
        b.session.streamKey = kKey;
        b.session.keepUndo = false;
        b.setDestination(kDest, destinationPacket());
        b.addSource("duskmoor.mo1", sourcePacket());
        b.host.answerNo();  // keep the source
        EXPECT_TRUE(mergePackets(b.session, b.host, b.list).completed);
        const auto ledger = readLedger(b.archive(kDest), kDest, kKey);
        EXPECT_EQ(ledger.size(), 1u);
        if (!ledger.empty()) mergedAt = ledger.back().mergedAt;
        // The first merge's dialogs and questions go, so a test sees just what came after.
        b.host.transcript.clear();
        b.host.questions.clear();
    }

    // Selects exactly the named sources. An archive that a test wrote straight into the directory
    // is not in the list yet and gets an entry here.
    void select(const std::vector<std::string>& names) {
        for (auto& e : b.list.entries) e.selected = false;
        for (const std::string& name : names) {
            bool found = false;
            for (auto& e : b.list.entries) {
                if (e.name == name) found = e.selected = true;
            }
            if (!found) b.addEntry(name, true);
        }
    }

    // The destination chosen again, as after another program changed its archive.
    void reselect() { validateDestinationPacket(b.session, b.host, kDest); }
};

// A row merges one source, runs `between`, and offers `source` for a second merge. A recognised
// source brings one question, gets No and adds nothing. One not recognised is merged without that
// question. Either way the source's file must keep its bytes.
TEST(MergeLedgerTest, ASourceMergedBeforeIsRecognisedWhereverItsArchiveWent) {
    struct Case {
        const char* name;
        // What happens between the first merge and the second; the second merges `source`.
        std::function<void(MergedOnce&)> between;
        std::string source = "duskmoor.mo1";
        bool recognised = true;
        bool needsZip = false;
    };
    const Case cases[] = {
        {.name = "the same file again", .between = [](MergedOnce&) {}},
        {.name = "the same messages under another name",
         .between = [](MergedOnce& m) { fs::copy_file(m.b.archive("duskmoor.mo1"), m.b.archive("duskmoor.tu1")); },
         .source = "duskmoor.tu1"},
        {.name = "the same messages that a reader marked",
         .between = [](MergedOnce& m) { writePacketArchive(sourcePacket("yy"), m.b.archive("duskmoor.tu1")); },
         .source = "duskmoor.tu1"},
        {.name = "other messages",
         .between =
             [](MergedOnce& m) {
                 writePacketArchive(packetOf({area("2", "TECH", {message("s1", "other text")})}),
                                    m.b.archive("duskmoor.tu1"));
             },
         .source = "duskmoor.tu1",
         .recognised = false},
        {.name = "after a purge of the destination",
         .between =
             [](MergedOnce& m) {
                 // The purge takes the message of 1 Oct, 4 down to 3, and rewrites the archive;
                 // the ledger has to come through that.
                 ASSERT_TRUE(purgePacketDays(m.b.session, m.b.host, kToday, 30).done);
                 ASSERT_EQ(messagesIn(m.b.archive(kDest)), 3u) << "the purge removed nothing";
                 m.b.host.transcript.clear();
             }},
        {.name = "after a reader wrote its marks back with zip",
         .between =
             [](MergedOnce& m) {
                 writeBackReaderMarks(m.b.archive(kDest));
                 m.reselect();
             },
         .needsZip = true},
        {.name = "after the window renamed the destination to 999",
         .between =
             [](MergedOnce& m) {
                 // The ledger has to go with the file through both renames. The Yes is queued
                 // before validation because the host takes its answers from a queue.
                 fs::rename(m.b.archive(kDest), m.b.archive("duskmoor.tu9"));
                 m.b.host.answerYes();  // rename it to duskmoor.999
                 validateDestinationPacket(m.b.session, m.b.host, "duskmoor.tu9");
                 ASSERT_EQ(m.b.session.destName.value, kDest);
             }},
        {.name = "in a copy of the destination in another directory",
         .between =
             [](MergedOnce& m) {
                 // Destination and source are both copied to the new directory, and the session
                 // and the list are pointed there, so the second merge works on other paths than
                 // the first.
                 const fs::path elsewhere = m.b.temp / "elsewhere";
                 fs::create_directory(elsewhere);
                 fs::copy_file(m.b.archive(kDest), elsewhere / kDest);
                 fs::copy_file(m.b.archive("duskmoor.mo1"), elsewhere / "duskmoor.mo1");
                 m.b.session.workPath.set(elsewhere.string(), Session::kWorkPathWidth);
                 m.b.list.directory = elsewhere.string();
                 m.reselect();
             }},
        {.name = "signed with another key",
         .between = [](MergedOnce& m) { m.b.session.streamKey = kOtherKey; },
         .recognised = false},
        {.name = "with a ledger changed by hand",
         .between =
             [](MergedOnce& m) {
                 // The date of the source, made older.
                 editLedgerField(m.b.archive(kDest), [](std::vector<std::uint8_t>& f) { f.at(3 + 32) ^= 0x01; });
                 m.reselect();
             },
         .recognised = false},
        {.name = "with a ledger cut short",
         .between =
             [](MergedOnce& m) {
                 // One byte less at the end makes the whole ledger count for nothing, not just its
                 // last entry.
                 editLedgerField(m.b.archive(kDest), [](std::vector<std::uint8_t>& f) { f.pop_back(); });
                 m.reselect();
             },
         .recognised = false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A missing zip counts as a failure, not as a skipped row, and the other rows still run.
        if (c.needsZip && !zipAvailable()) {
            ADD_FAILURE() << "Info-ZIP's zip is not installed";
            continue;
        }
        MergedOnce m;
        ASSERT_EQ(messagesIn(m.b.archive(kDest)), 4u);
        c.between(m);
        // Built from the session's work path because one row moves it to another directory.
        const fs::path dest = fs::path(m.b.session.workPath.value) / kDest;
        const std::size_t before = messagesIn(dest);
        const std::string sourceBytes = readFile(fs::path(m.b.session.workPath.value) / c.source);
        m.select({c.source});
        m.b.host.transcript.clear();
        m.b.host.questions.clear();
        if (c.recognised) {
            // One answer is queued in either branch. If the expected question were not asked, the
            // answer would be left over and the last check would fail.
            m.b.host.answerNo();  // not again
            const MergeOutcome outcome = mergePackets(m.b.session, m.b.host, m.b.list);
            EXPECT_FALSE(outcome.completed);
            EXPECT_FALSE(outcome.stopped);
            ASSERT_EQ(outcome.alreadyMerged.size(), 1u);
            EXPECT_EQ(outcome.alreadyMerged[0].name, c.source);
            EXPECT_EQ(outcome.alreadyMerged[0].mergedAt, m.mergedAt);
            EXPECT_TRUE(outcome.alreadyMerged[0].asked);
            EXPECT_EQ(m.b.host.dialogs(),
                      std::vector<std::string>{"confirm: " + msg::mergeAgainQuestion(c.source, m.mergedAt).en});
            EXPECT_EQ(m.b.host.questions, std::vector<Question>{Question::MergeAgain});
            EXPECT_EQ(messagesIn(dest), before);
        } else {
            m.b.host.answerNo();  // keep the source
            const MergeOutcome outcome = mergePackets(m.b.session, m.b.host, m.b.list);
            EXPECT_TRUE(outcome.completed);
            EXPECT_TRUE(outcome.alreadyMerged.empty());
            EXPECT_EQ(m.b.host.questions, std::vector<Question>{Question::DeleteMergedSources});
            // The rows add different numbers of messages, one for the other text and two
            // elsewhere, so the check asks for more and not for a fixed count.
            EXPECT_GT(messagesIn(dest), before);
        }
        EXPECT_EQ(readFile(fs::path(m.b.session.workPath.value) / c.source), sourceBytes);
        EXPECT_FALSE(m.b.host.answersLeft());
    }
}

// Info-ZIP's unzip and Python's zipfile pass over the ledger, as ZIP readers do
// with extra fields they do not know, and read every member whole.
TEST(MergeLedgerTest, ZipReadersReadAnArchiveWithALedger) {
    MergedOnce m;
    const std::string archive = m.b.archive(kDest).string();
    // The braces group the command, so the redirection covers both halves of `a && b` and not just
    // the last.
    const auto quiet = [](const std::string& command) {
        return std::system(("{ " + command + "; } >/dev/null 2>&1").c_str());
    };
    ASSERT_EQ(quiet("command -v unzip && command -v python3"), 0) << "unzip and python3 are test tools";
    ASSERT_FALSE(readLedger(archive, kDest, kKey).empty());
    EXPECT_EQ(quiet("unzip -tqq '" + archive + "'"), 0) << "unzip -t";
    // testzip() gives the name of the first bad member, or None. The script goes to the shell in
    // double quotes, so it has to keep to single quotes inside.
    const std::string python =
        "import sys, zipfile\n"
        "z = zipfile.ZipFile(sys.argv[1])\n"
        "sys.exit(1 if z.testzip() is not None or len(z.read('duskmoor.inf')) == 0 else 0)\n";
    EXPECT_EQ(quiet("python3 -c \"" + python + "\" '" + archive + "'"), 0) << "zipfile";
}

// Yes to the question merges the source again, and the ledger then dates it from
// that merge; Enter would have said No.
TEST(MergeLedgerTest, YesMergesASourceAgainAndDatesItAnew) {
    EXPECT_FALSE(yesByDefault(Question::MergeAgain));
    MergedOnce m;
    m.select({"duskmoor.mo1"});
    // Answers are taken in the order of the questions: first the one about merging again, then the
    // one about deleting.
    m.b.host.answerYes();  // again
    m.b.host.answerNo();   // keep the source
    const MergeOutcome outcome = mergePackets(m.b.session, m.b.host, m.b.list);
    EXPECT_TRUE(outcome.completed);
    EXPECT_TRUE(outcome.alreadyMerged.empty());
    EXPECT_EQ(m.b.host.questions, (std::vector<Question>{Question::MergeAgain, Question::DeleteMergedSources}));
    // 2 of the destination, 2 of the first merge and the same 2 again.
    EXPECT_EQ(messagesIn(m.b.archive(kDest)), 6u);
    const auto ledger = readLedger(m.b.archive(kDest), kDest, kKey);
    // The second merge adds an entry and does not replace the first; both carry the same identity.
    ASSERT_EQ(ledger.size(), 2u);
    EXPECT_EQ(ledger[0].identity, ledger[1].identity);
    // Two merges can fall on the same clock reading, so equal dates are allowed.
    EXPECT_GE(ledger[1].mergedAt, m.mergedAt);
}

// A source not merged again is never deleted, not by Yes to the closing question,
// nor by a deletion agreed beforehand; the sources merged in the same run are.
TEST(MergeLedgerTest, ASourceNotMergedAgainIsKeptWhateverTheDeletion) {
    struct Case {
        const char* name;
        SourceDeletion deletion;
        // A deletion agreed beforehand brings no closing question, so that row has a single
        // answer.
        std::vector<bool> answers;  // MergeAgain, then DeleteMergedSources when asked
    };
    const Case cases[] = {
        {"Yes to the deletion", SourceDeletion::Ask, {false, true}},
        {"the deletion agreed beforehand", SourceDeletion::Agreed, {false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MergedOnce m;
        const std::string kept = readFile(m.b.archive("duskmoor.mo1"));
        // A source new to the destination, with one message: the run completes, and 4 and 1 make
        // the 5 checked below.
        writePacketArchive(packetOf({area("3", "NEWS", {message("n1", "news")})}), m.b.archive("duskmoor.tu1"));
        m.select({"duskmoor.mo1", "duskmoor.tu1"});
        for (bool yes : c.answers) yes ? m.b.host.answerYes() : m.b.host.answerNo();
        const MergeOutcome outcome = mergePackets(m.b.session, m.b.host, m.b.list, c.deletion);
        EXPECT_TRUE(outcome.completed);
        ASSERT_EQ(outcome.alreadyMerged.size(), 1u);
        EXPECT_EQ(outcome.alreadyMerged[0].entry, 0);
        EXPECT_EQ(messagesIn(m.b.archive(kDest)), 5u);
        EXPECT_EQ(readFile(m.b.archive("duskmoor.mo1")), kept);
        EXPECT_FALSE(fs::exists(m.b.archive("duskmoor.tu1")));
        EXPECT_FALSE(m.b.host.answersLeft());
    }
}

// Two names for one packet in one run: merged once, the second said to be kept,
// and kept by the deletion of the first.
TEST(MergeLedgerTest, TwoNamesForOnePacketInOneRunAreMergedOnce) {
    struct Case {
        const char* name;
        // Without a key there is no signed ledger to rely on, so the second name has to be
        // recognised from the run itself.
        std::optional<StreamKey> key;
    };
    const Case cases[] = {{"with the user's key", kKey}, {"without a key", std::nullopt}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OpBench b;
        b.session.streamKey = c.key;
        b.session.keepUndo = false;
        b.setDestination(kDest, destinationPacket());
        b.addSource("duskmoor.mo1", sourcePacket());
        b.addSource("duskmoor.tu1", sourcePacket("yy"));
        const std::string second = readFile(b.archive("duskmoor.tu1"));
        // One answer is enough: the repeated source is announced and not asked about, so `asked`
        // is false and the sole question is the deletion.
        b.host.answerYes();  // delete the merged sources
        const MergeOutcome outcome = mergePackets(b.session, b.host, b.list);
        EXPECT_TRUE(outcome.completed);
        ASSERT_EQ(outcome.alreadyMerged.size(), 1u);
        const AlreadyMerged& skipped = outcome.alreadyMerged[0];
        EXPECT_EQ(skipped.name, "duskmoor.tu1");
        EXPECT_FALSE(skipped.asked);
        EXPECT_EQ(b.host.dialogs(),
                  (std::vector<std::string>{"inform: " + msg::alreadyMergedKept("duskmoor.tu1", skipped.mergedAt).en,
                                            "confirm: " + msg::mergeDone(4).en}));
        // 2 and 2; a repeated merge would make it 6.
        EXPECT_EQ(messagesIn(b.archive(kDest)), 4u);
        EXPECT_FALSE(fs::exists(b.archive("duskmoor.mo1")));
        EXPECT_EQ(readFile(b.archive("duskmoor.tu1")), second);
    }
}

// The ledger's bytes: trusted only whole and made with the user's key, holding
// the most recent sources only.
std::vector<LedgerSource> sources(int count) {
    // The identity bytes wrap at 256, so with 300 sources the numbers 0 and 256 share an identity
    // and differ in mergedAt alone. The dates rise with n, so the newest source stands last.
    std::vector<LedgerSource> out;
    for (int n = 0; n < count; ++n) {
        LedgerSource s;
        for (std::size_t i = 0; i < s.identity.size(); ++i) s.identity[i] = static_cast<std::uint8_t>(n + i);
        s.mergedAt = 1'800'000'000 + n;
        out.push_back(s);
    }
    return out;
}

TEST(MergeLedgerBytes, GiveBackTheMostRecentSourcesTheyWereMadeWith) {
    struct Case {
        const char* name;
        int count;
    };
    // With 300 sources and room for 256, the oldest 44 fall away. No sources at all must still
    // give bytes that are trusted and hold an empty list.
    const Case cases[] = {{"none", 0}, {"one", 1}, {"as many as it holds", 256}, {"more", 300}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<LedgerSource> all = sources(c.count);
        const std::vector<std::uint8_t> bytes = ledgerBytes(all, kKey);
        ASSERT_FALSE(bytes.empty());
        // The length of a ZIP entry's extra data is a 16-bit number, at most 65,535, and a field
        // spends 4 bytes of it on its id and size.
        EXPECT_LE(bytes.size(), 65535u - 4u) << "beyond what an extra field may hold";
        const auto trusted = trustedLedger(bytes, kKey);
        ASSERT_TRUE(trusted.has_value());
        const std::size_t kept = std::min<std::size_t>(all.size(), kMaxLedgerSources);
        EXPECT_EQ(*trusted, std::vector<LedgerSource>(all.end() - static_cast<std::ptrdiff_t>(kept), all.end()));
    }
}

TEST(MergeLedgerBytes, AnythingButOurOwnWholeLedgerIsNotTrusted) {
    const std::vector<std::uint8_t> bytes = ledgerBytes(sources(3), kKey);
    // The unchanged bytes must pass first; otherwise the refusals below could have another cause.
    ASSERT_TRUE(trustedLedger(bytes, kKey).has_value());
    EXPECT_FALSE(trustedLedger(bytes, kOtherKey).has_value()) << "made with another key";
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        std::vector<std::uint8_t> changed = bytes;
        changed[i] ^= 0x10;
        EXPECT_FALSE(trustedLedger(changed, kKey).has_value()) << "byte " << i << " changed";
    }
    for (std::size_t size = 0; size < bytes.size(); ++size) {
        const std::vector<std::uint8_t> cut(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(size));
        EXPECT_FALSE(trustedLedger(cut, kKey).has_value()) << "cut to " << size;
    }
    std::vector<std::uint8_t> longer = bytes;
    longer.push_back(0);
    EXPECT_FALSE(trustedLedger(longer, kKey).has_value());
}

}  // namespace
}  // namespace pakmeld::ops
