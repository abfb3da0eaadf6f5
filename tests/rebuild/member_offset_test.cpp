/*
 * Finds where a member's compressed bytes begin in a zip archive and compares the answer with
 * libzip's own reading or with an offset worked out by hand. The archives come from libzip, from
 * the zip command and from a byte-by-byte writer, so that their headers differ in extra fields,
 * data descriptors, comments and ZIP64 fields. A lookup takes two views of an archive, a raw
 * descriptor and an open libzip handle, and one test makes the two disagree to check that no
 * offset is given.
 */
#include "rebuild/member_offset.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <zip.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/unique_fd.h"
#include "rebuild/zip_handles.h"
#include "tests/rebuild/deflate_fixtures.h"
#include "tests/support/packet_builder.h"

namespace pakmeld::rebuild {
namespace {

namespace fs = std::filesystem;
using testing::mailText;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

// The compressed bytes of member `index` as libzip reads them.
std::string rawMember(zip_t* z, zip_uint64_t index) {
    const ZipFileHandle f(zip_fopen_index(z, index, ZIP_FL_COMPRESSED));
    std::string out;
    char slice[65536];
    for (zip_int64_t n; f && (n = zip_fread(f.get(), slice, sizeof slice)) > 0;) {
        out.append(slice, static_cast<std::size_t>(n));
    }
    return out;
}

// The offset found for every member, checked against the bytes libzip reads there.
void expectEveryMemberFound(const fs::path& archive) {
    const ZipHandle z = openArchiveForReading(archive);
    ASSERT_NE(z, nullptr);
    const base::UniqueFd fd(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
    const std::string bytes = readFile(archive);
    for (zip_int64_t i = 0; i < zip_get_num_entries(z.get(), 0); ++i) {
        const auto index = static_cast<zip_uint64_t>(i);
        SCOPED_TRACE(zip_get_name(z.get(), index, 0));
        const auto offset = memberDataOffset(fd.get(), z.get(), index);
        ASSERT_TRUE(offset.has_value());
        const std::string raw = rawMember(z.get(), index);
        // An offset past the end of the file makes compare throw, which fails the test as a
        // mismatch would.
        EXPECT_TRUE(bytes.compare(static_cast<std::size_t>(*offset), raw.size(), raw) == 0);
    }
}

class MemberOffset : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directory(dir / "in");
        for (const char* name : {"duskmoor.inf", "duskmoor.fti", "duskmoor.dat"}) {
            // Index 9 is the first letter after the dot: d makes the .dat 300000 bytes long and
            // the others 5000. The letter is also the second argument, a different one for each
            // file.
            writeFile(dir / "in" / name, mailText(name[9] == 'd' ? 300000 : 5000, name[9]));
        }
    }
    TempDir dir;
};

TEST_F(MemberOffset, EveryMemberOfArchivesOfEitherMakerIsFound) {
    {
        // libzip's, with extra fields in the local headers of some members.
        int error = 0;
        const fs::path archive = dir / "libzip.zip";
        zip_t* z = zip_open(archive.c_str(), ZIP_CREATE | ZIP_EXCL, &error);
        ASSERT_NE(z, nullptr);
        for (const char* name : {"duskmoor.inf", "duskmoor.fti", "duskmoor.dat"}) {
            const zip_int64_t i = zip_file_add(z, name, zip_source_file(z, (dir / "in" / name).c_str(), 0, 0), 0);
            ASSERT_GE(i, 0);
            // The field takes 4 bytes of id and length and 3 of data, so a member's data begins at
            // least 7 bytes later than its name alone would put it.
            const std::uint8_t field[] = {1, 2, 3};
            ASSERT_EQ(zip_file_extra_field_set(z, static_cast<zip_uint64_t>(i), 0x7777, ZIP_EXTRA_FIELD_NEW, field, 3,
                                               ZIP_FL_LOCAL | ZIP_FL_CENTRAL),
                      0);
        }
        // libzip reads the added files only in zip_close, so they must still exist here, and the
        // archive is complete only after it.
        ASSERT_EQ(zip_close(z), 0);
        expectEveryMemberFound(archive);
    }
    struct Made {
        const char* name;
        const char* archive;
        std::string command;  // run in the members' directory
    };
    const std::string members = " duskmoor.inf duskmoor.fti duskmoor.dat";
    // Writing to a pipe, zip can't seek back to fill in a local header, so sizes and CRC follow
    // the data. A comment moves the end record away from the file's last 22 bytes.
    const Made made[] = {
        {"Info-ZIP", "infozip.zip", "zip -q -X ../infozip.zip" + members},
        {"Info-ZIP through a pipe (data descriptors)", "piped.zip", "zip -q -" + members + " | cat > ../piped.zip"},
        {"Info-ZIP, ZIP64 forced", "zip64.zip", "zip -q -fz ../zip64.zip" + members},
        {"Info-ZIP with a comment", "comment.zip", "echo 'a comment' | zip -q -z ../comment.zip" + members},
    };
    // The skip comes after the libzip archive, so that one is checked even where zip is missing.
    if (std::system("command -v zip >/dev/null") != 0) GTEST_SKIP() << "no Info-ZIP zip";
    for (const Made& m : made) {
        SCOPED_TRACE(m.name);
        ASSERT_EQ(std::system(("cd " + quoted(dir / "in") + " && " + m.command).c_str()), 0);
        expectEveryMemberFound(dir / m.archive);
    }
}

// Little-endian fields appended to a byte string, for archives written by hand.
void put(std::string& out, std::uint64_t value, int bytes) {
    // put(out, 0x04034b50, 4) appends 50 4b 03 04, the signature of a local header. bytes is at
    // most 8, since a shift by 64 or more is undefined.
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>(value >> (8 * i) & 0xff));
}

// An archive of one stored member whose sizes and local header offset only ZIP64
// fields hold, as one past 4 GiB would have them, with a prefix before the member
// so that the offset is not 0.
std::string zip64Archive(const std::string& name, const std::string& data, std::size_t prefix) {
    std::string out(prefix, 'x');
    const std::uint64_t local = out.size();
    const std::uint32_t crc = testing::crcOf(data);
    put(out, 0x04034b50, 4);
    put(out, 45, 2), put(out, 0, 2), put(out, 0, 2), put(out, 0, 2), put(out, 0x21, 2);
    put(out, crc, 4), put(out, 0xffffffff, 4), put(out, 0xffffffff, 4);
    put(out, name.size(), 2), put(out, 20, 2);
    out += name;
    // Its 4 bytes of id and length and two 8-byte sizes make the 20 declared above. The member is
    // stored, so both sizes are the same number.
    put(out, 0x0001, 2), put(out, 16, 2), put(out, data.size(), 8), put(out, data.size(), 8);
    out += data;
    const std::uint64_t central = out.size();
    put(out, 0x02014b50, 4);
    put(out, 45, 2), put(out, 45, 2), put(out, 0, 2), put(out, 0, 2), put(out, 0, 2), put(out, 0x21, 2);
    put(out, crc, 4), put(out, 0xffffffff, 4), put(out, 0xffffffff, 4);
    put(out, name.size(), 2), put(out, 28, 2), put(out, 0, 2), put(out, 0, 2), put(out, 0, 2), put(out, 0, 4);
    put(out, 0xffffffff, 4);
    out += name;
    // The local header offset joins the two sizes here, so 4 + 24 gives the declared 28. The order
    // is fixed: uncompressed size, compressed size, offset.
    put(out, 0x0001, 2), put(out, 24, 2), put(out, data.size(), 8), put(out, data.size(), 8), put(out, local, 8);
    const std::uint64_t end64 = out.size();
    // 44 counts the record's bytes after the signature and this size field: four short fields of
    // 12 bytes together, then four of 8.
    put(out, 0x06064b50, 4), put(out, 44, 8), put(out, 45, 2), put(out, 45, 2), put(out, 0, 4), put(out, 0, 4);
    put(out, 1, 8), put(out, 1, 8), put(out, end64 - central, 8), put(out, central, 8);
    // The locator holds the offset of the ZIP64 end record. The classic end record comes last, and
    // its all-ones fields send the reader back through the locator.
    put(out, 0x07064b50, 4), put(out, 0, 4), put(out, end64, 8), put(out, 1, 4);
    put(out, 0x06054b50, 4), put(out, 0, 2), put(out, 0, 2), put(out, 0xffff, 2), put(out, 0xffff, 2);
    put(out, 0xffffffff, 4), put(out, 0xffffffff, 4), put(out, 0, 2);
    return out;
}

TEST_F(MemberOffset, AnOffsetThatOnlyZip64FieldsHoldIsFound) {
    const std::string text = mailText(5000, 3);
    const fs::path archive = dir / "zip64.zip";
    writeFile(archive, zip64Archive("a.dat", text, 1000));
    const ZipHandle z = openArchiveForReading(archive);
    ASSERT_NE(z, nullptr) << "libzip refuses the archive written by hand";
    ASSERT_EQ(rawMember(z.get(), 0), text);
    const base::UniqueFd fd(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
    // 1000 of prefix, 30 of fixed header, 5 of name and 20 of extra field make 1055.
    EXPECT_EQ(memberDataOffset(fd.get(), z.get(), 0), std::optional<std::uint64_t>(1000 + 30 + 5 + 20));
}

// Each header that names the next, spoiled in turn in an archive of one member.
TEST_F(MemberOffset, AnArchiveThatDoesNotSayItConsistentlyGivesNone) {
    int error = 0;
    const fs::path good = dir / "good.zip";
    zip_t* z = zip_open(good.c_str(), ZIP_CREATE | ZIP_EXCL, &error);
    const std::string text = mailText(4000, 7);
    ASSERT_GE(zip_file_add(z, "a.dat", zip_source_buffer(z, text.data(), text.size(), 0), 0), 0);
    ASSERT_EQ(zip_close(z), 0);
    const std::string bytes = readFile(good);
    const std::size_t central = bytes.find("PK\x01\x02");
    const std::size_t end = bytes.find("PK\x05\x06");
    ASSERT_NE(central, std::string::npos);
    ASSERT_NE(end, std::string::npos);
    struct Case {
        const char* name;
        std::function<void(std::string&)> spoil;
    };
    // Setting the top byte of a little-endian 32-bit offset to 0x7f moves it to nearly 2 GiB, far
    // past this small file. The last case declares a comment of 5 bytes where the file ends with
    // the end record.
    const Case cases[] = {
        {"local header signature", [](std::string& b) { b[0] = 'X'; }},
        {"local header offset out of the file", [&](std::string& b) { b[central + 42 + 3] = '\x7f'; }},
        {"central entry signature", [&](std::string& b) { b[central + 1] = 'X'; }},
        {"directory offset out of the file", [&](std::string& b) { b[end + 16 + 3] = '\x7f'; }},
        {"central entry of another name", [&](std::string& b) { b[central + 46] = 'b'; }},
        {"comment longer than the file", [&](std::string& b) { b[end + 20] = '\x05'; }},
    };
    // This one handle serves all the cases: libzip might refuse to open a spoiled file, and the
    // damage is to be met in what memberDataOffset reads from the descriptor.
    const ZipHandle opened = openArchiveForReading(good);  // libzip's view of the sound archive
    ASSERT_NE(opened, nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string spoiled = bytes;
        c.spoil(spoiled);
        const fs::path path = dir / "spoiled.zip";
        writeFile(path, spoiled);
        const base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        EXPECT_FALSE(memberDataOffset(fd.get(), opened.get(), 0).has_value());
    }
    // The sound one: past the local header, its name and its extra field.
    const base::UniqueFd fd(::open(good.c_str(), O_RDONLY | O_CLOEXEC));
    // Bytes 28 and 29 of a local header are the length of its extra field, low byte first. They
    // are read rather than assumed, since libzip decides what it writes there.
    const auto localExtra = static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[28])) |
                            static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[29])) << 8;
    EXPECT_EQ(memberDataOffset(fd.get(), opened.get(), 0), std::optional<std::uint64_t>(30 + 5 + localExtra));
}

}  // namespace
}  // namespace pakmeld::rebuild
