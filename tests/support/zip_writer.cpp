// Writes the ZIP structures by hand, so nothing in between can tidy them up.
#include "tests/support/zip_writer.h"

#include <zlib.h>

#include <stdexcept>

namespace pakmeld::testing {
namespace {

constexpr std::uint16_t kDosTime = (12 << 11);                       // 12:00:00
// The year counts from 1980 in the bits from 9 up, here 46; the month starts at bit 5 and the day
// fills the lowest five.
constexpr std::uint16_t kDosDate = ((2026 - 1980) << 9) | (12 << 5) | 20;  // 20 Dec 2026

// ZIP numbers are little-endian: 0x1234 goes out as the bytes 34 12.
void put16(std::string& out, std::uint32_t v) {
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>((v >> 8) & 0xFF);
}

void put32(std::string& out, std::uint32_t v) {
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}

std::string rawDeflate(const std::string& data) {
    z_stream z{};
    // The negative window size gives a bare deflate stream, without the zlib header and checksum
    // that ZIP members don't have.
    if (deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("deflateInit2");
    // Room for the worst case, so that a single deflate call can finish.
    std::string out(deflateBound(&z, static_cast<uLong>(data.size())), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    if (rc != Z_STREAM_END) throw std::runtime_error("deflate");
    return out;
}

}  // namespace

std::string zipBytes(const std::vector<ZipEntry>& entries) {
    std::string body, central;
    for (const ZipEntry& e : entries) {
        const std::string stored = e.deflate ? rawDeflate(e.data) : e.data;
        // The CRC and size describe the data before compression. A value given in the entry
        // replaces the computed one in both headers, which is how a member that contradicts its
        // data is made.
        const auto crc = e.crc.value_or(static_cast<std::uint32_t>(
            crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), static_cast<uInt>(e.data.size()))));
        const auto size = e.declaredSize.value_or(static_cast<std::uint32_t>(e.data.size()));
        const std::uint16_t flags = e.encrypted ? 1 : 0;
        const std::uint16_t method = e.deflate ? 8 : 0;
        const std::uint32_t mode = e.symlink ? 0120777 : 0100644;
        // Taken before the local header is appended: the first entry has offset 0, the next starts
        // right after the first one's stored bytes.
        const auto offset = static_cast<std::uint32_t>(body.size());

        // The run of fields that the local and central headers share, in the same order; what
        // differs is written around the calls.
        auto common = [&](std::string& out) {
            put16(out, 20);  // version needed
            put16(out, flags);
            put16(out, method);
            put16(out, kDosTime);
            put16(out, kDosDate);
            put32(out, crc);
            put32(out, static_cast<std::uint32_t>(stored.size()));
            put32(out, size);
            put16(out, static_cast<std::uint32_t>(e.name.size()));
            put16(out, 0);  // no extra field
        };
        put32(body, 0x04034b50);
        common(body);
        body += e.name;
        body += stored;

        put32(central, 0x02014b50);
        put16(central, (3 << 8) | 20);  // made on Unix, so the mode below counts
        common(central);
        put16(central, 0);  // comment
        put16(central, 0);  // disk
        put16(central, 0);  // internal attributes
        // The Unix mode sits in the upper half of the external attributes.
        put32(central, mode << 16);
        put32(central, offset);
        central += e.name;
    }
    std::string out = body + central;
    put32(out, 0x06054b50);
    put16(out, 0);
    put16(out, 0);
    // The entry count goes in twice, for this disk and for the whole archive.
    put16(out, static_cast<std::uint32_t>(entries.size()));
    put16(out, static_cast<std::uint32_t>(entries.size()));
    put32(out, static_cast<std::uint32_t>(central.size()));
    // The central directory starts where the body ends.
    put32(out, static_cast<std::uint32_t>(body.size()));
    put16(out, 0);
    return out;
}

}  // namespace pakmeld::testing
