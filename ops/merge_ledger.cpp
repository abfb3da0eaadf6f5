#include "ops/merge_ledger.h"

#include <algorithm>
#include <array>

#include "base/file_ops.h"
#include "base/sha256.h"
#include "ops/archive.h"
#include "ops/messages.h"
#include "ops/op_error.h"
#include "packet/codec.h"
#include "packet/record_io.h"
#include "rebuild/rebuild.h"

namespace pakmeld::ops {

namespace fs = std::filesystem;
using base::findMember;

namespace {

static_assert(kSourceIdentitySize == base::kDigestSize, "an identity is a SHA-256 digest");

// Keeps an identity from ever equalling a digest of anything else.
constexpr std::string_view kPurpose = "pakmeld source identity 1";
constexpr std::size_t kChunk = 64 * 1024;
constexpr std::uint64_t kYieldEvery = 4 * 1024 * 1024;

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
    while (packet::readRecordBlock(fti, record) == packet::FtiRecord::kSize) {
        digest.update(record.bytes());
        std::uint64_t left = packet::bytesToUnsignedLong(record.msglength);
        // The rules made sure that every text lies inside the .DAT.
        if (left > 0 && !dat.seek(packet::bytesToUnsignedLong(record.msgptr))) {
            throw OpError(msg::readFailed(datPath.string()));
        }
        while (left > 0) {
            const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
            const std::size_t got = dat.read(std::span(chunk).first(want));
            if (got != want) throw OpError(msg::readFailed(datPath.string()));
            digest.update(std::span(chunk).first(got));
            left -= got;
            sinceYield += got;
        }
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
    const auto entries = rebuild::trustedLedgerField(*field, key);
    std::vector<LedgerSource> sources;
    if (!entries) return sources;
    for (const rebuild::LedgerEntry& e : *entries) sources.push_back({e.digest, e.mergedAt});
    return sources;
}

std::vector<std::uint8_t> ledgerBytes(const std::vector<LedgerSource>& sources, const StreamKey& key) {
    std::vector<rebuild::LedgerEntry> entries;
    entries.reserve(sources.size());
    for (const LedgerSource& s : sources) entries.push_back({s.identity, s.mergedAt});
    return rebuild::ledgerField(entries, key);
}

std::optional<LedgerSource> findInLedger(const std::vector<LedgerSource>& sources, const SourceIdentity& identity) {
    const auto found = std::find_if(sources.rbegin(), sources.rend(),
                                    [&](const LedgerSource& s) { return s.identity == identity; });
    if (found == sources.rend()) return std::nullopt;
    return *found;
}

}  // namespace pakmeld::ops
