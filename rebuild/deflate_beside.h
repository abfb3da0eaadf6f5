// Deflating on all cores bytes that the caller hands over as it makes them, into
// a file, so that writing them and compressing them run at the same time; in
// segments that each inflate on their own, so that a later file that holds one of
// them again copies its compressed bytes instead of deflating it once more.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/unique_fd.h"
#include "base/worker_threads.h"
#include "rebuild/deflate_stream.h"
#include "rebuild/old_segments.h"
#include "rebuild/parallel_deflate.h"
#include "rebuild/stream_field.h"

namespace pakmeld::rebuild {

// A file of a directory that was deflated as it was written: the deflate data
// (one raw stream as parallelDeflate ends it) in `path`. A rebuild takes it in
// place of deflating the file once more, when the file still holds those bytes.
// Set for deflate data that continues the archive's member of a file rather than
// standing alone: the deflate of the file's bytes from `from` on, made before they
// were appended (continuation_beside.h).
struct ContinuedFrom {
    std::uint64_t from = 0;
    // Of the file's first `from` bytes as they were then; none for a file left packed,
    // whose record vouches for them.
    std::optional<std::uint32_t> prefixCrc;
    int endBits = 0;  // where the old stream ends in its last byte, which the data was made for
    // The data's first byte (the splice puts the old stream's last bits into it) and the
    // CRC of the rest.
    std::uint8_t first = 0;
    std::uint32_t restCrc = 0;
};

struct DeflatedCopy {
    std::string name;  // of the file
    std::filesystem::path path;
    // For a continuation, of the data and of the bytes deflated alone (those after
    // `continues->from`).
    DeflateSummary summary;
    std::uint32_t compressedCrc = 0;  // of the bytes in `path`
    // The starts after the first, for the member's field; a continuation's all of
    // them, counted from the data's start and from `continues->from`.
    std::vector<StreamSegment> segments;
    std::uint64_t copiedFromOld = 0;      // bytes whose old compressed segments were copied
    std::uint64_t archiveOpens = 0;       // of the old archive, to copy them
    std::optional<ContinuedFrom> continues;
};

// A segment starts only where the one before holds at least this many bytes: the
// deflate starts afresh at each, which costs a little of the compression.
inline constexpr std::uint64_t kMinStreamSegment = std::uint64_t{64} << 10;

// What a deflate beside the writing is given: 256 KiB chunks on every core this
// process may use, 48 of them in flight (with the threads' states, about 30 MB).
ParallelDeflateOptions deflateBesideOptions();

class DeflateBeside {
public:
    // Deflates into the file `path` (created, or emptied) on a worker thread.
    // Without a thread or the file, it takes nothing: write() is false at once.
    // With `old`, the bytes that sameAsOld() announces may be copied from it.
    DeflateBeside(std::filesystem::path path, const ParallelDeflateOptions& options,
                  std::optional<OldSegments> old = std::nullopt);
    // Stops the deflate unfinished when finish() was not called.
    ~DeflateBeside();
    DeflateBeside(const DeflateBeside&) = delete;
    DeflateBeside& operator=(const DeflateBeside&) = delete;

    // Hands the bytes on; blocks while the deflate is behind by several buffers.
    // False once the deflate stopped, for good: whatever it made is not to be used.
    bool write(std::span<const std::uint8_t> bytes);

    // From here on a segment starts, besides where segmentStart() asks, after
    // each `bytes` bytes of the one before.
    void segmentEvery(std::uint64_t bytes) { every_ = bytes; }

    // A segment may start at the next byte written: it does when the one before
    // holds at least kMinStreamSegment bytes, the field has room for its start, and
    // the byte is none of those that a copy's old segments stand for.
    void segmentStart();

    // The next `length` bytes written are the old member's from `oldOffset` on. Its
    // segments that lie wholly among them are copied, once their compressed bytes
    // are found to inflate on their own to exactly the bytes written (unless the old
    // member's bytesCheckedWhole says the caller checks them); otherwise the
    // deflate stops (write() is refused from then on). The copied segments stay
    // segments of the copy, and no other starts among their bytes. Passed over while
    // the bytes of the one announced before are not all written yet.
    void sameAsOld(std::uint64_t oldOffset, std::uint64_t length);

    // With the old member's crcOfBytes: where the bytes of the copy announced (or
    // under way) lie among those written, [from, to); those are skipped, not written.
    std::optional<std::pair<std::uint64_t, std::uint64_t>> copyAhead() const;
    // The next `length` bytes are the copy's, not handed over: false (and refused
    // from then on, as write()) when they are not, or the deflate stopped.
    bool skip(std::uint64_t length);

    // Ends the input and waits for the deflate: the copy of `name`, or nullopt when
    // it stopped (a failed write, no memory) or write() was ever refused.
    std::optional<DeflatedCopy> finish(const std::string& name);

private:
    // What the caller hands over, in order: bytes, or a mark between them.
    struct Piece {
        enum class Kind { Bytes, SegmentStart, Copy } kind = Kind::Bytes;
        std::vector<std::uint8_t> bytes;
        // Copy: the old segments, which stand for the next `length` bytes.
        SegmentRun run;
        std::uint64_t length = 0;
    };
    // A copy announced by sameAsOld() that starts at the `at`-th byte written.
    struct PendingCopy {
        std::uint64_t at = 0;
        Piece piece;
    };

    void hand(bool last);
    void mark(Piece piece);
    // The deflate thread's own.
    void run(ParallelDeflateOptions options);
    std::span<const std::uint8_t> next(std::size_t most);  // empty at a mark or the end (failed_ when abandoned)
    std::int64_t take(std::span<std::uint8_t> into);       // the deflate's ByteSource
    std::optional<AtSegmentStart> nextBreak();             // its SegmentBreaks
    void startCopy(Piece copy);
    bool copyOld(const Piece& copy, std::uint32_t handedCrc, std::uint64_t at);
    void segmentAt(StreamSegment start);
    bool checked(bool one);
    bool inflatesTo(std::uint64_t from, std::uint64_t to, std::uint64_t length, std::uint32_t crc) const;
    bool emit(std::span<const std::uint8_t> bytes);
    void stop();

    std::filesystem::path path_;
    base::UniqueFd out_;
    std::optional<OldSegments> old_;

    // The caller's.
    std::vector<std::uint8_t> filling_;  // not yet handed over
    std::uint64_t accepted_ = 0;         // bytes written so far
    std::uint64_t lastStart_ = 0;        // where the last segment started
    std::size_t starts_ = 0;             // segments started after the first
    std::uint64_t every_ = 0;            // segmentEvery(); 0: none
    std::optional<PendingCopy> pendingCopy_;
    std::uint64_t copyFrom_ = 0;         // where the bytes of the last copy start
    std::uint64_t copyUntil_ = 0;        // where they end

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Piece> queued_;
    std::vector<std::vector<std::uint8_t>> spare_;  // handed back by the deflate, for the caller to fill again
    bool ended_ = false;      // no more input: set by finish()
    bool abandoned_ = false;  // set by the destructor before finish()
    bool stopped_ = false;    // the deflate returned
    bool refused_ = false;    // write() was refused at least once

    // The deflate thread's own.
    std::vector<std::uint8_t> taking_;
    std::size_t takenFrom_ = 0;
    bool failed_ = false;
    std::uint64_t in_ = 0;            // bytes deflated or copied
    std::uint64_t written_ = 0;       // compressed bytes written
    std::uint32_t crc_ = 0;           // of the bytes deflated or copied
    std::uint32_t writtenCrc_ = 0;
    std::vector<StreamSegment> segments_;
    std::uint64_t copied_ = 0;
    std::uint64_t archiveOpens_ = 0;
    struct OldArchive;
    std::unique_ptr<OldArchive> archive_;  // the old member's, opened at the first copy
    std::deque<base::BackgroundValue<bool>> verifying_;  // the copies' checks, oldest first
    std::size_t checkers_ = base::usableCores();  // threads that check copies side by side

    base::BackgroundTask thread_;
};

}  // namespace pakmeld::rebuild
