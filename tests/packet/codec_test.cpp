/*
 * Pins how packet numbers are laid out in two and four bytes, least significant byte first. The
 * encoders give no value for a number outside their range, while the decoders turn every byte
 * pattern into a number. Two patterns are special: a word of two spaces reads as zero, and a
 * signed long above 2147483647 also reads as zero. Tables fix single values, and loops check that
 * writing and then reading gives the number back.
 */
#include "packet/codec.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace pakmeld::packet {
namespace {

// The ends of the argument type catch a range check made after narrowing: the low 32 bits of the
// smallest value are all zero and would pass as a valid 0.
constexpr std::int64_t kInt64Min = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();

// 4660 is 0x1234, so 0x34 comes first and 0x12 second.
TEST(WordToBytes, GivesLowByteThenHighByte) {
    struct Case {
        const char* name;
        std::int64_t value;
        WordBytes bytes;
    };
    const Case cases[] = {
        {.name = "zero", .value = 0, .bytes = {0x00, 0x00}},
        {.name = "255", .value = 255, .bytes = {0xFF, 0x00}},
        {.name = "256", .value = 256, .bytes = {0x00, 0x01}},
        {.name = "4660", .value = 4660, .bytes = {0x34, 0x12}},
        {.name = "8192, high byte a space", .value = 8192, .bytes = {0x00, 0x20}},
        {.name = "32767", .value = 32767, .bytes = {0xFF, 0x7F}},
        {.name = "32768", .value = 32768, .bytes = {0x00, 0x80}},
        {.name = "65535", .value = 65535, .bytes = {0xFF, 0xFF}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(wordToBytes(c.value), c.bytes);
    }
}

// Cut to 16 bits, these would look like good words: 65536 would become 0, 100000 would become
// 34464 and -1 would become 65535. They must give no value instead.
TEST(WordToBytes, OutOfRangeIsAnError) {
    for (std::int64_t value : {std::int64_t{-1}, std::int64_t{-256}, std::int64_t{65536},
                               std::int64_t{100000}, kInt64Min, kInt64Max}) {
        SCOPED_TRACE(value);
        EXPECT_EQ(wordToBytes(value), std::nullopt);
    }
}

// Only a pair of spaces means an empty field. A single space is an ordinary byte 0x20: 21 20 is 33
// + 32 * 256 = 8225, and 20 21 is 32 + 33 * 256 = 8480. A high byte of 128 or more stays positive,
// which is why the result needs more than 16 signed bits.
TEST(BytesToWord, DecodesEveryField) {
    struct Case {
        const char* name;
        WordBytes bytes;
        std::int32_t value;
    };
    const Case cases[] = {
        {.name = "34 12", .bytes = {0x34, 0x12}, .value = 4660},
        {.name = "BA 00", .bytes = {0xBA, 0x00}, .value = 186},
        {.name = "FF 7F", .bytes = {0xFF, 0x7F}, .value = 32767},
        {.name = "a space in b0 alone is a byte", .bytes = {0x20, 0x00}, .value = 32},
        {.name = "two spaces are zero", .bytes = {0x20, 0x20}, .value = 0},
        {.name = "00 00", .bytes = {0x00, 0x00}, .value = 0},
        {.name = "b1 a space, b0 not: lowest", .bytes = {0x00, 0x20}, .value = 8192},
        {.name = "b1 a space, b0 not: 21 20", .bytes = {0x21, 0x20}, .value = 8225},
        {.name = "b1 a space, b0 not: highest", .bytes = {0xFF, 0x20}, .value = 8447},
        {.name = "b0 a space, b1 not", .bytes = {0x20, 0x21}, .value = 8480},
        {.name = "b1 128", .bytes = {0x00, 0x80}, .value = 32768},
        {.name = "b1 128, b0 a space", .bytes = {0x20, 0x80}, .value = 32800},
        {.name = "FF FF", .bytes = {0xFF, 0xFF}, .value = 65535},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(bytesToWord(c.bytes), c.value);
    }
}

// Walks the full range of a word. The assertions stop at the first wrong value, so one mistake
// doesn't print thousands of failures.
TEST(BytesToWord, RoundTripsEveryValueButTwoSpaces) {
    for (std::int64_t v = 0; v <= 65535; ++v) {
        const auto bytes = wordToBytes(v);
        // Must stop here on a missing value, because the next assertion dereferences it.
        ASSERT_TRUE(bytes) << v;
        // 8224 is written as 20 20, which reads back as an empty count.
        ASSERT_EQ(bytesToWord(*bytes), v == 0x2020 ? 0 : v) << v;
    }
}

// 65400 is 0xFF78, so its bytes are 78 FF 00 00. Four spaces are a normal result here, for
// 0x20202020.
TEST(LongToBytes, GivesLeastSignificantByteFirst) {
    struct Case {
        const char* name;
        std::int64_t value;
        LongBytes bytes;
    };
    const Case cases[] = {
        {.name = "zero", .value = 0, .bytes = {0x00, 0x00, 0x00, 0x00}},
        {.name = "186", .value = 186, .bytes = {0xBA, 0x00, 0x00, 0x00}},
        {.name = "65400", .value = 65400, .bytes = {0x78, 0xFF, 0x00, 0x00}},
        {.name = "16777216", .value = 16777216, .bytes = {0x00, 0x00, 0x00, 0x01}},
        {.name = "four spaces", .value = 538976288, .bytes = {0x20, 0x20, 0x20, 0x20}},
        {.name = "largest", .value = 2147483647, .bytes = {0xFF, 0xFF, 0xFF, 0x7F}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(longToBytes(c.value), c.bytes);
    }
}

// 2147483648 and 4294967295 would fit into four bytes but are refused, because bytesToLong reads
// such patterns as 0 and the number would be lost on the way back.
TEST(LongToBytes, NegativeOrTooLargeIsAnError) {
    for (std::int64_t value : {std::int64_t{-1}, std::int64_t{-2147483648LL}, std::int64_t{2147483648LL},
                               std::int64_t{4294967295LL}, kInt64Min, kInt64Max}) {
        SCOPED_TRACE(value);
        EXPECT_EQ(longToBytes(value), std::nullopt);
    }
}

// The limit depends on the last byte alone: from 0x80 on, the value is above 2147483647 and
// becomes 0, not a negative number. Unlike in a word, spaces have no special meaning.
TEST(BytesToLong, DecodesExactlyAndGivesZeroAboveTheRange) {
    struct Case {
        const char* name;
        LongBytes bytes;
        std::int32_t value;
    };
    const Case cases[] = {
        {.name = "78 FF 00 00", .bytes = {0x78, 0xFF, 0x00, 0x00}, .value = 65400},
        {.name = "largest", .bytes = {0xFF, 0xFF, 0xFF, 0x7F}, .value = 2147483647},
        {.name = "b3 128 is above the range", .bytes = {0x00, 0x00, 0x00, 0x80}, .value = 0},
        {.name = "all FF", .bytes = {0xFF, 0xFF, 0xFF, 0xFF}, .value = 0},
        {.name = "four spaces are not trimmed", .bytes = {0x20, 0x20, 0x20, 0x20}, .value = 538976288},
        {.name = "each byte its weight", .bytes = {0x01, 0x02, 0x03, 0x04}, .value = 0x04030201},
        {.name = "zero", .bytes = {0x00, 0x00, 0x00, 0x00}, .value = 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(bytesToLong(c.bytes), c.value);
    }
}

TEST(BytesToLong, RoundTripsAcrossTheRange) {
    // Samples the range in about 32,800 steps. The step is no multiple of 256, so the low byte
    // changes along with the higher ones.
    for (std::int64_t v = 0; v <= 2147483647; v += 65521) {
        const auto bytes = longToBytes(v);
        ASSERT_TRUE(bytes) << v;
        ASSERT_EQ(bytesToLong(*bytes), v) << v;
    }
    // The steps don't land on the largest value, so it is checked separately.
    EXPECT_EQ(bytesToLong(*longToBytes(2147483647)), 2147483647);
}

// Offsets and lengths of texts span all 32 bits; read as signed, 2^31 and more became 0.
TEST(UnsignedLong, ReadsAndWritesAllThirtyTwoBits) {
    struct Case {
        const char* name;
        LongBytes bytes;
        std::uint32_t value;
    };
    // Every row is read in both directions, with no pattern set aside as empty or out of range.
    // The last row has a top byte of 0x84, so its value has the highest bit set and would turn
    // negative in signed arithmetic.
    const Case cases[] = {
        {.name = "78 FF 00 00", .bytes = {0x78, 0xFF, 0x00, 0x00}, .value = 65400},
        {.name = "2^31", .bytes = {0x00, 0x00, 0x00, 0x80}, .value = 2147483648U},
        {.name = "all FF", .bytes = {0xFF, 0xFF, 0xFF, 0xFF}, .value = 4294967295U},
        {.name = "each byte its weight", .bytes = {0x01, 0x02, 0x03, 0x84}, .value = 0x84030201U},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(bytesToUnsignedLong(c.bytes), c.value);
        EXPECT_EQ(unsignedLongToBytes(c.value), c.bytes);
    }
    // 4294967296 is the first number that needs a 33rd bit; cut to 32 bits it would be written as
    // 0.
    for (std::int64_t value : {std::int64_t{-1}, std::int64_t{4294967296LL}, kInt64Min, kInt64Max}) {
        SCOPED_TRACE(value);
        EXPECT_EQ(unsignedLongToBytes(value), std::nullopt);
    }
}

}  // namespace
}  // namespace pakmeld::packet
