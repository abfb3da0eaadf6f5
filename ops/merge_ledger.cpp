/*
 * Recognises a source packet by the messages it holds rather than by its file name. The .FTI
 * records and their .DAT texts are reduced to one SHA-256 identity, and identities with their
 * merge dates are kept as a byte string closed by a keyed MAC. One function writes that layout and
 * another checks and reads it, so the two must change together. File failures throw OpError, while
 * a ledger that can't be made or trusted comes back empty or null.
 */
#include "ops/merge_ledger.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "base/file_ops.h"
#include "base/keyed_mac.h"
#include "base/little_endian.h"
#include "base/sha256.h"
#include "ops/archive.h"
#include "ops/messages.h"
#include "ops/op_error.h"
#include "packet/codec.h"
#include "packet/record_io.h"

namespace pakmeld::ops {

namespace fs = std::filesystem;
using base::findMember;

namespace {

static_assert(kSourceIdentitySize == base::kDigestSize, "an identity is a SHA-256 digest");

// Keeps an identity from ever equalling a digest of anything else.
constexpr std::string_view kPurpose = "pakmeld source identity 1";
constexpr std::size_t kChunk = 64 * 1024;
constexpr std::uint64_t kYieldEvery = 4 * 1024 * 1024;

// Raising this makes ledgers already written read as untrusted, so the sources they list are
// forgotten.
constexpr std::uint8_t kLedgerVersion = 1;
// Version, count of sources, then each one's identity and date, then the MAC.
constexpr std::size_t kLedgerHead = 1 + 2;
// 32 bytes of digest and 8 of date: entry 0 starts at byte 3, entry 1 at byte 43.
constexpr std::size_t kSourceBytes = kSourceIdentitySize + 8;
// Keeps a MAC of the ledger from passing for a MAC of anything else made with the key.
constexpr std::string_view kLedgerPurpose = "pakmeld merge ledger";

fs::path member(const fs::path& dir, const std::string& name) {
    const auto found = findMember(dir, name);
    if (!found) throw OpError(msg::readFailed((dir / name).string()));
    return dir / *found;
}

}  // namespace

SourceIdentity sourceIdentity(const fs::path& dir, const std::string& base, Host* host) {
    const fs::path ftiPath = member(dir, base + ".fti");
    const fs::path datPath = member(dir, base + ".dat");
    packet::RawInputFile fti, dat;
    if (!fti.open(ftiPath)) throw OpError(msg::readFailed(ftiPath.string()));
    if (!dat.open(datPath)) throw OpError(msg::readFailed(datPath.string()));
    base::Sha256 digest;
    digest.update({reinterpret_cast<const std::uint8_t*>(kPurpose.data()), kPurpose.size()});
    std::vector<std::uint8_t> chunk(kChunk);
    std::uint64_t sinceYield = 0;
    packet::FtiRecord record;
    // A read shorter than a whole record ends the loop, at the end of the file and on an error
    // alike; the check of failed() below tells them apart.
    while (packet::readRecordBlock(fti, record) == packet::FtiRecord::kSize) {
        // Hashed just ahead of its text, so the order of the records counts too.
        digest.update(record.bytes());
        std::uint64_t left = packet::bytesToUnsignedLong(record.msglength);
        // The rules made sure that every text lies inside the .DAT.
        if (left > 0 && !dat.seek(packet::bytesToUnsignedLong(record.msgptr))) {
            throw OpError(msg::readFailed(datPath.string()));
        }
        while (left > 0) {
            // A text of 150,000 bytes is read as 65,536, 65,536 and 18,928. The minimum is taken
            // in 64 bits, before the cast can narrow it.
            const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
            const std::size_t got = dat.read(std::span(chunk).first(want));
            if (got != want) throw OpError(msg::readFailed(datPath.string()));
            digest.update(std::span(chunk).first(got));
            left -= got;
            sinceYield += got;
        }
        // Checked between records only, so one long text is read through without a yield.
        if (sinceYield >= kYieldEvery && host != nullptr) {
            sinceYield = 0;
            host->yield();
        }
    }
    if (fti.failed()) throw OpError(msg::readFailed(ftiPath.string()));
    const auto made = digest.finish();
    if (!made) throw OpError(msg::readFailed(ftiPath.string()));
    return *made;
}

std::vector<LedgerSource> readLedger(const fs::path& archive, const std::string& shownName, const StreamKey& key) {
    const auto field = ledgerFieldOf(archive);
    if (!field) throw OpError(msg::readFailed(shownName));
    // An untrusted ledger counts as listing nothing, so the merge goes on without asking; only an
    // unreadable field throws.
    return trustedLedger(*field, key).value_or(std::vector<LedgerSource>{});
}

std::vector<std::uint8_t> ledgerBytes(const std::vector<LedgerSource>& sources, const StreamKey& key) {
    std::span<const LedgerSource> kept(sources);
    // The merge appends its own sources last, so the oldest entries are the ones dropped.
    if (kept.size() > kMaxLedgerSources) kept = kept.last(kMaxLedgerSources);
    std::vector<std::uint8_t> bytes;
    bytes.reserve(kLedgerHead + kept.size() * kSourceBytes + base::kMacSize);
    bytes.push_back(kLedgerVersion);
    base::putLittle(bytes, kept.size(), 2);
    for (const LedgerSource& s : kept) {
        bytes.insert(bytes.end(), s.identity.begin(), s.identity.end());
        base::putLittle(bytes, static_cast<std::uint64_t>(s.mergedAt), 8);
    }
    // Covers the version and the count as well as the entries.
    const std::optional<base::Mac> mac = base::keyedMac(kLedgerPurpose, bytes, key);
    if (!mac) return {};  // no ledger: the next merge knows no source of this one
    bytes.insert(bytes.end(), mac->begin(), mac->end());
    return bytes;
}

std::optional<std::vector<LedgerSource>> trustedLedger(std::span<const std::uint8_t> bytes, const StreamKey& key) {
    // The size is tested first, so that the version and count bytes exist when they are read.
    if (bytes.size() < kLedgerHead + base::kMacSize || bytes[0] != kLedgerVersion) return std::nullopt;
    const auto count = static_cast<std::size_t>(base::getLittle(bytes, 1, 2));
    if (count > kMaxLedgerSources || bytes.size() != kLedgerHead + count * kSourceBytes + base::kMacSize) {
        return std::nullopt;
    }
    // Nothing is parsed into sources until the MAC holds.
    if (!base::keyedMacHolds(kLedgerPurpose, bytes, key)) return std::nullopt;
    std::vector<LedgerSource> sources(count);
    for (std::size_t i = 0, at = kLedgerHead; i < count; ++i, at += kSourceBytes) {
        std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(at), kSourceIdentitySize, sources[i].identity.begin());
        sources[i].mergedAt = static_cast<std::int64_t>(base::getLittle(bytes, at + kSourceIdentitySize, 8));
    }
    return sources;
}

// Searches from the back: a source listed with dates 100 and then 200 is reported with 200, its
// latest merge.
std::optional<LedgerSource> findInLedger(const std::vector<LedgerSource>& sources, const SourceIdentity& identity) {
    const auto found = std::find_if(sources.rbegin(), sources.rend(),
                                    [&](const LedgerSource& s) { return s.identity == identity; });
    if (found == sources.rend()) return std::nullopt;
    return *found;
}

}  // namespace pakmeld::ops
