/*
 * Puts deflate streams made beforehand into zip archives through libzip, then reads the archives
 * back and compares sizes, CRCs, raw bytes and contents. A text goes through `parallelDeflate` or
 * `appendDeflate`, which yield a stream and a summary; a source built from both is added to an
 * open handle. libzip pulls the data only inside `zip_close`, so strings, scratch files and old
 * archives behind the sources must last until then. Bad data therefore shows up at the close, not
 * when the member is added.
 */
#include "rebuild/zip_precompressed.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>
#include <random>
#include <string>

#include "rebuild/deflate_append.h"
#include "rebuild/parallel_deflate.h"
#include "tests/rebuild/deflate_fixtures.h"
#include "tests/support/file_room.h"
#include "tests/support/packet_builder.h"

namespace pakmeld::rebuild {
namespace {

using testing::crcOf;
using testing::inflateAll;
using testing::mailText;
using testing::readArchiveMember;
using testing::readFile;
using testing::sinkInto;
using testing::sourceOf;
using testing::TempDir;
using testing::writeFile;

// Discarding drops the pending changes without writing, so a test that leaves early through a
// failed ASSERT frees its handle and writes no archive.
struct Discard {
    void operator()(zip_t* z) const { zip_discard(z); }
};
using Zip = std::unique_ptr<zip_t, Discard>;

// A failed open is reported here, but the caller still gets a null handle back, since ASSERT can't
// be used in a function that returns a value.
Zip openZip(const std::filesystem::path& path, int flags) {
    int error = 0;
    Zip z(zip_open(path.c_str(), flags, &error));
    EXPECT_NE(z, nullptr) << path << ": libzip error " << error;
    return z;
}

// True when zip_close wrote the archive; the handle is gone either way.
bool closeZip(Zip& z) {
    const bool ok = zip_close(z.get()) == 0;
    // gtest evaluates the message only when the check fails. That matters because a successful
    // close has freed the handle, while a failed one leaves it valid to ask for the error. The
    // release below keeps `Discard` from being run on freed memory.
    EXPECT_TRUE(ok) << zip_strerror(z.get());
    if (ok) (void)z.release();  // closed: nothing left to discard
    return ok;
}

zip_uint64_t indexOf(zip_t* z, const char* name) {
    // A name that isn't found gives -1, which the cast turns into the largest index; the test is
    // already marked as failed by then.
    const zip_int64_t i = zip_name_locate(z, name, 0);
    EXPECT_GE(i, 0) << name;
    return static_cast<zip_uint64_t>(i);
}

zip_stat_t statOf(zip_t* z, const char* name) {
    zip_stat_t st;
    EXPECT_EQ(zip_stat_index(z, indexOf(z, name), 0, &st), 0);
    return st;
}

// A reader over a member's compressed bytes, as the rebuild reads an old member.
ByteSource compressedReader(zip_t* z, const char* name) {
    // ZIP_FL_COMPRESSED hands out the stored stream without inflating it. The lambda below shares
    // ownership of the open member, so it stays open as long as a copy of the reader exists; the
    // archive handle must outlive them all. A shared_ptr calls its deleter for a null pointer too,
    // hence the check there.
    std::shared_ptr<zip_file_t> file(zip_fopen_index(z, indexOf(z, name), ZIP_FL_COMPRESSED), [](zip_file_t* f) {
        if (f != nullptr) zip_fclose(f);  // read only: its result tells nothing about the data
    });
    EXPECT_NE(file, nullptr) << zip_strerror(z);
    return [file](std::span<std::uint8_t> into) -> std::int64_t {
        // Follows the result of `zip_fread`: the number of bytes read, 0 at the end and -1 on
        // failure, which a member that didn't open gives as well.
        return file ? zip_fread(file.get(), into.data(), into.size()) : -1;
    };
}

std::string compressedBytes(zip_t* z, const char* name) {
    const ByteSource read = compressedReader(z, name);
    std::string out;
    std::uint8_t slice[65536];
    // The end and a failed read both stop the loop, so a failure shows up as a string that is too
    // short when the caller compares it.
    for (std::int64_t n; (n = read({slice, sizeof slice})) > 0;) out.append(reinterpret_cast<char*>(slice), n);
    return out;
}

// What Info-ZIP's unzip and Python's zipfile say of the whole archive.
void expectToolsAccept(const std::filesystem::path& archive) {
    // The quotes carry a path with spaces through the shell as one argument. Both commands below
    // check the CRC of the members and report through their exit status; `testzip` names the first
    // bad member, or gives None.
    const std::string quoted = "'" + archive.string() + "'";
    EXPECT_EQ(std::system(("unzip -tqq " + quoted).c_str()), 0) << "unzip -t";
    EXPECT_EQ(std::system(("python3 -c \"import zipfile,sys; z=zipfile.ZipFile(sys.argv[1]); "
                           "assert z.testzip() is None\" " + quoted)
                              .c_str()),
              0)
        << "python zipfile";
}

// An even second, as the archive keeps dates to two seconds.
std::time_t memberDate() {
    // Zip dates hold local time, so the value is built with `mktime`. Months count from 0, making
    // 2 March, and a `tm_isdst` of -1 lets the library work out whether summer time applies.
    std::tm tm{};
    tm.tm_year = 2024 - 1900;
    tm.tm_mon = 2;
    tm.tm_mday = 14;
    tm.tm_hour = 10;
    tm.tm_min = 30;
    tm.tm_sec = 16;
    tm.tm_isdst = -1;
    return std::mktime(&tm);
}

class ZipPrecompressed : public ::testing::Test {
protected:
    // gtest builds a new fixture for each test, so every test starts in a directory of its own and
    // ZIP_EXCL finds no archive of the same name.
    TempDir dir;
};

TEST_F(ZipPrecompressed, RebuiltArchiveKeepsPrecompressedAndCopiedMembersAsTheyAre) {
    const std::string oldDat = mailText(300000, 1), more = mailText(40000, 2), fti = mailText(700000, 3);
    const std::string inf = mailText(2000, 4), mix = mailText(5000, 5);
    // The old .MIX is deflated at a level libzip would not choose, so a copy that
    // recompressed it would show.
    std::string mixStream;
    const ParallelDeflate mixMade = parallelDeflate(sourceOf(mix), sinkInto(mixStream), {.threads = 1, .level = 1});
    ASSERT_TRUE(mixMade.ok());
    {
        // The handle lives in its own block and is closed there: the archive exists on disk only
        // after the close, and the reopening below needs it.
        Zip z = openZip(dir / "old.zip", ZIP_CREATE | ZIP_EXCL);
        // The last argument, 0, leaves the buffer with the caller. libzip keeps just the pointer,
        // so `oldDat` must stay unchanged until the close.
        zip_source_t* dat = zip_source_buffer(z.get(), oldDat.data(), oldDat.size(), 0);
        ASSERT_GE(zip_file_add(z.get(), "duskmoor.dat", dat, 0), 0);
        ASSERT_EQ(zip_set_file_compression(z.get(), 0, ZIP_CM_DEFLATE, 6), 0);
        zip_source_t* mixSource = zipSourcePrecompressed(
            z.get(), {.summary = mixMade.summary, .open = [&] { return sourceOf(mixStream); }});
        ASSERT_GE(zip_file_add(z.get(), "duskmoor.mix", mixSource, 0), 0);
        ASSERT_TRUE(closeZip(z));
    }

    // Stays open until the new archive is closed, as the copied member is read from it during that
    // close.
    Zip old = openZip(dir / "old.zip", ZIP_RDONLY);
    ASSERT_EQ(compressedBytes(old.get(), "duskmoor.mix"), mixStream);
    const zip_stat_t oldStat = statOf(old.get(), "duskmoor.dat");
    ASSERT_EQ(oldStat.comp_method, ZIP_CM_DEFLATE);
    // A full pass over the old member yields its sizes and CRC from the stream alone; they must
    // match what the archive's directory says.
    const DeflateScan scan = scanDeflate(compressedReader(old.get(), "duskmoor.dat"));
    ASSERT_TRUE(scan.ok());
    EXPECT_EQ(scan.summary.uncompressedSize, oldStat.size);
    EXPECT_EQ(scan.summary.compressedSize, oldStat.comp_size);
    EXPECT_EQ(scan.summary.crc, oldStat.crc);

    std::string datStream, ftiStream;
    // The scan has used up its reader, so the append gets a new one that starts again at the
    // member's first byte.
    const DeflateAppend appended =
        appendDeflate(compressedReader(old.get(), "duskmoor.dat"), scan, sourceOf(more), sinkInto(datStream));
    ASSERT_TRUE(appended.ok());
    const ParallelDeflate compressed =
        parallelDeflate(sourceOf(fti), sinkInto(ftiStream), {.chunkSize = 65536, .threads = 4});
    ASSERT_TRUE(compressed.ok());
    // With a single chunk the joining of separately compressed pieces would go untested.
    ASSERT_GT(compressed.chunks, 1u);
    writeFile(dir / "dat.deflate", datStream);

    Zip z = openZip(dir / "new.zip", ZIP_CREATE | ZIP_EXCL);
    // One member for each way in: copied from the old archive, read from a scratch file, read from
    // memory in slices of 1000 bytes, and compressed by libzip. For the copy, start 0 and length
    // -1 mean the whole member, which lets libzip pass the compressed bytes on untouched.
    zip_source_t* sources[] = {
        zip_source_zip(z.get(), old.get(), indexOf(old.get(), "duskmoor.mix"), 0, 0, -1),
        zipSourcePrecompressedFile(z.get(), dir / "dat.deflate", appended.summary, memberDate()),
        zipSourcePrecompressed(z.get(), {.summary = compressed.summary,
                                         .mtime = memberDate(),
                                         .open = [&] { return sourceOf(ftiStream, 1000); }}),
        zip_source_buffer(z.get(), inf.data(), inf.size(), 0),
    };
    const char* names[] = {"duskmoor.mix", "duskmoor.dat", "duskmoor.fti", "duskmoor.inf"};
    for (std::size_t i = 0; i < std::size(sources); ++i) {
        ASSERT_NE(sources[i], nullptr) << names[i];
        const zip_int64_t index = zip_file_add(z.get(), names[i], sources[i], 0);
        ASSERT_GE(index, 0) << zip_strerror(z.get());
    }
    // Members are numbered in the order they were added, so 3 is duskmoor.inf, the one given as
    // plain text.
    ASSERT_EQ(zip_set_file_compression(z.get(), 3, ZIP_CM_DEFLATE, 6), 0);
    ASSERT_TRUE(closeZip(z));

    // ZIP_CHECKCONS makes the open fail when the local headers and the central directory disagree.
    Zip back = openZip(dir / "new.zip", ZIP_RDONLY | ZIP_CHECKCONS);
    struct Expect {
        const char* name;
        std::string content;
        std::string rawBytes;  // empty: compressed by libzip itself
    };
    const Expect expected[] = {
        {"duskmoor.mix", mix, mixStream},
        {"duskmoor.dat", oldDat + more, datStream},
        {"duskmoor.fti", fti, ftiStream},
        {"duskmoor.inf", inf, ""},
    };
    for (const Expect& e : expected) {
        SCOPED_TRACE(e.name);
        const zip_stat_t st = statOf(back.get(), e.name);
        EXPECT_EQ(st.comp_method, ZIP_CM_DEFLATE);
        EXPECT_EQ(st.size, e.content.size());
        EXPECT_EQ(st.crc, crcOf(e.content));
        EXPECT_EQ(readArchiveMember(dir / "new.zip", e.name), e.content);
        // Equal raw bytes show that the stream was passed through; equal content alone would also
        // hold after a recompression.
        if (!e.rawBytes.empty()) {
            EXPECT_EQ(compressedBytes(back.get(), e.name), e.rawBytes);
        }
    }
    EXPECT_EQ(statOf(back.get(), "duskmoor.dat").mtime, memberDate());
    EXPECT_EQ(statOf(back.get(), "duskmoor.fti").mtime, memberDate());
    expectToolsAccept(dir / "new.zip");
}

// A plan's scratch data gives its room back as zip_close reads it, and can't be
// opened a second time to yield what is gone; data kept reads the same each time.
TEST_F(ZipPrecompressed, ScratchDataReleasedAsReadGoesOnceAndWholeIntoTheArchive) {
    const std::string text = mailText(std::size_t{6} << 20, 9);
    std::string stream;
    // The six MiB of text make a stream that takes up many disk blocks, so room given back stands
    // out clearly in the allocation figures below.
    const ParallelDeflate made = parallelDeflate(sourceOf(text), sinkInto(stream), {.threads = 4});
    ASSERT_TRUE(made.ok());
    for (const ScratchData data : {ScratchData::Kept, ScratchData::ReleasedAsRead}) {
        const bool released = data == ScratchData::ReleasedAsRead;
        SCOPED_TRACE(released ? "released as read" : "kept");
        const auto scratch = dir / "scratch.deflate";
        writeFile(scratch, stream);
        // Taken before the close, as that is when the scratch file is read and may lose its
        // blocks.
        const std::uint64_t before = testing::allocatedBytes(scratch);

        const auto path = dir / (released ? "released.zip" : "kept.zip");
        Zip z = openZip(path, ZIP_CREATE | ZIP_EXCL);
        zip_source_t* source = zipSourcePrecompressedFile(z.get(), scratch, made.summary, memberDate(), data);
        ASSERT_NE(source, nullptr);
        // `zip_file_add` takes over one reference and the close drops it. The extra one keeps the
        // source alive for the second open and is given up by the free at the end of the pass.
        zip_source_keep(source);  // opened again below, once the archive is written
        ASSERT_GE(zip_file_add(z.get(), "duskmoor.dat", source, 0), 0);
        ASSERT_TRUE(closeZip(z));

        EXPECT_TRUE(readArchiveMember(path, "duskmoor.dat") == text);
        // Punching holes frees blocks but leaves the file's length alone, so the size holds in
        // both cases.
        EXPECT_EQ(std::filesystem::file_size(scratch), stream.size());
        if (!released) {
            EXPECT_EQ(testing::allocatedBytes(scratch), before);
        } else if (testing::punchesHoles(dir.path())) {
            EXPECT_LT(testing::allocatedBytes(scratch), before / 4) << "the room was not given back";
        }
        // The open must succeed for kept data and fail for released data; comparing the two
        // booleans checks both with one line.
        EXPECT_EQ(zip_source_open(source) == 0, !released) << "a second open";
        if (!released) {
            // One byte more than the stream, so that a read returning exactly the stream's size
            // also shows that nothing follows it.
            std::string again(stream.size() + 1, '\0');
            EXPECT_EQ(zip_source_read(source, again.data(), again.size()), static_cast<zip_int64_t>(stream.size()));
            EXPECT_TRUE(again.compare(0, stream.size(), stream) == 0);
            EXPECT_EQ(zip_source_close(source), 0);
        }
        zip_source_free(source);
        std::filesystem::remove(scratch);
    }
}

TEST_F(ZipPrecompressed, MemberStreamedThroughInfoZipTakesAnAppend) {
    const std::string content = mailText(400000, 6), more = mailText(3000, 7);
    writeFile(dir / "member.txt", content);
    // Reading from and writing to a pipe makes zip put the sizes in a data descriptor.
    const std::string command = "cat '" + (dir / "member.txt").string() + "' | zip -q - - | cat > '" +
                                (dir / "piped.zip").string() + "'";
    if (std::system("command -v zip >/dev/null") != 0) {
        GTEST_SKIP() << "Info-ZIP zip is not installed";
    }
    ASSERT_EQ(std::system(command.c_str()), 0);
    const std::string archive = readFile(dir / "piped.zip");
    ASSERT_GT(archive.size(), 30u);
    // Byte 6 of a local header is the low byte of its flags, and bit 3 says that the sizes and CRC
    // follow the data. The fixed part of the header is 30 bytes long, which the size check above
    // makes sure of.
    ASSERT_NE(archive[6] & 0x08, 0) << "no data descriptor";

    Zip old = openZip(dir / "piped.zip", ZIP_RDONLY);
    // Info-ZIP names a member read from standard input "-".
    const zip_stat_t st = statOf(old.get(), "-");
    ASSERT_EQ(st.comp_method, ZIP_CM_DEFLATE);
    const DeflateScan scan = scanDeflate(compressedReader(old.get(), "-"));
    ASSERT_TRUE(scan.ok());
    // The local header was written before the sizes were known; libzip takes them from the central
    // directory, and the scan has to reach the same numbers.
    EXPECT_EQ(scan.summary.uncompressedSize, st.size);
    EXPECT_EQ(scan.summary.compressedSize, st.comp_size);
    EXPECT_EQ(scan.summary.crc, st.crc);
    std::string stream;
    const DeflateAppend appended =
        appendDeflate(compressedReader(old.get(), "-"), scan, sourceOf(more), sinkInto(stream));
    ASSERT_TRUE(appended.ok());
    EXPECT_EQ(inflateAll(stream), content + more);

    Zip z = openZip(dir / "new.zip", ZIP_CREATE | ZIP_EXCL);
    zip_source_t* source = zipSourcePrecompressed(
        z.get(), {.summary = appended.summary, .mtime = memberDate(), .open = [&] { return sourceOf(stream); }});
    ASSERT_NE(source, nullptr);
    ASSERT_GE(zip_file_add(z.get(), "member.txt", source, 0), 0);
    ASSERT_TRUE(closeZip(z));
    EXPECT_EQ(readArchiveMember(dir / "new.zip", "member.txt"), content + more);
    expectToolsAccept(dir / "new.zip");
}

// Noise that deflate can't shrink: its stream is about as long.
std::string noise(std::size_t size, unsigned seed) {
    // A fixed seed gives the same bytes on each run, so a failure can be repeated.
    std::mt19937 rng(seed);
    std::string out(size, '\0');
    for (char& c : out) c = static_cast<char>(rng());
    return out;
}

// The data is read ahead in pieces larger than libzip asks for; it is taken as it
// is only when it ends exactly where its summary says, in the first piece or later
// ones, handed out by the reader whole or in odd slices.
TEST_F(ZipPrecompressed, DataThatDisagreesWithItsSummaryFailsTheClose) {
    for (const std::string& content : {mailText(100000, 8), noise(2'500'000, 9)}) {
        SCOPED_TRACE(content.size());
        std::string stream;
        const ParallelDeflate made = parallelDeflate(sourceOf(content), sinkInto(stream), {.threads = 1});
        ASSERT_TRUE(made.ok());
        struct Case {
            const char* name;
            std::function<ByteSource()> open;
            bool taken;
        };
        // "shorter" loses the last byte of the stream. "longer" adds one after the final block,
        // which inflating would not notice, so only counting against the summary's compressed size
        // can tell. An empty `ByteSource` stands for data that can't be opened.
        const Case cases[] = {
            {"as summed up", [&] { return sourceOf(stream); }, true},
            {"as summed up, in slices of 7777 bytes", [&] { return sourceOf(stream, 7777); }, true},
            {"shorter", [&] { return sourceOf(stream.substr(0, stream.size() - 1)); }, false},
            {"shorter, in slices", [&] { return sourceOf(stream.substr(0, stream.size() - 1), 7777); }, false},
            {"longer", [&] { return sourceOf(stream + "x"); }, false},
            {"longer, in slices", [&] { return sourceOf(stream + "x", 7777); }, false},
            {"read fails", [] { return testing::failingSource(); }, false},
            {"cannot be opened", [] { return ByteSource{}; }, false},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            const auto path = dir / (std::string(c.name) + ".zip");
            // The same case names come round for the second content, and ZIP_EXCL would refuse the
            // archives that the accepted cases left in the first round.
            std::filesystem::remove(path);
            Zip z = openZip(path, ZIP_CREATE | ZIP_EXCL);
            zip_source_t* source = zipSourcePrecompressed(z.get(), {.summary = made.summary, .open = c.open});
            ASSERT_NE(source, nullptr);
            // Adding succeeds in the failing cases too, because the reader isn't opened before the
            // close.
            ASSERT_GE(zip_file_add(z.get(), "duskmoor.dat", source, 0), 0);
            if (c.taken) {
                ASSERT_TRUE(closeZip(z));
                EXPECT_EQ(readArchiveMember(path, "duskmoor.dat"), content);
                continue;
            }
            EXPECT_NE(zip_close(z.get()), 0);  // the handle stays ours to discard
            // libzip writes to a temporary file and renames it once complete, so a failed close
            // leaves nothing under the final name.
            EXPECT_FALSE(std::filesystem::exists(path));
        }
    }
    std::string stream;
    // Made just for its summary: a valid one leaves the missing file as the only cause of failure.
    const ParallelDeflate made = parallelDeflate(sourceOf(mailText(1000, 8)), sinkInto(stream), {.threads = 1});
    ASSERT_TRUE(made.ok());
    // A missing file fails the same way.
    const auto path = dir / "missing.zip";
    Zip z = openZip(path, ZIP_CREATE | ZIP_EXCL);
    zip_source_t* source = zipSourcePrecompressedFile(z.get(), dir / "no-such-file", made.summary, memberDate());
    ASSERT_GE(zip_file_add(z.get(), "duskmoor.dat", source, 0), 0);
    EXPECT_NE(zip_close(z.get()), 0);
    EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace pakmeld::rebuild
