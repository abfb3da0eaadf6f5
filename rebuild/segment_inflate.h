// Inflating a member written here in segments (stream_field.h) on every core: each
// segment inflates on its own, into its place in the file.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/worker_threads.h"
#include "rebuild/deflate_stream.h"
#include "rebuild/stream_field.h"

namespace pakmeld::rebuild {

// `source`'s first `length` bytes and then the empty final block: a segment's bytes
// as a stream of their own.
ByteSource endedByFinalBlock(ByteSource source, std::uint64_t length);

// How far each segment of an inflateSegmentsInto is in place, for a reader of the
// file that waits for the bytes it wants rather than for the whole.
class SegmentProgress {
public:
    // Called by the inflate: the segments' starts in the file (the first at 0),
    // and the file's length; then how far segment `i` has come, false once the
    // inflate is to stop; then the end.
    void start(std::vector<std::uint64_t> starts, std::uint64_t length);
    [[nodiscard]] bool advance(std::size_t segment, std::uint64_t end);
    void finish();

    // Asks the inflate to stop: no reader wants the bytes any more.
    void cancel();

    // Before the inflate starts: the segments that lie wholly in one of `ranges`
    // ([from, to) of the file) are inflated and checked but not written, as no reader
    // wants their bytes; they never count as in place.
    void leaveUnwritten(std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges);
    bool unwritten(std::uint64_t from, std::uint64_t to);
    // Whether the inflate left any segment unwritten.
    bool leftUnwritten();
    // Called by the inflate once segment `i` is inflated whole, with its CRC.
    void segmentDone(std::size_t segment, std::uint32_t crc);
    // The CRC of the bytes from `from` to `to` once the segments they make up are
    // inflated, waiting as waitFor does; nullopt when they do not start and end
    // segments, or the inflate ended without them.
    std::optional<std::uint32_t> crcOf(std::uint64_t from, std::uint64_t to, const base::Yield& yield);

    // Waits until the bytes [at, at + length) are in place or the inflate ended,
    // calling `yield` (may be empty) every few tens of milliseconds; true in the first case.
    bool waitFor(std::uint64_t at, std::uint64_t length, const base::Yield& yield);

private:
    bool inPlace(std::uint64_t at, std::uint64_t end) const;

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::uint64_t> starts_, ends_;  // ends_[i]: the first byte of segment i not yet in place
    std::vector<std::optional<std::uint32_t>> crcs_;  // of the segments inflated whole
    std::vector<std::pair<std::uint64_t, std::uint64_t>> unwritten_;
    bool leftUnwritten_ = false;
    std::uint64_t length_ = 0;
    bool started_ = false, finished_ = false, cancelled_ = false;
};

// Inflates member `index` of the archive at `archive`, whose stream `summary`
// (from its entry) begins segments at `segments` (the starts after the first, as
// the member's trusted field gives them), into the open file `fd` from offset 0.
// Each segment must inflate on its own to exactly its length, and the whole to
// the entry's CRC. Work runs on worker threads, each with its own handle on the
// archive, while `yield` is called here. Not ok when any of it failed; the file
// then holds no sure bytes. `progress` (may be null) hears how far each segment is.
struct SegmentedInflate {
    bool ok = false;
    std::uint64_t archiveOpens = 0;  // the workers' handles on the archive
};
SegmentedInflate inflateSegmentsInto(const std::filesystem::path& archive, std::uint64_t index, const DeflateSummary& summary,
                         std::span<const StreamSegment> segments, int fd, const base::Yield& yield,
                         SegmentProgress* progress = nullptr);

}  // namespace pakmeld::rebuild
