/*
 * Splits a member at its known segment starts, inflates the pieces on several threads into their
 * own ranges of one file, and joins their CRCs to check the whole. Workers draw segment numbers
 * from a shared counter until none is left or one of them fails. SegmentProgress carries news to
 * readers on other threads, its state under one mutex: the inflate starts it before any worker
 * runs, the workers report bytes and CRCs, and the end is announced on every path out. Ranges to
 * be left unwritten must be set before the start.
 */
#include "rebuild/segment_inflate.h"

#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <vector>

#include "base/unique_fd.h"
#include "rebuild/crc32.h"
#include "rebuild/deflate_append.h"
#include "rebuild/plain_inflate.h"
#include "rebuild/zip_handles.h"

namespace pakmeld::rebuild {

namespace {

// The stretch [from, to) in both the file and the compressed stream. The one worker that drew the
// segment sets its CRC, which is read only after the workers have ended.
struct Segment {
    StreamSegment from, to;
    std::uint32_t crc = 0;
};

// Inflates one segment into its place; false on any fault.
bool inflateSegment(zip_t* archive, std::uint64_t index, Segment& segment, int fd, SegmentProgress* progress,
                    std::size_t number) {
    // Opened for the deflated bytes as stored, so that the segment's compressed offset is a
    // position to seek to.
    const ZipFileHandle member(zip_fopen_index(archive, index, ZIP_FL_COMPRESSED));
    if (!member ||
        zip_fseek(member.get(), static_cast<zip_int64_t>(segment.from.compressedOffset), SEEK_SET) != 0) {
        return false;
    }
    const ByteSource raw = [&](std::span<std::uint8_t> into) -> std::int64_t {
        return zip_fread(member.get(), into.data(), into.size());
    };
    std::uint64_t at = segment.from.uncompressedOffset;
    std::uint32_t crc = 0;
    // Settled once for the whole segment. Asking also records that a segment was left out, so it
    // is asked only here.
    const bool write =
        progress == nullptr || !progress->unwritten(segment.from.uncompressedOffset, segment.to.uncompressedOffset);
    const PlainInflate inflated = inflatePlain(
        endedByFinalBlock(raw, segment.to.compressedOffset - segment.from.compressedOffset),
        [&](std::span<const std::uint8_t> bytes) {
            // Without this a faulty segment would run into its neighbour's range: for a segment
            // ending at 300, 20 bytes arriving at 290 would reach 310.
            if (at + bytes.size() > segment.to.uncompressedOffset) return false;  // more than the segment holds
            crc = crcOf(crc, bytes.data(), bytes.size());
            if (!write) {
                at += bytes.size();
                // Reports the segment's start, not `at`: the bytes are not in the file, so no
                // waiting reader may count them, but a cancel is still heard.
                return progress->advance(number, segment.from.uncompressedOffset);
            }
            for (std::size_t done = 0; done < bytes.size();) {
                // Writes at a given offset, as the threads share `fd` and must not depend on its
                // file position. A short write goes on from where it stopped.
                const ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(at));
                if (n <= 0) return false;
                done += static_cast<std::size_t>(n);
                at += static_cast<std::uint64_t>(n);
            }
            // Told only after the write, so a reader let go by this finds the bytes in the file.
            return progress == nullptr || progress->advance(number, at);
        });
    segment.crc = crc;
    // A segment that inflates cleanly but comes out short is a failure too.
    const bool whole = inflated.ok() && at == segment.to.uncompressedOffset;
    if (whole && progress != nullptr) progress->segmentDone(number, crc);
    return whole;
}

}  // namespace

ByteSource endedByFinalBlock(ByteSource source, std::uint64_t length) {
    // Behind shared pointers, so that copies of the returned function go on with the same counts.
    auto left = std::make_shared<std::uint64_t>(length);
    auto finalGiven = std::make_shared<std::size_t>(0);
    return [source = std::move(source), left, finalGiven](std::span<std::uint8_t> into) -> std::int64_t {
        // A segment stops at a block boundary without a final block, so one is supplied. With a
        // length of 1000 and a buffer of 4096, the source is asked for at most 1000 bytes; once
        // they are used up the empty block follows, in parts if the buffer is small, and then 0
        // for the end.
        if (*left == 0) {
            const std::size_t n = std::min(into.size(), kEmptyFinalBlock.size() - *finalGiven);
            std::copy_n(kEmptyFinalBlock.begin() + static_cast<std::ptrdiff_t>(*finalGiven), n, into.begin());
            *finalGiven += n;
            return static_cast<std::int64_t>(n);
        }
        const std::int64_t n = source(into.first(static_cast<std::size_t>(std::min<std::uint64_t>(into.size(), *left))));
        if (n > 0) *left -= static_cast<std::uint64_t>(n);
        return n == 0 ? -1 : n;  // the bytes ended before their length
    };
}

SegmentedInflate inflateSegmentsInto(const std::filesystem::path& archive, std::uint64_t index, const DeflateSummary& summary,
                         std::span<const StreamSegment> segments, int fd, const base::Yield& yield,
                         SegmentProgress* progress) {
    // A reader that waits is let go on every path.
    struct Finish {
        SegmentProgress* progress;
        ~Finish() {
            if (progress != nullptr) progress->finish();
        }
    } finish{progress};
    // Keeps the subtraction for the last segment's end from wrapping below zero.
    if (summary.compressedSize < kEmptyFinalBlock.size()) return {};
    std::vector<Segment> all;
    StreamSegment from;
    // Each start closes the segment before it. Starts at 1000 and 2500 in a file of 3000 bytes
    // give [0, 1000), [1000, 2500) and, added after the loop, [2500, 3000), whose compressed end
    // leaves out the stream's final block.
    for (const StreamSegment& start : segments) {
        all.push_back({from, start, 0});
        from = start;
    }
    all.push_back({from, {summary.uncompressedSize, summary.compressedSize - kEmptyFinalBlock.size()}, 0});
    // Refuses empty or backward segments, so the ranges never overlap and the starts ascend, as
    // the binary searches in SegmentProgress need. An empty member is refused here as well.
    for (const Segment& s : all) {
        if (s.to.uncompressedOffset <= s.from.uncompressedOffset || s.to.compressedOffset <= s.from.compressedOffset) {
            return {};
        }
    }
    // The file's length is known: a segment written before those ahead of it leaves no hole to fill.
    if (::ftruncate(fd, static_cast<off_t>(summary.uncompressedSize)) != 0) return {};
    if (progress != nullptr) {
        std::vector<std::uint64_t> starts;
        for (const Segment& s : all) starts.push_back(s.from.uncompressedOffset);
        // Must precede the workers: their reports index the lists that this fills.
        progress->start(std::move(starts), summary.uncompressedSize);
    }

    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    std::atomic<std::uint64_t> opens{0};
    const auto work = [&] {
        opens.fetch_add(1, std::memory_order_relaxed);
        const ZipHandle own = openArchiveForReading(archive);
        if (!own) {
            failed = true;
            return;
        }
        // The flag is tested before a number is drawn, so after a fault no new segment begins,
        // though those in hand may run on.
        for (std::size_t i; !failed && (i = next.fetch_add(1)) < all.size();) {
            if (!inflateSegment(own.get(), index, all[i], fd, progress, i)) failed = true;
        }
    };
    const auto threads = static_cast<unsigned>(std::min<std::size_t>(all.size(), base::usableCores()));
    base::runOnWorkers(threads, work, yield);
    const SegmentedInflate failure{.ok = false, .archiveOpens = opens.load()};
    if (failed) return failure;
    std::uint32_t crc = 0;
    // Joining CRCs depends on the order and on the length of the part being added, so this goes by
    // file order, not by the order in which the workers finished.
    for (const Segment& s : all) {
        crc = static_cast<std::uint32_t>(crc32_combine64(
            crc, s.crc, static_cast<z_off64_t>(s.to.uncompressedOffset - s.from.uncompressedOffset)));
    }
    if (crc != summary.crc) return failure;
    return {.ok = true, .archiveOpens = opens.load()};
}

void SegmentProgress::start(std::vector<std::uint64_t> starts, std::uint64_t length) {
    {
        const std::lock_guard lock(mutex_);
        // Each end begins at its own start: nothing is in place yet. `starts` is moved from last,
        // as the two lines here still read it.
        ends_ = starts;
        // Optional, because 0 is a CRC that real bytes can have and cannot mean "not done".
        crcs_.assign(starts.size(), std::nullopt);
        starts_ = std::move(starts);
        length_ = length;
        started_ = true;
    }
    changed_.notify_all();
}

bool SegmentProgress::advance(std::size_t segment, std::uint64_t end) {
    {
        const std::lock_guard lock(mutex_);
        ends_.at(segment) = end;
        if (cancelled_) return false;
    }
    changed_.notify_all();
    return true;
}

void SegmentProgress::leaveUnwritten(std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges) {
    const std::lock_guard lock(mutex_);
    unwritten_ = std::move(ranges);
    std::sort(unwritten_.begin(), unwritten_.end());
}

bool SegmentProgress::unwritten(std::uint64_t from, std::uint64_t to) {
    const std::lock_guard lock(mutex_);
    // The last range that starts at or before `from`.
    auto range = std::upper_bound(unwritten_.begin(), unwritten_.end(), std::pair{from, UINT64_MAX});
    if (range == unwritten_.begin()) return false;
    --range;
    const bool inside = range->first <= from && to <= range->second;
    if (inside) leftUnwritten_ = true;
    return inside;
}

bool SegmentProgress::leftUnwritten() {
    const std::lock_guard lock(mutex_);
    return leftUnwritten_;
}

void SegmentProgress::segmentDone(std::size_t segment, std::uint32_t crc) {
    {
        const std::lock_guard lock(mutex_);
        crcs_.at(segment) = crc;
    }
    changed_.notify_all();
}

std::optional<std::uint32_t> SegmentProgress::crcOf(std::uint64_t from, std::uint64_t to, const base::Yield& yield) {
    constexpr auto kYieldEvery = std::chrono::milliseconds(20);
    std::unique_lock lock(mutex_);
    // Runs with the mutex held. nullopt means either "not yet" or "never", so a range that does
    // not fit the segments is given up only once the inflate has finished.
    const auto segmentsDone = [&]() -> std::optional<std::uint32_t> {
        if (!started_) return std::nullopt;
        const auto first = std::lower_bound(starts_.begin(), starts_.end(), from);
        if (first == starts_.end() || *first != from) return std::nullopt;
        std::uint32_t crc = 0;
        // With starts 0, 1000 and 2500 and a length of 3000, the range [1000, 3000) joins the CRCs
        // of 1500 and 500 bytes and leaves the loop at the file's end. For [1000, 2000) the
        // segment's end, 2500, is past `to`, and there is no answer.
        for (auto i = static_cast<std::size_t>(first - starts_.begin()); i < starts_.size(); ++i) {
            if (starts_[i] >= to) return starts_[i] == to ? std::optional{crc} : std::nullopt;
            const std::uint64_t end = i + 1 < starts_.size() ? starts_[i + 1] : length_;
            if (!crcs_[i] || end > to) return std::nullopt;
            crc = static_cast<std::uint32_t>(crc32_combine64(crc, *crcs_[i], static_cast<z_off64_t>(end - starts_[i])));
        }
        return to == length_ ? std::optional{crc} : std::nullopt;
    };
    while (true) {
        // Looked at before `finished_`, so a CRC completed just before the end is still given.
        if (auto crc = segmentsDone()) return crc;
        if (finished_) return std::nullopt;
        changed_.wait_for(lock, kYieldEvery);
        if (yield) {
            // The workers need the mutex to report, so it is not held while the caller's function
            // runs.
            lock.unlock();
            yield();
            lock.lock();
        }
    }
}

void SegmentProgress::cancel() {
    const std::lock_guard lock(mutex_);
    // Wakes nobody: the workers see it at their next advance, and waiting readers go on until
    // finish.
    cancelled_ = true;
}

void SegmentProgress::finish() {
    {
        const std::lock_guard lock(mutex_);
        finished_ = true;
    }
    changed_.notify_all();
}

bool SegmentProgress::inPlace(std::uint64_t at, std::uint64_t end) const {
    // The caller holds the mutex. Bytes past the file's end are never in place, so a wait for them
    // lasts until the inflate ends.
    if (!started_ || end > length_) return false;
    // The segment that holds `at`, and those after it up to `end`.
    auto i = static_cast<std::size_t>(std::upper_bound(starts_.begin(), starts_.end(), at) - starts_.begin());
    // Steps back to the segment holding `at`. With starts 0, 1000 and 2500, the bytes [900, 1200)
    // need segment 0 complete up to 1000 and segment 1 up to 1200.
    for (i = i == 0 ? 0 : i - 1; i < starts_.size() && starts_[i] < end; ++i) {
        const std::uint64_t segmentEnd = i + 1 < starts_.size() ? starts_[i + 1] : length_;
        if (ends_[i] < std::min(end, segmentEnd)) return false;
    }
    return true;
}

bool SegmentProgress::waitFor(std::uint64_t at, std::uint64_t length, const base::Yield& yield) {
    constexpr auto kYieldEvery = std::chrono::milliseconds(20);
    const std::uint64_t end = at + length;
    std::unique_lock lock(mutex_);
    while (!inPlace(at, end) && !finished_) {
        if (changed_.wait_for(lock, kYieldEvery, [&] { return inPlace(at, end) || finished_; })) break;
        if (yield) {
            lock.unlock();
            yield();
            lock.lock();
        }
    }
    // Asked again, as the inflate may have ended without these bytes. True means they were
    // written, not that the whole member's CRC has been checked.
    return inPlace(at, end);
}

}  // namespace pakmeld::rebuild
