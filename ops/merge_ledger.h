// The ledger of the sources merged into a destination: what makes a source the
// same source (its messages, not its name nor what a reader marked in it), and the
// list of them that the destination's archive carries, trusted only when the
// user's key vouches for it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ops/host.h"
#include "ops/stream_key.h"

namespace pakmeld::ops {

inline constexpr std::size_t kSourceIdentitySize = 32;
using SourceIdentity = std::array<std::uint8_t, kSourceIdentitySize>;

struct LedgerSource {
    SourceIdentity identity{};
    std::int64_t mergedAt = 0;  // seconds since the epoch
    friend bool operator==(const LedgerSource&, const LedgerSource&) = default;
};

// The identity of the unpacked packet `base` in `dir`, one the rules found sound:
// SHA-256 over its .FTI headers in order, each followed by the text it points at
// in the .DAT. The .XTI, where a reader keeps what it marked, is left out, so a
// source read before it was merged is still the same source. Throws OpError when a
// file can't be read.
SourceIdentity sourceIdentity(const std::filesystem::path& dir, const std::string& base, Host* host);

// The sources that `archive`'s ledger lists, oldest first, when `key` vouches for
// it; none for a ledger missing, of another key or changed by hand. Throws OpError
// when the archive can't be read: a ledger passed over would be written back
// without the sources it held.
std::vector<LedgerSource> readLedger(const std::filesystem::path& archive, const std::string& shownName,
                                     const StreamKey& key);

// The most sources a ledger remembers: the most recent ones, so that it stays well
// inside the 64 KiB of an archive entry's extra fields.
inline constexpr std::size_t kMaxLedgerSources = 256;

// The ledger's bytes for `sources`, oldest first (the last kMaxLedgerSources
// only), with their MAC; empty when they could not be made.
std::vector<std::uint8_t> ledgerBytes(const std::vector<LedgerSource>& sources, const StreamKey& key);

// The sources, oldest first, that `bytes` hold when they are a ledger of ours:
// whole and made with `key`. nullopt for anything else, a ledger of another key
// or one changed by hand alike.
std::optional<std::vector<LedgerSource>> trustedLedger(std::span<const std::uint8_t> bytes, const StreamKey& key);

// The latest entry of `sources` for `identity`.
std::optional<LedgerSource> findInLedger(const std::vector<LedgerSource>& sources, const SourceIdentity& identity);

}  // namespace pakmeld::ops
