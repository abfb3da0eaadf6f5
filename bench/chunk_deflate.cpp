// How fast the chunks of a parallel deflate compress on one thread, and how large
// the stream comes out, by each compressor the engine may use, against one zlib -6
// stream of the same bytes:
//
//   chunk_deflate FILE [--chunk KIB] [--level N] [--runs N] [--isal]
//
// FILE is a packet's unpacked .DAT (bench/make_packet.py makes the packets). Each
// way runs --runs times (the median time counts); every stream is inflated again
// and compared with FILE. --isal also shows ISA-L's deflate of the same chunks (its
// levels 1 to 3), primed with the 32 KiB before each and ended by a sync flush,
// which the engine does not use: its output is too much larger.
//
// Built against a build's engine (after cmake --build build):
//   c++ -std=c++20 -O2 -DPAKMELD_BENCH_ISAL -I . bench/chunk_deflate.cpp build/rebuild/libpakmeld_rebuild.a
//       build/base/libpakmeld_base.a $(pkg-config --libs libzip zlib libcrypto libisal libdeflate) -pthread
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "rebuild/rebuild.h"

#ifdef PAKMELD_BENCH_ISAL
#include <isa-l/igzip_lib.h>
#endif

namespace {

using namespace pakmeld;
using Bytes = std::vector<std::uint8_t>;

Bytes readFile(const char* path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

bool inflatesTo(const Bytes& stream, const Bytes& expected) {
    z_stream z{};
    if (inflateInit2(&z, -15) != Z_OK) return false;
    Bytes out(expected.size() + 1);
    z.next_in = const_cast<std::uint8_t*>(stream.data());
    z.avail_in = static_cast<uInt>(stream.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    const int rc = inflate(&z, Z_FINISH);
    const bool same = rc == Z_STREAM_END && z.total_out == expected.size() &&
                      std::memcmp(out.data(), expected.data(), expected.size()) == 0;
    inflateEnd(&z);
    return same;
}

// The engine's deflate of `input` on one thread, in chunks (a segmented deflate of
// one segment, which takes chunks also on one thread) or, with chunkSize 0, as one stream.
Bytes engineDeflate(const Bytes& input, std::size_t chunkSize, int level, rebuild::ChunkCompressor compressor) {
    std::size_t from = 0;
    const rebuild::ByteSource source = [&](std::span<std::uint8_t> into) {
        const std::size_t n = std::min(into.size(), input.size() - from);
        std::copy_n(input.begin() + static_cast<std::ptrdiff_t>(from), n, into.begin());
        from += n;
        return static_cast<std::int64_t>(n);
    };
    Bytes out;
    out.reserve(input.size() / 2);
    const rebuild::ByteSink sink = [&](std::span<const std::uint8_t> bytes) {
        out.insert(out.end(), bytes.begin(), bytes.end());
        return true;
    };
    rebuild::ParallelDeflateOptions options;
    options.threads = 1;
    options.level = level;
    options.compressor = compressor;
    if (chunkSize == 0) {
        if (!rebuild::parallelDeflate(source, sink, options).ok()) std::exit(2);
        return out;
    }
    options.chunkSize = chunkSize;
    const rebuild::SegmentBreaks none = [] { return std::optional<rebuild::AtSegmentStart>(); };
    if (!rebuild::parallelDeflateSegmented(source, none, sink, options).ok()) std::exit(2);
    out.insert(out.end(), {0x03, 0x00});  // the final block that the segmented deflate leaves to its caller
    return out;
}

#ifdef PAKMELD_BENCH_ISAL
Bytes isalDeflate(const Bytes& input, std::size_t chunkSize, int level) {
    static const std::size_t kLevelBuf[] = {0, ISAL_DEF_LVL1_DEFAULT, ISAL_DEF_LVL2_DEFAULT, ISAL_DEF_LVL3_DEFAULT};
    Bytes levelBuf(kLevelBuf[level]);
    Bytes out(input.size() + input.size() / 8 + 1024);
    std::size_t used = 0;
    isal_zstream z;
    for (std::size_t at = 0; at < input.size(); at += chunkSize) {
        const std::size_t n = std::min(chunkSize, input.size() - at);
        isal_deflate_init(&z);
        z.level = static_cast<std::uint32_t>(level);
        z.level_buf = levelBuf.data();
        z.level_buf_size = static_cast<std::uint32_t>(levelBuf.size());
        z.hist_bits = 15;
        z.flush = SYNC_FLUSH;
        const std::size_t dict = std::min<std::size_t>(at, 32768);
        if (dict > 0) {
            isal_deflate_set_dict(&z, const_cast<std::uint8_t*>(input.data() + at - dict),
                                  static_cast<std::uint32_t>(dict));
        }
        z.next_in = const_cast<std::uint8_t*>(input.data() + at);
        z.avail_in = static_cast<std::uint32_t>(n);
        z.next_out = out.data() + used;
        z.avail_out = static_cast<std::uint32_t>(out.size() - used);
        z.end_of_stream = 0;
        if (isal_deflate(&z) != COMP_OK || z.avail_in != 0) std::exit(3);
        used = out.size() - z.avail_out;
    }
    out.resize(used);
    out.insert(out.end(), {0x03, 0x00});
    return out;
}
#endif

struct Way {
    std::string name;
    std::function<Bytes()> run;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: chunk_deflate FILE [--chunk KIB] [--level N] [--runs N] [--isal]\n");
        return 1;
    }
    std::size_t chunk = std::size_t{256} << 10;
    int level = 6, runs = 3;
    bool isal = false;
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--chunk" && i + 1 < argc) chunk = std::strtoull(argv[++i], nullptr, 10) << 10;
        else if (a == "--level" && i + 1 < argc) level = std::atoi(argv[++i]);
        else if (a == "--runs" && i + 1 < argc) runs = std::atoi(argv[++i]);
        else if (a == "--isal") isal = true;
    }
    const Bytes input = readFile(argv[1]);
    if (input.empty()) return 1;

    std::vector<Way> ways{
        {"zlib -" + std::to_string(level) + ", one stream", [&] { return engineDeflate(input, 0, level, rebuild::ChunkCompressor::Zlib); }},
        {"zlib -" + std::to_string(level) + ", chunks primed", [&] { return engineDeflate(input, chunk, level, rebuild::ChunkCompressor::Zlib); }},
    };
    if (rebuild::fastChunkCompressorBuiltIn()) {
        ways.push_back({"libdeflate -" + std::to_string(level) + ", chunks alone", [&] {
                            return engineDeflate(input, chunk, level, rebuild::ChunkCompressor::Fastest);
                        }});
    }
#ifdef PAKMELD_BENCH_ISAL
    if (isal) {
        for (int l = 1; l <= 3; ++l) {
            ways.push_back({"ISA-L level " + std::to_string(l) + ", chunks primed", [&input, chunk, l] {
                                return isalDeflate(input, chunk, l);
                            }});
        }
    }
#else
    (void)isal;
#endif

    std::printf("%s: %zu bytes, chunks of %zu KiB, one thread, median of %d runs\n\n", argv[1], input.size(),
                chunk >> 10, runs);
    std::printf("| compressor | MB/s | bytes | against one zlib -%d stream |\n|---|---:|---:|---:|\n", level);
    double reference = 0;
    for (const Way& way : ways) {
        std::vector<double> seconds;
        Bytes out;
        for (int r = 0; r < runs; ++r) {
            const auto start = std::chrono::steady_clock::now();
            out = way.run();
            seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        }
        std::sort(seconds.begin(), seconds.end());
        if (!inflatesTo(out, input)) {
            std::fprintf(stderr, "%s: the stream does not inflate to the input\n", way.name.c_str());
            return 2;
        }
        if (reference == 0) reference = static_cast<double>(out.size());
        std::printf("| %s | %.1f | %zu | %+.2f %% |\n", way.name.c_str(),
                    static_cast<double>(input.size()) / 1e6 / seconds[seconds.size() / 2], out.size(),
                    100.0 * (static_cast<double>(out.size()) / reference - 1.0));
    }
    return 0;
}
