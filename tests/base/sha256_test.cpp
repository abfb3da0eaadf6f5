// SHA-256 over bytes given in any number of pieces.
#include "base/sha256.h"

#include <gtest/gtest.h>

#include <string_view>

namespace pakmeld::base {
namespace {

// The span views the text in place, so it must not outlive it; the literals passed here last as
// long as the program. The terminating zero is left out: "abc" gives 3 bytes.
std::span<const std::uint8_t> bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(Sha256, DigestsBytesGivenInPieces) {
    // FIPS 180-2's example for "abc".
    const Digest expected{0xba, 0x78, 0x16, 0xbf, 0x8f, 0x01, 0xcf, 0xea, 0x41, 0x41, 0x40, 0xde, 0x5d, 0xae, 0x22, 0x23,
                          0xb0, 0x03, 0x61, 0xa3, 0x96, 0x17, 0x7a, 0x9c, 0xb4, 0x10, 0xff, 0x61, 0xf2, 0x00, 0x15, 0xad};
    Sha256 whole;
    whole.update(bytes("abc"));
    EXPECT_EQ(whole.finish(), expected);
    // Pieces of 1, 0 and 2 bytes must give the digest of the 3 at once, so the state has to carry
    // over between updates and an empty piece must change nothing.
    Sha256 pieces;
    pieces.update(bytes("a"));
    pieces.update(bytes(""));
    pieces.update(bytes("bc"));
    EXPECT_EQ(pieces.finish(), expected);
    EXPECT_EQ(pieces.finish(), std::nullopt) << "a second finish makes nothing";
}

}  // namespace
}  // namespace pakmeld::base
