/*
 * Passes each call on to the one deflate that its factory built: one fed through write(), or one
 * that reads the appended file on a thread of its own. For an append, the calls that feed or steer
 * the deflate have no effect and answer false or nullopt, so only finish() matters there.
 */
#include "rebuild/concurrent_deflate.h"

#include <utility>

#include "rebuild/continuation_beside.h"

namespace pakmeld::rebuild {

// One of the two is made, in place: neither moves.
struct ConcurrentDeflate::Pieces {
    std::string name;
    std::optional<DeflateBeside> writes;
    std::optional<ContinuationBeside> append;
};

ConcurrentDeflate::ConcurrentDeflate(std::unique_ptr<Pieces> pieces) : pieces_(std::move(pieces)) {}
// Defaulted here, where Pieces is complete, as unique_ptr needs that to delete it. A moved-from
// object holds null and may only be assigned to or destroyed.
ConcurrentDeflate::ConcurrentDeflate(ConcurrentDeflate&&) noexcept = default;
// Destroys the deflate held until now; an append's is told to stop and its thread joined, so this
// can block.
ConcurrentDeflate& ConcurrentDeflate::operator=(ConcurrentDeflate&&) noexcept = default;
ConcurrentDeflate::~ConcurrentDeflate() = default;

ConcurrentDeflate ConcurrentDeflate::ofWrites(std::string name, std::filesystem::path path,
                                              std::optional<OldSegments> old) {
    auto pieces = std::make_unique<Pieces>();
    pieces->name = std::move(name);
    pieces->writes.emplace(std::move(path), deflateBesideOptions(), std::move(old));
    return ConcurrentDeflate(std::move(pieces));
}

ConcurrentDeflate ConcurrentDeflate::ofAppend(const std::filesystem::path& dir, std::string name,
                                              const std::filesystem::path& appended, std::filesystem::path path,
                                              const MemberStreams& streams) {
    auto pieces = std::make_unique<Pieces>();
    pieces->name = name;
    // Must run before the file grows: with a record of 1000 bytes and a file already at 1200,
    // nothing is deflated. The optional is set even then, and finish() gives nullopt.
    pieces->append.emplace(dir, std::move(name), appended, std::move(path), streams);
    return ConcurrentDeflate(std::move(pieces));
}

bool ConcurrentDeflate::write(std::span<const std::uint8_t> bytes) {
    return pieces_->writes && pieces_->writes->write(bytes);
}

void ConcurrentDeflate::segmentEvery(std::uint64_t bytes) {
    // An append ignores this, as its continuation is cut at kSegmentEvery.
    if (pieces_->writes) pieces_->writes->segmentEvery(bytes);
}

void ConcurrentDeflate::segmentStart() {
    if (pieces_->writes) pieces_->writes->segmentStart();
}

void ConcurrentDeflate::sameAsOld(std::uint64_t oldOffset, std::uint64_t length) {
    if (pieces_->writes) pieces_->writes->sameAsOld(oldOffset, length);
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> ConcurrentDeflate::copyAhead() const {
    if (pieces_->writes) return pieces_->writes->copyAhead();
    return std::nullopt;
}

bool ConcurrentDeflate::skip(std::uint64_t length) { return pieces_->writes && pieces_->writes->skip(length); }

std::optional<DeflatedCopy> ConcurrentDeflate::finish() {
    if (pieces_->writes) return pieces_->writes->finish(pieces_->name);
    // Needs no check: without `writes`, ofAppend() has set `append`.
    return pieces_->append->finish();
}

}  // namespace pakmeld::rebuild
