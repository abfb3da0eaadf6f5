// Arbitrary bytes as a record file: every reader must end, must never write past
// its record, and must leave the record in hand alone at the end of the file.
// The same bytes as an .INF header must never copy a reader file out of place.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "fuzz/fuzz_support.h"
#include "ops/reader_files.h"
#include "packet/codec.h"
#include "packet/record_io.h"

namespace {

using namespace pakmeld;
using fuzz::require;

// Reads the file block by block. A read gives at most a record; what it did not
// read keeps the bytes of the record before it.
template <class R>
void readBlocks(const fuzz::fs::path& file, std::size_t size) {
    packet::RawInputFile in;
    require(in.open(file), "open for reading");
    require(in.size() == size, "size of the file");
    R r;
    std::fill(r.bytes().begin(), r.bytes().end(), packet::Byte{0xA5});
    std::size_t total = 0;
    for (;;) {
        const R before = r;
        const std::size_t got = packet::readRecordBlock(in, r);
        require(got <= R::kSize, "a block read beyond its record");
        require(std::equal(r.bytes().begin() + got, r.bytes().end(), before.bytes().begin() + got),
                "a short read changed the bytes it did not read");
        total += got;
        if (got < R::kSize) break;
    }
    require(total == size, "the blocks do not add up to the file");
    const R atEnd = r;
    require(packet::readRecordBlock(in, r) == 0, "a read after the end gave bytes");
    require(std::equal(r.bytes().begin(), r.bytes().end(), atEnd.bytes().begin()), "the end changed the record");
    require(!in.failed(), "reading to the end counted as a failure");
}

// ReadMixRecord ends, and a short record comes back all zero.
void readMixRecords(const fuzz::fs::path& file, std::size_t size) {
    packet::RecordInputFile in;
    require(in.open(file), "open as record input");
    std::size_t records = 0;
    while (!in.atEnd()) {
        const packet::MixRecord r = packet::readMixRecord(in);
        ++records;
        require(records <= size / packet::MixRecord::kSize + 1, "readMixRecord does not end");
        if (records > size / packet::MixRecord::kSize) {
            require(std::all_of(r.bytes().begin(), r.bytes().end(), [](packet::Byte b) { return b == 0; }),
                    "a short .MIX record is not all zero");
        }
    }
}

void codecRoundTrips(const std::uint8_t* data, std::size_t size) {
    for (std::size_t at = 0; at + 4 <= size && at < 64; at += 2) {
        const packet::WordBytes w{data[at], data[at + 1]};
        const std::int32_t word = packet::bytesToWord(w);
        require(word >= 0 && word <= 65535, "bytesToWord out of range");
        const auto back = packet::wordToBytes(word);
        require(back.has_value(), "wordToBytes refused a decoded word");
        require(*back == w || (w == packet::WordBytes{' ', ' '} && word == 0), "word round trip");
        const packet::LongBytes l{data[at], data[at + 1], data[at + 2], data[at + 3]};
        const std::int32_t value = packet::bytesToLong(l);
        require(value >= 0, "bytesToLong negative");
        if (l[3] < 128) require(*packet::longToBytes(value) == l, "long round trip");
    }
}

// The input's first 1230 bytes as a header whose reader files are copied from a
// directory that holds a few files: whatever the names, copies land in `target`
// under names that `source` holds, and nothing is made anywhere else.
void readerFilesStayInside(const std::uint8_t* data, std::size_t size) {
    if (size < packet::InfHeader::kSize) return;
    const fuzz::fs::path root = fuzz::scratchRoot() / "readers";
    fuzz::resetDir(root / "source");
    fuzz::resetDir(root / "target");
    const std::array<const char*, 4> present{"reader.txt", "BULLETIN", "a.inf", ".hidden"};
    for (const char* name : present) fuzz::writeBytes(root / "source" / name, std::span(data, 8));
    packet::InfHeader h;
    std::memcpy(h.bytes().data(), data, packet::InfHeader::kSize);
    packet::OutputFile out;
    require(out.open(root / "out.inf"), "open the output header");
    const auto result = ops::writeInfHeaderWithReaderFiles(out, h, root / "source", root / "target", {"a.inf"});
    require(result.written && result.copied, "writing the header failed");
    require(out.close(), "closing the output header");

    std::vector<std::string> expected{"out.inf", "source/", "target/"};
    for (const char* name : present) expected.push_back(std::string("source/") + name);
    for (const auto& entry : fuzz::treeOf(root / "target")) {
        const bool known = std::any_of(present.begin(), present.end(), [&](const char* p) { return entry == p; });
        require(known && entry != "a.inf", "a reader file was copied under a name the source does not hold");
        expected.push_back("target/" + entry);
    }
    std::sort(expected.begin(), expected.end());
    require(fuzz::treeOf(root) == expected, "a reader-file copy wrote outside its target");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fuzz::fs::path file = fuzz::scratchRoot() / "records.bin";
    fuzz::writeBytes(file, std::span(data, size));
    readBlocks<packet::MixRecord>(file, size);
    readBlocks<packet::AreaRecord>(file, size);
    readBlocks<packet::FtiRecord>(file, size);
    readBlocks<packet::InfHeader>(file, size);
    readMixRecords(file, size);
    codecRoundTrips(data, size);
    readerFilesStayInside(data, size);
    return 0;
}
