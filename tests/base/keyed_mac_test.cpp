// The MAC with the user's key: HMAC-SHA-256 over the purpose and the bytes, and
// a seal that holds only whole, unchanged and made with the same key.
#include "base/keyed_mac.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace pakmeld::base {
namespace {

std::span<const std::uint8_t> bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// "Jefe" and zero bytes: HMAC pads a short key with zero bytes, so this is the
// key of RFC 4231's second case.
StreamKey jefe() {
    StreamKey key{};
    const std::string_view name = "Jefe";
    for (std::size_t i = 0; i < name.size(); ++i) key[i] = static_cast<std::uint8_t>(name[i]);
    return key;
}

std::vector<std::uint8_t> sealed(std::string_view vouched, const Mac& mac) {
    std::vector<std::uint8_t> out(vouched.size() + kMacSize);
    std::copy(vouched.begin(), vouched.end(), out.begin());
    std::copy(mac.begin(), mac.end(), out.begin() + static_cast<std::ptrdiff_t>(vouched.size()));
    return out;
}

TEST(KeyedMac, IsTheHmacOfThePurposeAndTheBytes) {
    // RFC 4231, test case 2: the purpose and the bytes make its message.
    const Mac expected{0x5b, 0xdc, 0xc1, 0x46, 0xbf, 0x60, 0x75, 0x4e, 0x6a, 0x04, 0x24, 0x26, 0x08, 0x95, 0x75, 0xc7,
                       0x5a, 0x00, 0x3f, 0x08, 0x9d, 0x27, 0x39, 0x83, 0x9d, 0xec, 0x58, 0xb9, 0x64, 0xec, 0x38, 0x43};
    EXPECT_EQ(keyedMac("what do ya want ", bytes("for nothing?"), jefe()), expected);
}

TEST(KeyedMac, HoldsOnlyForTheSameBytesPurposeAndKey) {
    const std::string_view body = "one record";
    const std::optional<Mac> mac = keyedMac("a purpose", bytes(body), jefe());
    ASSERT_TRUE(mac.has_value());
    StreamKey other = jefe();
    other[31] = 1;
    std::vector<std::uint8_t> changed = sealed(body, *mac);
    changed[2] ^= 0x20;
    std::vector<std::uint8_t> badMac = sealed(body, *mac);
    badMac.back() ^= 0x01;
    struct Case {
        const char* name;
        std::vector<std::uint8_t> sealed;
        std::string_view purpose;
        StreamKey key;
        bool holds;
    };
    const Case cases[] = {
        {.name = "as made", .sealed = sealed(body, *mac), .purpose = "a purpose", .key = jefe(), .holds = true},
        {.name = "another purpose", .sealed = sealed(body, *mac), .purpose = "b purpose", .key = jefe(), .holds = false},
        {.name = "another key", .sealed = sealed(body, *mac), .purpose = "a purpose", .key = other, .holds = false},
        {.name = "a byte changed", .sealed = changed, .purpose = "a purpose", .key = jefe(), .holds = false},
        {.name = "the MAC changed", .sealed = badMac, .purpose = "a purpose", .key = jefe(), .holds = false},
        {.name = "shorter than a MAC",
         .sealed = std::vector<std::uint8_t>(mac->begin() + 1, mac->end()),
         .purpose = "a purpose",
         .key = jefe(),
         .holds = false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(keyedMacHolds(c.purpose, c.sealed, c.key), c.holds);
    }
}

}  // namespace
}  // namespace pakmeld::base
