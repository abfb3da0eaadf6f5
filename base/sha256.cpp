/*
 * Wraps an OpenSSL digest context whose one flag, ok_, carries a failure from construction through
 * update to finish, so a caller needs to check only the final result.
 */
#include "base/sha256.h"

#include <openssl/evp.h>

namespace pakmeld::base {

struct Sha256::State {
    EVP_MD_CTX* context = nullptr;
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
    state_->context = EVP_MD_CTX_new();
    ok_ = state_->context != nullptr && EVP_DigestInit_ex(state_->context, EVP_sha256(), nullptr) == 1;
}

// EVP_MD_CTX_free accepts null, so a failed allocation needs no check here.
Sha256::~Sha256() { EVP_MD_CTX_free(state_->context); }

void Sha256::update(std::span<const std::uint8_t> bytes) {
    // After a failure, later pieces are ignored.
    if (ok_ && !bytes.empty()) ok_ = EVP_DigestUpdate(state_->context, bytes.data(), bytes.size()) == 1;
}

std::optional<Digest> Sha256::finish() {
    Digest digest{};
    unsigned int length = 0;
    if (!ok_ || EVP_DigestFinal_ex(state_->context, digest.data(), &length) != 1 || length != kDigestSize) {
        ok_ = false;
        return std::nullopt;
    }
    ok_ = false;  // finished: a second call makes nothing
    return digest;
}

}  // namespace pakmeld::base
