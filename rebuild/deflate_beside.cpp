#include "rebuild/deflate_beside.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/worker_threads.h"
#include "rebuild/crc32.h"
#include "rebuild/plain_inflate.h"
#include "rebuild/segment_inflate.h"
#include "rebuild/zip_handles.h"

namespace pakmeld::rebuild {

namespace {

// Handed over in buffers of this size, at most kQueued of them waiting: the
// caller runs ahead of the deflate by a few MB at most.
constexpr std::size_t kBuffer = std::size_t{1} << 20;
constexpr std::size_t kQueued = 4;

std::uint32_t crcCombined(std::uint32_t first, std::uint32_t second, std::uint64_t secondLength) {
    return static_cast<std::uint32_t>(crc32_combine64(first, second, static_cast<z_off64_t>(secondLength)));
}

// At most the starts a field holds: of too many, the one whose two neighbours
// lie closest together goes first, again and again (two segments side by side
// inflate on their own), so that short ones join and long ones stay.
void fitField(std::vector<StreamSegment>& starts, std::uint64_t end) {
    while (starts.size() > kMaxStreamSegments) {
        std::size_t drop = 0;
        std::uint64_t joined = UINT64_MAX;
        for (std::size_t i = 0; i < starts.size(); ++i) {
            const std::uint64_t before = i == 0 ? 0 : starts[i - 1].uncompressedOffset;
            const std::uint64_t after = i + 1 < starts.size() ? starts[i + 1].uncompressedOffset : end;
            if (after - before < joined) {
                joined = after - before;
                drop = i;
            }
        }
        starts.erase(starts.begin() + static_cast<std::ptrdiff_t>(drop));
    }
}

}  // namespace

ParallelDeflateOptions deflateBesideOptions() {
    return {.chunkSize = std::size_t{256} << 10, .threads = base::usableCores(), .maxInFlight = 48};
}

// Kept here so that the door's users need not see libzip's handles.
struct DeflateBeside::OldArchive {
    ZipHandle handle;
};

DeflateBeside::DeflateBeside(std::filesystem::path path, const ParallelDeflateOptions& options,
                             std::optional<OldSegments> old)
    : path_(std::move(path)),
      out_(::open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600)),
      old_(std::move(old)) {
    if (out_.get() < 0) {
        stopped_ = true;
        return;
    }
    filling_.reserve(kBuffer);
    if (!thread_.start([this, options] { run(options); })) stopped_ = true;
}

DeflateBeside::~DeflateBeside() { stop(); }

void DeflateBeside::stop() {
    {
        std::lock_guard lock(mutex_);
        if (!ended_) abandoned_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
}

bool DeflateBeside::write(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        if (pendingCopy_ && pendingCopy_->at == accepted_) {
            Piece copy = std::move(pendingCopy_->piece);
            pendingCopy_.reset();
            startCopy(std::move(copy));
        }
        // The bytes that old segments stand for take no segment start of their own.
        const bool copying = accepted_ < copyUntil_;
        // Skipped, where the caller has their CRC: not handed.
        if (copying && old_ && old_->crcOfBytes) {
            refused_ = true;
            return false;
        }
        if (every_ != 0 && !copying && accepted_ - lastStart_ >= every_) segmentStart();
        std::size_t n = std::min(bytes.size(), kBuffer - filling_.size());
        // The copy's mark goes in just before its first byte, a segment's start at its own.
        if (pendingCopy_) n = static_cast<std::size_t>(std::min<std::uint64_t>(n, pendingCopy_->at - accepted_));
        if (every_ != 0 && !copying && accepted_ - lastStart_ < every_) {
            n = static_cast<std::size_t>(std::min<std::uint64_t>(n, lastStart_ + every_ - accepted_));
        }
        filling_.insert(filling_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
        accepted_ += n;
        bytes = bytes.subspan(n);
        if (filling_.size() == kBuffer) hand(false);
        if (refused_) return false;
    }
    return !refused_;
}

void DeflateBeside::segmentStart() {
    // Up to a copy's first byte segments start as anywhere else.
    if (accepted_ < copyUntil_) return;
    if (accepted_ - lastStart_ < kMinStreamSegment || starts_ >= kMaxStreamSegments) return;
    lastStart_ = accepted_;
    ++starts_;
    Piece start;
    start.kind = Piece::Kind::SegmentStart;
    mark(std::move(start));
}

void DeflateBeside::sameAsOld(std::uint64_t oldOffset, std::uint64_t length) {
    if (!old_ || pendingCopy_ || accepted_ < copyUntil_ || length == 0) return;
    const auto run = wholeSegmentsIn(*old_, oldOffset, length);
    if (!run) return;
    PendingCopy copy{.at = accepted_ + (run->from.uncompressedOffset - oldOffset),
                     .piece = {.kind = Piece::Kind::Copy,
                               .bytes = {},
                               .run = *run,
                               .length = run->to.uncompressedOffset - run->from.uncompressedOffset}};
    if (copy.at == accepted_) {
        startCopy(std::move(copy.piece));
    } else {
        pendingCopy_ = std::move(copy);
    }
}

// Queues a copy at the next byte: the deflate goes on afresh after its bytes, so
// the segment after it starts there.
void DeflateBeside::startCopy(Piece copy) {
    copyFrom_ = accepted_;
    copyUntil_ = accepted_ + copy.length;
    lastStart_ = copyUntil_;
    mark(std::move(copy));
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> DeflateBeside::copyAhead() const {
    if (!old_ || !old_->crcOfBytes) return std::nullopt;
    if (pendingCopy_) return std::pair{pendingCopy_->at, pendingCopy_->at + pendingCopy_->piece.length};
    if (accepted_ < copyUntil_) return std::pair{copyFrom_, copyUntil_};
    return std::nullopt;
}

bool DeflateBeside::skip(std::uint64_t length) {
    if (pendingCopy_ && pendingCopy_->at == accepted_) {
        Piece copy = std::move(pendingCopy_->piece);
        pendingCopy_.reset();
        startCopy(std::move(copy));
    }
    if (!old_ || !old_->crcOfBytes || accepted_ < copyFrom_ || length > copyUntil_ - accepted_) refused_ = true;
    if (refused_) return false;
    accepted_ += length;
    return true;
}

// Queues the caller's buffer, waiting for room; `last` ends the input with it.
void DeflateBeside::hand(bool last) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return stopped_ || queued_.size() < kQueued; });
    const bool handed = !stopped_ && !filling_.empty();
    if (stopped_) refused_ = true;
    std::vector<std::uint8_t> next;
    if (handed) {
        queued_.emplace_back();
        queued_.back().bytes = std::move(filling_);
        // A buffer the deflate is done with: its pages are in place already.
        if (!last && !spare_.empty()) {
            next = std::move(spare_.back());
            spare_.pop_back();
        }
    }
    if (last) ended_ = true;
    lock.unlock();
    changed_.notify_all();
    if (handed || last) filling_ = std::move(next);
    if (handed && !last) filling_.reserve(kBuffer);
}

// Queues the bytes so far, then the mark.
void DeflateBeside::mark(Piece piece) {
    hand(false);
    std::unique_lock lock(mutex_);
    if (stopped_) return;  // hand() refused already
    queued_.push_back(std::move(piece));
    lock.unlock();
    changed_.notify_all();
}

std::span<const std::uint8_t> DeflateBeside::next(std::size_t most) {
    if (takenFrom_ == taking_.size()) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return abandoned_ || ended_ || !queued_.empty(); });
        if (abandoned_) {
            failed_ = true;
            return {};
        }
        if (queued_.empty() || queued_.front().kind != Piece::Kind::Bytes) return {};  // the end, or a mark
        if (taking_.capacity() == kBuffer && spare_.size() < kQueued) {
            taking_.clear();
            spare_.push_back(std::move(taking_));
        }
        taking_ = std::move(queued_.front().bytes);
        queued_.pop_front();
        takenFrom_ = 0;
        lock.unlock();
        changed_.notify_all();
    }
    const std::size_t n = std::min(most, taking_.size() - takenFrom_);
    const std::span<const std::uint8_t> given(taking_.data() + takenFrom_, n);
    takenFrom_ += n;
    return given;
}

std::int64_t DeflateBeside::take(std::span<std::uint8_t> into) {
    const auto given = next(into.size());
    if (failed_) return -1;
    if (given.empty()) return 0;  // at a mark or the end; an empty span may have no data at all
    std::memcpy(into.data(), given.data(), given.size());
    crc_ = crcOf(crc_, given.data(), given.size());
    in_ += given.size();
    return static_cast<std::int64_t>(given.size());
}

bool DeflateBeside::emit(std::span<const std::uint8_t> bytes) {
    writtenCrc_ = crcOf(writtenCrc_, bytes.data(), bytes.size());
    written_ += bytes.size();
    return base::writeAll(out_.get(), bytes.data(), bytes.size());
}

// The mark that stopped take(): what runs where the segment after it starts.
std::optional<AtSegmentStart> DeflateBeside::nextBreak() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return abandoned_ || ended_ || !queued_.empty(); });
    if (abandoned_) failed_ = true;
    if (failed_ || queued_.empty()) return std::nullopt;  // the end
    Piece mark = std::move(queued_.front());
    queued_.pop_front();
    lock.unlock();
    changed_.notify_all();
    if (mark.kind == Piece::Kind::SegmentStart) {
        return [this, at = in_] {
            segmentAt({at, written_});
            return true;
        };
    }
    // The bytes that the old ones stand for are taken now, in their place in the input,
    // or their CRC where they were skipped.
    std::uint32_t handedCrc = 0;
    const std::uint64_t at = in_;
    if (old_->crcOfBytes) {
        const auto crc = old_->crcOfBytes(mark.run.from.uncompressedOffset, mark.run.to.uncompressedOffset);
        if (!crc) {
            failed_ = true;
            return std::nullopt;
        }
        handedCrc = *crc;
    }
    for (std::uint64_t rest = old_->crcOfBytes ? 0 : mark.length; rest > 0;) {
        const auto given = next(static_cast<std::size_t>(std::min<std::uint64_t>(rest, kBuffer)));
        if (given.empty()) {  // a mark or the end came first
            failed_ = true;
            return std::nullopt;
        }
        handedCrc = crcOf(handedCrc, given.data(), given.size());
        rest -= given.size();
    }
    crc_ = crcCombined(crc_, handedCrc, mark.length);
    in_ += mark.length;
    return [this, mark = std::move(mark), handedCrc, at] { return copyOld(mark, handedCrc, at); };
}

// A segment starts at `start`, unless one starts there already or it is the stream's first byte.
void DeflateBeside::segmentAt(StreamSegment start) {
    if (start.uncompressedOffset == 0) return;
    if (!segments_.empty() && segments_.back().uncompressedOffset >= start.uncompressedOffset) return;
    segments_.push_back(start);
}

// Copies the old compressed bytes of the mark, and has them checked beside the
// deflate: they must inflate on their own, ended by a final block, to exactly the
// bytes handed over in their place (their CRC `handedCrc`).
bool DeflateBeside::copyOld(const Piece& copy, std::uint32_t handedCrc, std::uint64_t at) {
    if (!archive_) {
        ++archiveOpens_;
        archive_ = std::make_unique<OldArchive>(OldArchive{openArchiveForReading(old_->archive)});
    }
    const std::uint64_t from = written_;
    if (!archive_->handle || !copyCompressed(archive_->handle.get(), *old_, copy.run, [this](auto bytes) { return emit(bytes); })) {
        return false;
    }
    // The old segments stay segments here: where the copy starts, where each of them
    // starts within it, and where the deflate goes on afresh after it.
    segmentAt({at, from});
    for (const StreamSegment& start : old_->starts) {
        if (start.uncompressedOffset <= copy.run.from.uncompressedOffset) continue;
        if (start.uncompressedOffset >= copy.run.to.uncompressedOffset) break;
        segmentAt({at + (start.uncompressedOffset - copy.run.from.uncompressedOffset),
                   from + (start.compressedOffset - copy.run.from.compressedOffset)});
    }
    segmentAt({at + copy.length, written_});
    copied_ += copy.length;
    if (old_->bytesCheckedWhole) return true;
    // Room for one more check beside the others.
    if (verifying_.size() >= checkers_ && !checked(true)) return false;
    base::BackgroundValue<bool> check;
    const bool started = check.start([this, from, to = written_, length = copy.length, handedCrc] {
        return inflatesTo(from, to, length, handedCrc);
    });
    // A check that could not start vouches for nothing.
    if (!started) return false;
    verifying_.push_back(std::move(check));
    return true;
}

// Whether the oldest checks came out well; all of them, or only the oldest when `one`.
bool DeflateBeside::checked(bool one) {
    while (!verifying_.empty()) {
        bool good = false;
        try {
            good = verifying_.front().get();
        } catch (const std::exception&) {
            // a check that could not run vouches for nothing
        }
        verifying_.pop_front();
        if (!good) return false;
        if (one) break;
    }
    return true;
}

// Whether the bytes from `from` to `to` of the file, followed by a final block,
// inflate as one stream to `length` bytes of CRC `crc`.
bool DeflateBeside::inflatesTo(std::uint64_t from, std::uint64_t to, std::uint64_t length, std::uint32_t crc) const {
    std::uint64_t at = from;
    const ByteSource written = [&](std::span<std::uint8_t> into) -> std::int64_t {
        const ssize_t n = ::pread(out_.get(), into.data(), into.size(), static_cast<off_t>(at));
        if (n > 0) at += static_cast<std::uint64_t>(n);
        return n;
    };
    std::uint32_t inflatedCrc = 0;
    const PlainInflate inflated =
        inflatePlain(endedByFinalBlock(written, to - from), [&](std::span<const std::uint8_t> bytes) {
            inflatedCrc = crcOf(inflatedCrc, bytes.data(), bytes.size());
            return true;
        });
    return inflated.ok() && at == to && inflated.summary.uncompressedSize == length && inflatedCrc == crc;
}

void DeflateBeside::run(ParallelDeflateOptions options) {
    try {
        const ParallelDeflate made = parallelDeflateSegmented(
            [this](std::span<std::uint8_t> into) { return take(into); }, [this] { return nextBreak(); },
            [this](std::span<const std::uint8_t> bytes) { return emit(bytes); }, options);
        failed_ = failed_ || !made.ok() || !emit(kEmptyFinalBlock);
    } catch (const std::exception&) {
        failed_ = true;
    }
    // The copies' checks end here, before the file may be closed.
    failed_ = !checked(false) || failed_;
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
    }
    changed_.notify_all();
}

std::optional<DeflatedCopy> DeflateBeside::finish(const std::string& name) {
    if (!thread_.joinable()) return std::nullopt;  // never started
    if (pendingCopy_) refused_ = true;              // announced bytes that never came
    hand(true);
    stop();
    // The thread has returned: what it left is this thread's to read.
    const bool closed = out_.get() >= 0 && out_.close();
    if (refused_ || !closed || failed_) return std::nullopt;
    // A copy at the very end leaves a start where nothing follows.
    while (!segments_.empty() && segments_.back().uncompressedOffset >= in_) segments_.pop_back();
    fitField(segments_, in_);
    return DeflatedCopy{.name = name,
                        .path = path_,
                        .summary = {.compressedSize = written_, .uncompressedSize = in_, .crc = crc_},
                        .compressedCrc = writtenCrc_,
                        .segments = segments_,
                        .copiedFromOld = copied_,
                        .archiveOpens = archiveOpens_,
                        .continues = std::nullopt};
}

}  // namespace pakmeld::rebuild
