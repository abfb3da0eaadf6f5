// Test inputs and checks shared by the deflate engine tests: mail-like text,
// sources and sinks over strings, and a strict raw inflate.
#pragma once

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <utility>

#include "rebuild/deflate_stream.h"

namespace pakmeld::testing {

// Text that compresses like mail: headers, quoted lines, repeated words.
inline std::string mailText(std::size_t size, unsigned seed) {
    static const char* const words[] = {"the", "packet", "message", "area", "reply", "sysop", "netmail", "echo",
                                        "tonight", "modem", "download", "please", "thanks", "regards", "file"};
    std::mt19937 rng(seed);
    std::string out;
    while (out.size() < size) {
        out += "From: User " + std::to_string(rng() % 90) + "\r\nSubject: Re: " + words[rng() % 15] + "\r\n\r\n";
        for (unsigned line = rng() % 8 + 2; line > 0; --line) {
            if (rng() % 3 == 0) out += "> ";
            for (unsigned w = rng() % 10 + 3; w > 0; --w) out += std::string(words[rng() % 15]) + ' ';
            out += "\r\n";
        }
    }
    out.resize(size);
    return out;
}

// Bit `bit` of a stream, counting the bits of a byte from the least significant, as deflate does.
inline int bitAt(const std::string& s, std::uint64_t bit) {
    return (static_cast<unsigned char>(s[bit / 8]) >> (bit % 8)) & 1;
}

// A source over a copy of `data`, handing out at most `piece` bytes per call.
inline rebuild::ByteSource sourceOf(std::string data, std::size_t piece = SIZE_MAX) {
    auto state = std::make_shared<std::pair<std::string, std::size_t>>(std::move(data), 0);
    return [state, piece](std::span<std::uint8_t> into) -> std::int64_t {
        auto& [bytes, pos] = *state;
        const std::size_t n = std::min({into.size(), piece, bytes.size() - pos});
        std::copy_n(bytes.data() + pos, n, into.data());
        pos += n;
        return static_cast<std::int64_t>(n);
    };
}

inline rebuild::ByteSource failingSource() {
    return [](std::span<std::uint8_t>) -> std::int64_t { return -1; };
}

inline rebuild::ByteSink sinkInto(std::string& out) {
    return [&out](std::span<const std::uint8_t> b) {
        out.append(reinterpret_cast<const char*>(b.data()), b.size());
        return true;
    };
}

inline std::uint32_t crcOf(const std::string& s) {
    return static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size())));
}

// The bytes a raw deflate stream inflates to; fails the test when it is not exactly one whole stream.
inline std::string inflateAll(std::string stream) {
    z_stream z{};
    EXPECT_EQ(inflateInit2(&z, -15), Z_OK);
    std::string out;
    z.next_in = reinterpret_cast<Bytef*>(stream.data());
    z.avail_in = static_cast<uInt>(stream.size());
    int ret = Z_OK;
    while (ret == Z_OK) {
        char slice[65536];
        z.next_out = reinterpret_cast<Bytef*>(slice);
        z.avail_out = sizeof slice;
        ret = inflate(&z, Z_NO_FLUSH);
        out.append(slice, sizeof slice - z.avail_out);
    }
    EXPECT_EQ(ret, Z_STREAM_END);
    EXPECT_EQ(z.avail_in, 0u) << "bytes after the end of the stream";
    inflateEnd(&z);
    return out;
}

}  // namespace pakmeld::testing
