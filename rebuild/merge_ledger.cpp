#include "rebuild/merge_ledger.h"

#include <openssl/evp.h>

#include <algorithm>
#include <string_view>

#include "rebuild/keyed_field.h"

namespace pakmeld::rebuild {

namespace {

constexpr std::uint8_t kVersion = 1;
// Version, count of entries, then each entry's digest and date, then the MAC.
constexpr std::size_t kHead = 1 + 2;
constexpr std::size_t kEntryBytes = kDigestSize + 8;
constexpr std::size_t kMacSize = kFieldMacSize;
// Keeps a MAC of this field from passing for a MAC of anything else made with the key.
constexpr std::string_view kPurpose = "pakmeld merge ledger";


}  // namespace

struct Sha256::State {
    EVP_MD_CTX* context = nullptr;
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
    state_->context = EVP_MD_CTX_new();
    ok_ = state_->context != nullptr && EVP_DigestInit_ex(state_->context, EVP_sha256(), nullptr) == 1;
}

Sha256::~Sha256() { EVP_MD_CTX_free(state_->context); }

void Sha256::update(std::span<const std::uint8_t> bytes) {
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

std::vector<std::uint8_t> ledgerField(std::span<const LedgerEntry> entries, const StreamKey& key) {
    if (entries.size() > kMaxLedgerEntries) entries = entries.last(kMaxLedgerEntries);
    std::vector<std::uint8_t> field;
    field.reserve(kHead + entries.size() * kEntryBytes + kMacSize);
    field.push_back(kVersion);
    putLittle(field, entries.size(), 2);
    for (const LedgerEntry& e : entries) {
        field.insert(field.end(), e.digest.begin(), e.digest.end());
        putLittle(field, static_cast<std::uint64_t>(e.mergedAt), 8);
    }
    FieldMac mac{};
    if (!fieldMac(kPurpose, field, key, mac)) return {};  // no field: the next merge knows no input of this one
    field.insert(field.end(), mac.begin(), mac.end());
    return field;
}

std::optional<std::vector<LedgerEntry>> trustedLedgerField(std::span<const std::uint8_t> field, const StreamKey& key) {
    if (field.size() < kHead + kMacSize || field[0] != kVersion) return std::nullopt;
    const auto count = static_cast<std::size_t>(getLittle(field, 1, 2));
    if (count > kMaxLedgerEntries || field.size() != kHead + count * kEntryBytes + kMacSize) return std::nullopt;
    if (!fieldMacHolds(kPurpose, field, key)) return std::nullopt;
    std::vector<LedgerEntry> entries(count);
    for (std::size_t i = 0, at = kHead; i < count; ++i, at += kEntryBytes) {
        std::copy_n(field.begin() + static_cast<std::ptrdiff_t>(at), kDigestSize, entries[i].digest.begin());
        entries[i].mergedAt = static_cast<std::int64_t>(getLittle(field, at + kDigestSize, 8));
    }
    return entries;
}

}  // namespace pakmeld::rebuild
