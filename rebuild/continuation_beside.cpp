#include "rebuild/continuation_beside.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <new>
#include <utility>

#include "base/worker_threads.h"
#include "rebuild/crc32.h"
#include "rebuild/scan_record.h"

namespace pakmeld::rebuild {

namespace {

// Chunks in flight: a few, as the merge's index deflates beside this one.
constexpr std::size_t kInFlight = 8;
constexpr std::size_t kMostChunk = std::size_t{256} << 10;

std::uint64_t sizeOf(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0;
}

// Where the file's member's stream ends, from its packed facts (`packed` set) or
// its scan record; nullopt when it has neither, or the file is not the size given.
std::optional<ScanRecord> recordOf(const MemberStreams& streams, const std::string& name, int fd, bool& packed) {
    const ScanRecord* found = findStream(streams, name, MemberStream::Kind::Packed);
    packed = found != nullptr;
    if (!packed) found = findStream(streams, name, MemberStream::Kind::Scanned);
    if (found == nullptr || found->summary.uncompressedSize != sizeOf(fd)) return std::nullopt;
    return *found;
}

}  // namespace

ContinuationBeside::ContinuationBeside(const std::filesystem::path& dir, std::string name,
                                       const std::filesystem::path& appended, std::filesystem::path dataPath,
                                       const MemberStreams& streams)
    : name_(std::move(name)), dataPath_(std::move(dataPath)) {
    // Everything that may fail as a file operation is done here, on the caller's thread.
    file_ = base::UniqueFd(::open((dir / name_).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (file_.get() < 0) return;
    bool packed = false;
    const auto record = recordOf(streams, name_, file_.get(), packed);
    if (!record) return;
    appended_ = base::UniqueFd(::open(appended.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (appended_.get() < 0 || sizeOf(appended_.get()) == 0) return;
    out_ = base::UniqueFd(::open(dataPath_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (out_.get() < 0) return;
    // No thread to be had: nothing is made, and the rebuild deflates the bytes itself.
    (void)thread_.start([this, found = *record, packed] {
        try {
            run(found, packed);
        } catch (const std::bad_alloc&) {
            made_.reset();  // nothing is made: the rebuild deflates the bytes itself
        }
    });
}

ContinuationBeside::~ContinuationBeside() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
}

void ContinuationBeside::run(const ScanRecord& record, bool packed) {
    ContinuedFrom continues;
    continues.from = record.summary.uncompressedSize;
    continues.endBits = static_cast<int>(record.endBit % 8);
    if (!packed) {
        // The bytes the old member's must be; a file left packed has them vouched for.
        continues.prefixCrc = crcOfFileRange(file_.get(), 0, continues.from);
        if (continues.prefixCrc != record.summary.crc) return;
    }
    bool failed = false;
    std::uint64_t readAt = 0;
    const ByteSource input = [&](std::span<std::uint8_t> into) -> std::int64_t {
        if (stop_) return -1;
        ssize_t n;
        do {
            n = ::pread(appended_.get(), into.data(), into.size(), static_cast<off_t>(readAt));
        } while (n < 0 && errno == EINTR);
        if (n > 0) readAt += static_cast<std::uint64_t>(n);
        return n < 0 ? -1 : n;
    };
    ContinuationTail tail;
    std::uint32_t compressedCrc = 0;
    const ByteSink output = [&](std::span<const std::uint8_t> bytes) {
        compressedCrc = crcOf(compressedCrc, bytes.data(), bytes.size());
        tail.see(bytes);
        if (!base::writeAll(out_.get(), bytes.data(), bytes.size())) failed = true;
        return !failed;
    };
    // The continuation depends on the old stream only through the bits of its last
    // byte. An old stream of no bytes at all before them makes the summary and the
    // segments those of the bytes deflated alone.
    DeflateScan end;
    end.endBit = record.endBit % 8;
    const unsigned threads = base::usableCores();
    const ParallelDeflateOptions options{
        .chunkSize = chunkSizeFor(sizeOf(appended_.get()), threads, kMostChunk), .threads = threads,
        .maxInFlight = kInFlight};
    const DeflateAppend made = deflateContinuation(end, input, output, options);
    if (!made.ok() || made.unchanged || failed || !tail.first) return;
    continues.first = *tail.first;
    continues.restCrc = tail.restCrc;
    made_ = DeflatedCopy{.name = name_,
                         .path = dataPath_,
                         .summary = made.summary,
                         .compressedCrc = compressedCrc,
                         .segments = made.segments,
                         .copiedFromOld = 0,
                         .archiveOpens = 0,
                         .continues = continues};
}

std::optional<DeflatedCopy> ContinuationBeside::finish() {
    if (thread_.joinable()) thread_.join();
    out_ = base::UniqueFd();
    return std::move(made_);
}

std::optional<CopiedContinuation> continuationFromCopy(const DeflatedCopy& copy, const DeflateScan& scan, int fd,
                                                       std::uint64_t size) {
    if (!copy.continues) return std::nullopt;
    const ContinuedFrom& c = *copy.continues;
    if (c.from != scan.summary.uncompressedSize || c.endBits != static_cast<int>(scan.endBit % 8) ||
        size != c.from + copy.summary.uncompressedSize) {
        return std::nullopt;
    }
    struct stat st {};
    if (::lstat(copy.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::uint64_t>(st.st_size) != copy.summary.compressedSize) {
        return std::nullopt;
    }
    // The file's bytes after the old stream's must be those that were deflated.
    if (crcOfFileRange(fd, c.from, copy.summary.uncompressedSize) != copy.summary.crc) return std::nullopt;
    const std::uint64_t oldBytes = scan.endBit / 8;
    CopiedContinuation result;
    result.tail = {.first = c.first, .restCrc = c.restCrc, .restSize = copy.summary.compressedSize - 1};
    result.appended.summary = {
        .compressedSize = oldBytes + copy.summary.compressedSize,
        .uncompressedSize = size,
        .crc = static_cast<std::uint32_t>(crc32_combine64(scan.summary.crc, copy.summary.crc,
                                                          static_cast<z_off64_t>(copy.summary.uncompressedSize)))};
    for (StreamSegment segment : copy.segments) {
        segment.uncompressedOffset += c.from;
        segment.compressedOffset += oldBytes;
        result.appended.segments.push_back(segment);
    }
    return result;
}

}  // namespace pakmeld::rebuild
