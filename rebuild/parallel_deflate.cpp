#include "rebuild/parallel_deflate.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <utility>
#include <vector>

#include "base/worker_threads.h"
#include "rebuild/deflate_append.h"
#include "rebuild/zlib_streams.h"

#ifdef PAKMELD_HAVE_LIBDEFLATE
#include <libdeflate.h>
#endif

namespace pakmeld::rebuild {

namespace {

constexpr std::size_t kSlice = 65536;

// Bytes from malloc, so that a chunk's output can shrink to its length in place.
struct FreeBytes {
    void operator()(std::uint8_t* p) const { std::free(p); }
};
using Bytes = std::unique_ptr<std::uint8_t[], FreeBytes>;

Bytes allocateBytes(std::size_t size) {
    auto* p = static_cast<std::uint8_t*>(std::malloc(std::max<std::size_t>(size, 1)));
    if (p == nullptr) throw std::bad_alloc();
    return Bytes(p);
}

// Resizes `bytes`, keeping its first min(old, new) bytes; the old buffer stays when that fails.
bool resizeBytes(Bytes& bytes, std::size_t size) {
    auto* p = static_cast<std::uint8_t*>(std::realloc(bytes.get(), std::max<std::size_t>(size, 1)));
    if (p == nullptr) return false;
    (void)bytes.release();  // realloc took it over
    bytes.reset(p);
    return true;
}

struct Chunk {
    std::unique_ptr<std::uint8_t[]> data;
    std::size_t size = 0;
};

// A chunk as a worker takes it: its bytes and what the stream holds before them.
struct ChunkJob {
    std::unique_ptr<Chunk> chunk;
    std::vector<std::uint8_t> dictionary;  // the (at most kDeflateWindow) bytes before the chunk
    int pendingBits = 0;                   // the first chunk of a continued stream only
    std::uint8_t pendingValue = 0;
    bool last = false;
};

struct Compressed {
    DeflateFault fault = DeflateFault::None;
    Bytes data;
    std::size_t size = 0;
    std::uint32_t crc = 0;
    std::uint32_t compressedCrc = 0;
    std::size_t inputSize = 0;
    bool fast = false;  // compressed by libdeflate
};

Compressed compressedFault(DeflateFault fault) {
    Compressed c;
    c.fault = fault;
    return c;
}

// Reads a whole chunk; a short one means the input ended. Null when a read failed.
std::unique_ptr<Chunk> readChunk(const ByteSource& input, std::size_t chunkSize) {
    auto chunk = std::make_unique<Chunk>();
    chunk->data.reset(new std::uint8_t[chunkSize]);  // left uninitialised: the reads fill it
    while (chunk->size < chunkSize) {
        const std::int64_t n = input({chunk->data.get() + chunk->size, chunkSize - chunk->size});
        if (n < 0) return nullptr;
        if (n == 0) break;
        chunk->size += static_cast<std::size_t>(n);
    }
    return chunk;
}

// The last kDeflateWindow bytes of `window` followed by `chunk`'s, in `window`.
void slideWindow(std::vector<std::uint8_t>& window, const Chunk& chunk) {
    const std::uint8_t* begin = chunk.data.get();
    const std::uint8_t* end = begin + chunk.size;
    if (chunk.size >= kDeflateWindow) {
        window.assign(end - kDeflateWindow, end);
        return;
    }
    window.insert(window.end(), begin, end);
    if (window.size() > kDeflateWindow) {
        window.erase(window.begin(), window.end() - static_cast<std::ptrdiff_t>(kDeflateWindow));
    }
}

#ifdef PAKMELD_HAVE_LIBDEFLATE
struct FreeCompressor {
    void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};
#endif

// A deflate stream that a worker keeps from chunk to chunk, reset before each, and
// its libdeflate compressor, made when first wanted.
class ChunkDeflater {
public:
    ChunkDeflater(int level, ChunkCompressor compressor) : level_(level), compressor_(compressor) {}

#ifdef PAKMELD_HAVE_LIBDEFLATE
    // Null where zlib is to compress, or libdeflate could not be had.
    libdeflate_compressor* fast() {
        if (compressor_ != ChunkCompressor::Fastest || fastFailed_) return nullptr;
        if (!fast_) fast_.reset(libdeflate_alloc_compressor(level_));
        fastFailed_ = !fast_;
        return fast_.get();
    }
#endif

    // A stream ready for a new chunk, or null with `fault` set.
    z_stream* fresh(DeflateFault& fault) {
        if (!stream_.live) {
            fault = stream_.begin(level_);
            return stream_.live ? &stream_.z : nullptr;
        }
        if (deflateReset(&stream_.z) != Z_OK) {
            fault = DeflateFault::BadData;
            return nullptr;
        }
        return &stream_.z;
    }

private:
    int level_;
    [[maybe_unused]] ChunkCompressor compressor_;  // read only where libdeflate is built in
    DeflateStream stream_;
#ifdef PAKMELD_HAVE_LIBDEFLATE
    std::unique_ptr<libdeflate_compressor, FreeCompressor> fast_;
    bool fastFailed_ = false;
#endif
};

#ifdef PAKMELD_HAVE_LIBDEFLATE
// Ends `data`, a raw stream whose last block ends at `endBit`, on a byte boundary
// with an empty stored block, as a sync flush does: its header (BFINAL 0, BTYPE 00)
// at endBit, padding, then LEN 0 and NLEN. Returns the new length; `data` has room
// for endBit / 8 + 6 bytes.
std::size_t endWithSyncFlush(std::uint8_t* data, std::uint64_t endBit) {
    std::size_t at = static_cast<std::size_t>(endBit / 8);
    if (const int used = static_cast<int>(endBit % 8); used != 0) {
        data[at] &= static_cast<std::uint8_t>((1u << used) - 1);
        // The header's three zero bits fit in what is left of the byte, or spill into the next.
        at += used <= 5 ? 1 : 2;
        if (used > 5) data[at - 1] = 0;
    } else {
        data[at++] = 0;
    }
    constexpr std::array<std::uint8_t, 4> kEmptyStored{0x00, 0x00, 0xff, 0xff};
    std::copy(kEmptyStored.begin(), kEmptyStored.end(), data + at);
    return at + kEmptyStored.size();
}

// The chunk compressed alone by libdeflate, as a piece of the whole stream: its
// whole-buffer output always ends with a final block, which one pass of zlib's
// inflate finds (and which proves the output holds the chunk's bytes); that
// block's BFINAL bit is cleared and an empty stored block ends it. ISA-L's pass,
// no faster on a chunk this size, takes about 1 MB more on each thread. Nullopt where
// that failed: zlib compresses the chunk instead.
std::optional<Compressed> deflateChunkFast(const ChunkJob& job, libdeflate_compressor* compressor, std::uint32_t crc) {
    const Chunk& chunk = *job.chunk;
    const std::size_t bound = libdeflate_deflate_compress_bound(compressor, chunk.size);
    // The stored block's header may spill into a byte of its own, then its four; the final block after them.
    const std::size_t capacity = bound + 6 + kEmptyFinalBlock.size();
    Compressed result;
    result.data = allocateBytes(capacity);
    const std::size_t made = libdeflate_deflate_compress(compressor, chunk.data.get(), chunk.size, result.data.get(), bound);
    if (made == 0) return std::nullopt;
    const std::span<const std::uint8_t> stream(result.data.get(), made);
    const StreamOpener open = [stream] {
        return ByteSource([stream, from = std::size_t{0}](std::span<std::uint8_t> into) mutable {
            const std::size_t n = std::min(into.size(), stream.size() - from);
            std::copy_n(stream.begin() + static_cast<std::ptrdiff_t>(from), n, into.begin());
            from += n;
            return static_cast<std::int64_t>(n);
        });
    };
    const DeflateScan scan = scanStream(open, nullptr, Inflater::Zlib);
    if (!scan.ok() || scan.summary.uncompressedSize != chunk.size || scan.summary.crc != crc ||
        scan.summary.compressedSize != made) {
        return std::nullopt;
    }
    result.data[scan.lastBlockBit / 8] &= static_cast<std::uint8_t>(~(1u << (scan.lastBlockBit % 8)));
    result.size = endWithSyncFlush(result.data.get(), scan.endBit);
    result.inputSize = chunk.size;
    result.crc = crc;
    result.fast = true;
    return result;
}
#endif

// One chunk as a piece of the whole stream: primed with what lies before it and
// left on a byte boundary, the last one followed by the empty final block.
Compressed deflateChunk(const ChunkJob& job, ChunkDeflater& deflater) {
    const Chunk& chunk = *job.chunk;
#ifdef PAKMELD_HAVE_LIBDEFLATE
    // Pending bits would shift the whole output: zlib takes that chunk, the first of a continued stream.
    if (libdeflate_compressor* fast = job.pendingBits == 0 ? deflater.fast() : nullptr) {
        const std::uint32_t crc = crcOf(0, chunk.data.get(), chunk.size);
        if (std::optional<Compressed> made = deflateChunkFast(job, fast, crc)) {
            if (job.last) {
                std::copy(kEmptyFinalBlock.begin(), kEmptyFinalBlock.end(), made->data.get() + made->size);
                made->size += kEmptyFinalBlock.size();
            }
            (void)resizeBytes(made->data, made->size);  // a buffer that stays larger is as good
            made->compressedCrc = crcOf(0, made->data.get(), made->size);
            return std::move(*made);
        }
    }
#endif
    DeflateFault f = DeflateFault::None;
    z_stream* z = deflater.fresh(f);
    if (z == nullptr) return compressedFault(f);
    if (job.pendingBits > 0 && deflatePrime(z, job.pendingBits, job.pendingValue) != Z_OK) {
        return compressedFault(DeflateFault::BadData);
    }
    if (!job.dictionary.empty() &&
        deflateSetDictionary(z, job.dictionary.data(), static_cast<uInt>(job.dictionary.size())) != Z_OK) {
        return compressedFault(DeflateFault::BadData);
    }
    Compressed result;
    result.inputSize = chunk.size;
    result.crc = crcOf(0, chunk.data.get(), chunk.size);
    // deflateBound covers a finished stream; a sync flush, the pending bits and the final block add a few bytes.
    std::size_t capacity = deflateBound(z, chunk.size) + 16;
    result.data = allocateBytes(capacity);
    z->next_in = chunk.data.get();
    z->avail_in = static_cast<uInt>(chunk.size);
    z->next_out = result.data.get();
    z->avail_out = static_cast<uInt>(capacity);
    while (true) {
        if (deflate(z, Z_SYNC_FLUSH) == Z_STREAM_ERROR) return compressedFault(DeflateFault::BadData);
        // Room left over after a sync flush: it is complete. Keep room for the final block too.
        if (z->avail_out >= kEmptyFinalBlock.size()) break;
        const std::size_t used = capacity - z->avail_out;
        if (!resizeBytes(result.data, capacity * 2)) throw std::bad_alloc();
        capacity *= 2;
        z->next_out = result.data.get() + used;
        z->avail_out = static_cast<uInt>(capacity - used);
    }
    result.size = capacity - z->avail_out;
    if (job.last) {
        std::copy(kEmptyFinalBlock.begin(), kEmptyFinalBlock.end(), result.data.get() + result.size);
        result.size += kEmptyFinalBlock.size();
    }
    // Text takes a third of its bound: the rest goes back while the chunk waits its turn.
    (void)resizeBytes(result.data, result.size);  // a buffer that stays larger is as good
    result.compressedCrc = crcOf(0, result.data.get(), result.size);
    return result;
}

// A fixed set of threads deflating chunks in the order they were given, each with
// a deflate stream of its own. Chunks still queued when it goes are dropped; those
// running are waited for. A chunk's input is freed as soon as it is deflated.
class ChunkPool {
public:
    ChunkPool(unsigned count, int level, ChunkCompressor compressor) : level_(level), compressor_(compressor) {
        try {
            threads_.reserve(count);
            for (unsigned i = 0; i < count; ++i) {
                base::BackgroundTask thread;
                if (!thread.start([this] { work(); })) {
                    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
                }
                threads_.push_back(std::move(thread));
            }
        } catch (...) {
            stop();  // the threads already started must not outlive the pool
            throw;
        }
    }
    ~ChunkPool() { stop(); }
    ChunkPool(const ChunkPool&) = delete;
    ChunkPool& operator=(const ChunkPool&) = delete;

    std::future<Compressed> submit(ChunkJob job) {
        Task task{std::move(job), {}};
        std::future<Compressed> done = task.result.get_future();
        {
            std::lock_guard lock(mutex_);
            tasks_.push_back(std::move(task));
        }
        wake_.notify_one();
        return done;
    }

private:
    struct Task {
        ChunkJob job;
        std::promise<Compressed> result;
    };

    void work() {
        ChunkDeflater deflater(level_, compressor_);
        while (true) {
            Task task;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
                if (stopping_) return;
                task = std::move(tasks_.front());
                tasks_.pop_front();
            }
            try {
                task.result.set_value(deflateChunk(task.job, deflater));
            } catch (const std::bad_alloc&) {
                task.result.set_value(compressedFault(DeflateFault::NoMemory));
            }
        }  // the task goes here, and the chunk's input with it
    }

    void stop() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        for (base::BackgroundTask& t : threads_) t.join();
    }

    int level_;
    ChunkCompressor compressor_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Task> tasks_;
    bool stopping_ = false;
    std::vector<base::BackgroundTask> threads_;
};

ParallelDeflate fault(DeflateFault f) {
    ParallelDeflate result;
    result.fault = f;
    return result;
}

// The plain path: one deflate stream over the chunks already read and the rest of the input.
ParallelDeflate plainDeflate(const std::deque<std::unique_ptr<Chunk>>& readAhead, const ByteSource* rest,
                             const ByteSink& out, int level, const DeflatePriming& priming, bool finalBlock = true) {
    DeflateStream deflater;
    if (const DeflateFault f = deflater.begin(level); f != DeflateFault::None) return fault(f);
    z_stream& z = deflater.z;
    if (priming.pendingBits > 0 && deflatePrime(&z, priming.pendingBits, priming.pendingValue) != Z_OK) {
        return fault(DeflateFault::BadData);
    }
    if (!priming.window.empty() &&
        deflateSetDictionary(&z, priming.window.data(), static_cast<uInt>(priming.window.size())) != Z_OK) {
        return fault(DeflateFault::BadData);
    }

    ParallelDeflate result;
    result.chunks = 1;
    auto outSlice = std::make_unique<std::uint8_t[]>(kSlice);
    const auto emit = [&](std::span<const std::uint8_t> bytes) {
        if (!out(bytes)) return false;
        result.compressedCrc = crcOf(result.compressedCrc, bytes.data(), bytes.size());
        result.summary.compressedSize += bytes.size();
        return true;
    };
    // Deflates `size` bytes (none and `flush` Z_SYNC_FLUSH before the end).
    const auto feed = [&](const std::uint8_t* data, std::size_t size, int flush) {
        result.summary.crc = crcOf(result.summary.crc, data, size);
        result.summary.uncompressedSize += size;
        z.next_in = const_cast<std::uint8_t*>(data);  // zlib does not write through next_in
        z.avail_in = static_cast<uInt>(size);
        do {
            z.next_out = outSlice.get();
            z.avail_out = static_cast<uInt>(kSlice);
            if (deflate(&z, flush) == Z_STREAM_ERROR) return DeflateFault::BadData;
            const std::size_t produced = kSlice - z.avail_out;
            if (produced > 0 && !emit({outSlice.get(), produced})) return DeflateFault::WriteFailed;
        } while (z.avail_out == 0);
        return DeflateFault::None;
    };
    for (const auto& chunk : readAhead) {
        if (const DeflateFault f = feed(chunk->data.get(), chunk->size, Z_NO_FLUSH); f != DeflateFault::None) {
            return fault(f);
        }
    }
    if (rest != nullptr) {
        auto inSlice = std::make_unique<std::uint8_t[]>(kSlice);
        while (true) {
            const std::int64_t n = (*rest)({inSlice.get(), kSlice});
            if (n < 0) return fault(DeflateFault::ReadFailed);
            if (n == 0) break;
            if (const DeflateFault f = feed(inSlice.get(), static_cast<std::size_t>(n), Z_NO_FLUSH);
                f != DeflateFault::None) {
                return fault(f);
            }
        }
    }
    if (const DeflateFault f = feed(nullptr, 0, Z_SYNC_FLUSH); f != DeflateFault::None) return fault(f);
    if (finalBlock && !emit(kEmptyFinalBlock)) return fault(DeflateFault::WriteFailed);
    return result;
}

// A chunk read but not yet handed to a worker, with what runs before its output.
struct Ahead {
    std::unique_ptr<Chunk> chunk;
    std::vector<AtSegmentStart> before;  // segments that start right before it
};

// A chunk being deflated, with what runs before its output is written; without an
// output, segment starts that wait for no chunk of their own.
struct Pending {
    std::vector<AtSegmentStart> before;
    std::future<Compressed> output;
};

// With `breaks`, the input comes in segments (parallelDeflateSegmented).
ParallelDeflate deflateInChunks(const ByteSource& input, const ByteSink& out, const ParallelDeflateOptions& options,
                                unsigned threads, const DeflatePriming& priming, const SegmentBreaks* breaks) {
    const std::size_t chunkSize = std::clamp<std::size_t>(options.chunkSize, 1, std::size_t{1} << 30);
    const std::size_t inFlight =
        options.maxInFlight != 0
            ? options.maxInFlight
            : std::min<std::size_t>(4 * std::size_t{threads}, ParallelDeflateOptions::kDefaultMaxInFlight);
    const std::size_t minChunks = std::max<std::size_t>(options.minChunks, 1);

    std::deque<Ahead> ahead;
    std::vector<AtSegmentStart> starting;  // segments that start before the next chunk read
    bool ended = false;
    bool broken = false;  // a second segment has started
    // Reads the next chunk behind the others; false when the read failed.
    const auto readNext = [&] {
        std::unique_ptr<Chunk> chunk = readChunk(input, chunkSize);
        if (!chunk) return false;
        const bool stopped = chunk->size < chunkSize;
        if (chunk->size > 0) ahead.push_back({std::move(chunk), std::exchange(starting, {})});
        if (!stopped) return true;
        std::optional<AtSegmentStart> next = breaks != nullptr ? (*breaks)() : std::nullopt;
        if (next) {
            starting.push_back(std::move(*next));
            broken = true;
        } else {
            ended = true;
        }
        return true;
    };
    while (!ended && !broken && ahead.size() < minChunks) {
        if (!readNext()) return fault(DeflateFault::ReadFailed);
    }
    // A short input of one segment is one plain stream, whose final block a segmented deflate leaves out.
    if (ended && !broken && ahead.size() < minChunks) {
        std::deque<std::unique_ptr<Chunk>> chunks;
        for (Ahead& a : ahead) chunks.push_back(std::move(a.chunk));
        return plainDeflate(chunks, nullptr, out, options.level, priming, breaks == nullptr);
    }

    ParallelDeflate result;
    std::deque<Pending> pending;
    // Runs what starts before them, in order.
    const auto runStarts = [&](std::vector<AtSegmentStart>& starts) {
        for (const AtSegmentStart& start : starts) {
            if (!start()) {
                result.fault = DeflateFault::WriteFailed;
                return false;
            }
        }
        return true;
    };
    // Writes the oldest chunk's output; false (with result.fault set) on a fault.
    const auto writeOldest = [&] {
        Pending oldest = std::move(pending.front());
        pending.pop_front();
        if (!runStarts(oldest.before)) return false;
        if (!oldest.output.valid()) return true;
        const Compressed c = oldest.output.get();
        if (c.fault != DeflateFault::None) {
            result.fault = c.fault;
        } else if (!out({c.data.get(), c.size})) {
            result.fault = DeflateFault::WriteFailed;
        } else {
            result.summary.compressedSize += c.size;
            result.summary.crc = static_cast<std::uint32_t>(
                crc32_combine64(result.summary.crc, c.crc, static_cast<z_off64_t>(c.inputSize)));
            result.summary.uncompressedSize += c.inputSize;
            if (c.fast) ++result.fastChunks;
            result.compressedCrc = static_cast<std::uint32_t>(
                crc32_combine64(result.compressedCrc, c.compressedCrc, static_cast<z_off64_t>(c.size)));
        }
        return result.ok();
    };
    const auto oldestDone = [&] {
        const std::future<Compressed>& output = pending.front().output;
        return !output.valid() || output.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    };

    ChunkPool pool(static_cast<unsigned>(std::min<std::size_t>(threads, inFlight)), options.level,
                   options.compressor);
    std::vector<std::uint8_t> window(priming.window.begin(), priming.window.end());
    bool first = true;
    bool fresh = false;  // the next chunk begins a segment whose starts went ahead of it
    while (true) {
        // Only the last chunk may finish the stream, so know whether one follows.
        if (ahead.size() <= 1 && !ended && !readNext()) return fault(DeflateFault::ReadFailed);
        if (ahead.empty()) {
            if (ended) break;
            // Segments that start with no byte of their own yet: they run in their turn
            // behind the chunks before them instead of waiting for the next chunk, as
            // a run of copies between few new bytes would, to the end of the input.
            if (!starting.empty()) {
                pending.push_back({std::exchange(starting, {}), {}});
                fresh = true;
                while (!pending.empty() && (pending.size() >= inFlight || oldestDone())) {
                    if (!writeOldest()) return result;
                }
            }
            continue;
        }
        Ahead next = std::move(ahead.front());
        ahead.pop_front();
        // A segment's first chunk refers to nothing before it.
        if (!next.before.empty() || std::exchange(fresh, false)) window.clear();
        ChunkJob job;
        job.chunk = std::move(next.chunk);
        job.last = breaks == nullptr && ahead.empty() && ended;
        job.dictionary = window;
        if (first) {
            job.pendingBits = priming.pendingBits;
            job.pendingValue = priming.pendingValue;
            first = false;
        }
        slideWindow(window, *job.chunk);
        pending.push_back({std::move(next.before), pool.submit(std::move(job))});
        ++result.chunks;
        // Output that is ready goes out at once, so that little of it waits in memory.
        while (!pending.empty() && (pending.size() >= inFlight || oldestDone())) {
            if (!writeOldest()) return result;
        }
    }
    while (!pending.empty()) {
        if (!writeOldest()) return result;
    }
    // Segments that start after the last byte.
    (void)runStarts(starting);
    return result;
}

}  // namespace

bool fastChunkCompressorBuiltIn() {
#ifdef PAKMELD_HAVE_LIBDEFLATE
    return true;
#else
    return false;
#endif
}

std::size_t chunkSizeFor(std::uint64_t length, unsigned threads, std::size_t most) {
    constexpr std::uint64_t kLeast = std::uint64_t{32} << 10;
    const std::uint64_t perThread = (length + std::max(threads, 1u) - 1) / std::max(threads, 1u);
    const std::uint64_t rounded = (perThread + kLeast - 1) / kLeast * kLeast;
    return static_cast<std::size_t>(std::clamp<std::uint64_t>(rounded, kLeast, std::max<std::uint64_t>(most, kLeast)));
}

ParallelDeflate parallelDeflate(const ByteSource& input, const ByteSink& out, const ParallelDeflateOptions& options,
                                const DeflatePriming& priming) {
    if (priming.pendingBits < 0 || priming.pendingBits > 7 || priming.window.size() > kDeflateWindow) {
        return fault(DeflateFault::BadData);
    }
    const unsigned threads = options.threads != 0 ? options.threads : base::usableCores();
    try {
        if (threads <= 1) return plainDeflate({}, &input, out, options.level, priming);
        return deflateInChunks(input, out, options, threads, priming, nullptr);
    } catch (const std::bad_alloc&) {
        return fault(DeflateFault::NoMemory);
    } catch (const std::system_error&) {
        // No thread could be started: the system is out of resources just as when memory runs out.
        return fault(DeflateFault::NoMemory);
    }
}

ParallelDeflate parallelDeflateSegmented(const ByteSource& input, const SegmentBreaks& breaks, const ByteSink& out,
                                         const ParallelDeflateOptions& options) {
    const unsigned threads = options.threads != 0 ? options.threads : base::usableCores();
    try {
        return deflateInChunks(input, out, options, std::max(threads, 1u), {}, &breaks);
    } catch (const std::bad_alloc&) {
        return fault(DeflateFault::NoMemory);
    } catch (const std::system_error&) {
        return fault(DeflateFault::NoMemory);
    }
}

ParallelDeflate parallelDeflateInSegments(const ByteSource& input, std::uint64_t every, const ByteSink& out,
                                          const ParallelDeflateOptions& options, std::vector<StreamSegment>& starts) {
    std::uint64_t taken = 0, inSegment = 0, written = 0;
    std::vector<std::uint8_t> ahead;  // read past a segment's end to learn whether the input goes on
    std::size_t aheadFrom = 0;
    bool readFailed = false;
    const ByteSource segmented = [&](std::span<std::uint8_t> into) -> std::int64_t {
        if (inSegment == every) return 0;  // a break
        into = into.first(static_cast<std::size_t>(std::min<std::uint64_t>(into.size(), every - inSegment)));
        std::int64_t n = 0;
        if (aheadFrom < ahead.size()) {
            n = static_cast<std::int64_t>(std::min(into.size(), ahead.size() - aheadFrom));
            std::copy_n(ahead.begin() + static_cast<std::ptrdiff_t>(aheadFrom), n, into.begin());
            aheadFrom += static_cast<std::size_t>(n);
        } else {
            n = input(into);
        }
        if (n > 0) {
            taken += static_cast<std::uint64_t>(n);
            inSegment += static_cast<std::uint64_t>(n);
        }
        return n;
    };
    const SegmentBreaks breaks = [&]() -> std::optional<AtSegmentStart> {
        if (inSegment < every) return std::nullopt;  // the input ended
        ahead.assign(65536, 0);
        aheadFrom = 0;
        const std::int64_t n = input(ahead);
        ahead.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        readFailed = n < 0;
        if (n <= 0) return std::nullopt;
        inSegment = 0;
        return [&starts, &written, at = taken] {
            starts.push_back({at, written});
            return true;
        };
    };
    const ByteSink counted = [&](std::span<const std::uint8_t> bytes) {
        written += bytes.size();
        return out(bytes);
    };
    ParallelDeflate made = parallelDeflateSegmented(segmented, breaks, counted, options);
    if (readFailed) return fault(DeflateFault::ReadFailed);
    if (!made.ok()) return made;
    if (!out(kEmptyFinalBlock)) return fault(DeflateFault::WriteFailed);
    made.summary.compressedSize += kEmptyFinalBlock.size();
    made.compressedCrc = static_cast<std::uint32_t>(crc32_combine64(
        made.compressedCrc, crcOf(0, kEmptyFinalBlock.data(), kEmptyFinalBlock.size()),
        static_cast<z_off64_t>(kEmptyFinalBlock.size())));
    return made;
}

}  // namespace pakmeld::rebuild
