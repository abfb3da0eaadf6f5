#include "rebuild/stream_field.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <string_view>

namespace pakmeld::rebuild {

namespace {

constexpr std::uint8_t kVersion = 1;
// Version, CRC, size, compressed size, CRC of the compressed bytes; then the MAC.
constexpr std::size_t kVouched = 1 + 4 + 8 + 8 + 4;
constexpr std::size_t kMacSize = 32;
constexpr std::size_t kFieldSize = kVouched + kMacSize;
// Keeps a MAC of this field from passing for a MAC of anything else made with the key.
constexpr std::string_view kPurpose = "pakmeld stream field";

void putLittle(std::vector<std::uint8_t>& out, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

std::uint64_t getLittle(std::span<const std::uint8_t> in, std::size_t at, int bytes) {
    std::uint64_t value = 0;
    for (int i = 0; i < bytes; ++i) value |= std::uint64_t{in[at + static_cast<std::size_t>(i)]} << (8 * i);
    return value;
}

// HMAC-SHA-256 over the purpose and the vouched bytes; false when it could not be made.
bool macOf(std::span<const std::uint8_t> vouched, const StreamKey& key, std::array<std::uint8_t, kMacSize>& mac) {
    std::vector<std::uint8_t> message(kPurpose.begin(), kPurpose.end());
    message.insert(message.end(), vouched.begin(), vouched.end());
    unsigned int length = 0;
    const unsigned char* made = HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), message.data(),
                                     message.size(), mac.data(), &length);
    return made != nullptr && length == kMacSize;
}

}  // namespace

std::vector<std::uint8_t> streamField(const ScanRecord& written, const StreamKey& key) {
    std::vector<std::uint8_t> field;
    field.reserve(kFieldSize);
    field.push_back(kVersion);
    putLittle(field, written.summary.crc, 4);
    putLittle(field, written.summary.uncompressedSize, 8);
    putLittle(field, written.summary.compressedSize, 8);
    putLittle(field, written.compressedCrc, 4);
    std::array<std::uint8_t, kMacSize> mac{};
    if (!macOf(field, key, mac)) return {};  // no field: the next rebuild takes the longer way
    field.insert(field.end(), mac.begin(), mac.end());
    return field;
}

std::optional<ScanRecord> trustedStreamField(std::span<const std::uint8_t> field, const StreamKey& key,
                                             std::uint32_t crc, std::uint64_t size, std::uint64_t compressedSize) {
    if (field.size() != kFieldSize || field[0] != kVersion) return std::nullopt;
    std::array<std::uint8_t, kMacSize> mac{};
    if (!macOf(field.first(kVouched), key, mac)) return std::nullopt;
    if (CRYPTO_memcmp(mac.data(), field.data() + kVouched, kMacSize) != 0) return std::nullopt;
    DeflateSummary summary{.compressedSize = getLittle(field, 13, 8),
                           .uncompressedSize = getLittle(field, 5, 8),
                           .crc = static_cast<std::uint32_t>(getLittle(field, 1, 4))};
    // Our own field, but maybe of a member since replaced by another of that name.
    if (summary.crc != crc || summary.uncompressedSize != size || summary.compressedSize != compressedSize) {
        return std::nullopt;
    }
    if (summary.compressedSize < kEmptyFinalBlock.size()) return std::nullopt;
    return writtenStreamRecord(summary, static_cast<std::uint32_t>(getLittle(field, 21, 4)));
}

}  // namespace pakmeld::rebuild
