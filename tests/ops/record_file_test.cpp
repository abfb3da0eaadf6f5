// Records beside a packet: signed with the user's key, and written through their
// folder so that the name is the file written.
#include "ops/record_file.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "tests/support/op_bench.h"
#include "tests/support/packet_builder.h"

namespace pakmeld::ops {
namespace {

using namespace pakmeld::testing;

// A sealed record reads back under the key and purpose it was sealed for, and
// under nothing else.
TEST(RecordFileTest, ASealedRecordReadsBackOnlyUnderItsKeyAndPurpose) {
    const std::string body = "pakmeld-merged 1\nline two\n";
    const std::string sealed = sealRecord("one purpose", body, kTestKey);
    ASSERT_EQ(sealed.substr(0, body.size()), body);
    std::string edited = sealed;
    edited[body.size() - 2] = 'X';
    std::string flipped = sealed;
    flipped[flipped.size() - 2] = flipped[flipped.size() - 2] == '0' ? '1' : '0';
    struct Case {
        const char* name;
        std::string text;
        std::string_view purpose;
        std::optional<StreamKey> key;
        std::optional<std::string> read;
    };
    const Case cases[] = {
        {.name = "as sealed", .text = sealed, .purpose = "one purpose", .key = kTestKey, .read = body},
        {.name = "another key", .text = sealed, .purpose = "one purpose", .key = StreamKey{1}, .read = std::nullopt},
        {.name = "no key", .text = sealed, .purpose = "one purpose", .key = std::nullopt, .read = std::nullopt},
        {.name = "another purpose", .text = sealed, .purpose = "another", .key = kTestKey, .read = std::nullopt},
        {.name = "the body edited", .text = edited, .purpose = "one purpose", .key = kTestKey, .read = std::nullopt},
        {.name = "the MAC edited", .text = flipped, .purpose = "one purpose", .key = kTestKey, .read = std::nullopt},
        {.name = "not sealed", .text = body, .purpose = "one purpose", .key = kTestKey, .read = std::nullopt},
        {.name = "cut short", .text = sealed.substr(0, sealed.size() - 1), .purpose = "one purpose", .key = kTestKey,
         .read = std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(unsealRecord(c.purpose, c.text, c.key), c.read);
    }
}

// Written, a record is the user's private file under its name, and nothing else
// of the write is left in the folder; a link in its place is replaced, never
// written through.
TEST(RecordFileTest, ARecordIsWrittenPrivateAndWholeAndNeverThroughALink) {
    TempDir dir, elsewhere;
    writeFile(elsewhere / "victim", "not a record");
    fs::create_symlink(elsewhere / "victim", dir / "record");
    const RecordFolder folder(dir.path());
    ASSERT_TRUE(folder.isOpen());
    const RecordWritten written = folder.write("record", "text\n");
    EXPECT_EQ(written.outcome, RecordWrite::Written);
    EXPECT_EQ(readFile(elsewhere / "victim"), "not a record");
    EXPECT_FALSE(fs::is_symlink(dir / "record"));
    EXPECT_EQ(folder.read("record"), "text\n");
    struct stat st {};
    ASSERT_EQ(::lstat((dir / "record").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
    // A folder reached through a link is no folder of records.
    fs::create_directory_symlink(dir.path(), elsewhere / "link");
    EXPECT_FALSE(RecordFolder(elsewhere / "link").isOpen());
}

}  // namespace
}  // namespace pakmeld::ops
