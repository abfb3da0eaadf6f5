#include "rebuild/keyed_field.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace pakmeld::rebuild {

void putLittle(std::vector<std::uint8_t>& out, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

std::uint64_t getLittle(std::span<const std::uint8_t> in, std::size_t at, int bytes) {
    std::uint64_t value = 0;
    for (int i = 0; i < bytes; ++i) value |= std::uint64_t{in[at + static_cast<std::size_t>(i)]} << (8 * i);
    return value;
}

bool fieldMac(std::string_view purpose, std::span<const std::uint8_t> vouched, const StreamKey& key, FieldMac& mac) {
    std::vector<std::uint8_t> message(purpose.begin(), purpose.end());
    message.insert(message.end(), vouched.begin(), vouched.end());
    unsigned int length = 0;
    const unsigned char* made = HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), message.data(),
                                     message.size(), mac.data(), &length);
    return made != nullptr && length == kFieldMacSize;
}

bool fieldMacHolds(std::string_view purpose, std::span<const std::uint8_t> field, const StreamKey& key) {
    if (field.size() < kFieldMacSize) return false;
    const std::size_t vouched = field.size() - kFieldMacSize;
    FieldMac mac{};
    return fieldMac(purpose, field.first(vouched), key, mac) &&
           CRYPTO_memcmp(mac.data(), field.data() + vouched, kFieldMacSize) == 0;
}

}  // namespace pakmeld::rebuild
