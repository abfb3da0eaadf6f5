/*
 * Makes and checks HMAC-SHA-256 tags over a purpose followed directly by the data; a check
 * recomputes the tag through keyedMac and compares it with the one at the record's end.
 */
#include "base/keyed_mac.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <vector>

namespace pakmeld::base {

std::optional<Mac> keyedMac(std::string_view purpose, std::span<const std::uint8_t> vouched, const StreamKey& key) {
    std::vector<std::uint8_t> message(purpose.begin(), purpose.end());
    message.insert(message.end(), vouched.begin(), vouched.end());
    Mac mac{};
    unsigned int length = 0;
    const unsigned char* made = HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), message.data(),
                                     message.size(), mac.data(), &length);
    if (made == nullptr || length != kMacSize) return std::nullopt;
    return mac;
}

bool keyedMacHolds(std::string_view purpose, std::span<const std::uint8_t> sealed, const StreamKey& key) {
    // Shorter input would make the subtraction below wrap around.
    if (sealed.size() < kMacSize) return false;
    // Of 40 sealed bytes, the first 8 are vouched for and bytes 8 to 39 are the tag.
    const std::size_t vouched = sealed.size() - kMacSize;
    const std::optional<Mac> mac = keyedMac(purpose, sealed.first(vouched), key);
    return mac && CRYPTO_memcmp(mac->data(), sealed.data() + vouched, kMacSize) == 0;
}

}  // namespace pakmeld::base
