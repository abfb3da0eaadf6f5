#include "rebuild/parallel_deflate.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "base/worker_threads.h"
#include "rebuild/deflate_append.h"
#include "rebuild/zlib_streams.h"

namespace pakmeld::rebuild {

namespace {

constexpr std::size_t kSlice = 65536;

struct Chunk {
    std::unique_ptr<std::uint8_t[]> data;
    std::size_t size = 0;
};
using ChunkPtr = std::shared_ptr<const Chunk>;

struct Compressed {
    DeflateFault fault = DeflateFault::None;
    std::unique_ptr<std::uint8_t[]> data;
    std::size_t size = 0;
    std::uint32_t crc = 0;
    std::size_t inputSize = 0;
};

// Reads a whole chunk; a short one means the input ended. Null when a read failed.
std::shared_ptr<Chunk> readChunk(const ByteSource& input, std::size_t chunkSize) {
    auto chunk = std::make_shared<Chunk>();
    chunk->data.reset(new std::uint8_t[chunkSize]);  // left uninitialised: the reads fill it
    while (chunk->size < chunkSize) {
        const std::int64_t n = input({chunk->data.get() + chunk->size, chunkSize - chunk->size});
        if (n < 0) return nullptr;
        if (n == 0) break;
        chunk->size += static_cast<std::size_t>(n);
    }
    return chunk;
}

// One chunk as a piece of the whole stream: primed with the window before it and
// left on a byte boundary, the last one followed by the empty final block.
Compressed deflateChunk(const ChunkPtr& chunk, const ChunkPtr& previous, bool last, int level) {
    Compressed result;
    result.inputSize = chunk->size;
    result.crc = crcOf(0, chunk->data.get(), chunk->size);
    DeflateStream deflater;
    result.fault = deflater.begin(level);
    if (result.fault != DeflateFault::None) return result;
    z_stream& z = deflater.z;
    if (previous) {
        const std::size_t n = std::min(previous->size, kDeflateWindow);
        if (deflateSetDictionary(&z, previous->data.get() + previous->size - n, static_cast<uInt>(n)) != Z_OK) {
            result.fault = DeflateFault::BadData;
            return result;
        }
    }
    // deflateBound covers a finished stream; a sync flush and the final block add a few bytes more.
    std::size_t capacity = deflateBound(&z, chunk->size) + 16;
    result.data.reset(new std::uint8_t[capacity]);
    z.next_in = chunk->data.get();
    z.avail_in = static_cast<uInt>(chunk->size);
    z.next_out = result.data.get();
    z.avail_out = static_cast<uInt>(capacity);
    while (true) {
        if (deflate(&z, Z_SYNC_FLUSH) == Z_STREAM_ERROR) {
            result.fault = DeflateFault::BadData;
            return result;
        }
        // Room left over after a sync flush: it is complete. Keep room for the final block too.
        if (z.avail_out >= kEmptyFinalBlock.size()) break;
        std::unique_ptr<std::uint8_t[]> bigger(new std::uint8_t[capacity * 2]);
        const std::size_t used = capacity - z.avail_out;
        std::copy_n(result.data.get(), used, bigger.get());
        result.data = std::move(bigger);
        z.next_out = result.data.get() + used;
        z.avail_out = static_cast<uInt>(capacity * 2 - used);
        capacity *= 2;
    }
    result.size = capacity - z.avail_out;
    if (last) {
        std::copy(kEmptyFinalBlock.begin(), kEmptyFinalBlock.end(), result.data.get() + result.size);
        result.size += kEmptyFinalBlock.size();
    }
    return result;
}

// A fixed set of threads taking jobs in the order they were given. Jobs still
// queued when it goes are dropped; those running are waited for.
class WorkerPool {
public:
    explicit WorkerPool(unsigned count) {
        try {
            threads_.reserve(count);
            for (unsigned i = 0; i < count; ++i) threads_.emplace_back([this] { work(); });
        } catch (...) {
            stop();  // the threads already started must not outlive the pool
            throw;
        }
    }
    ~WorkerPool() { stop(); }
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    std::future<Compressed> submit(std::function<Compressed()> job) {
        auto task = std::make_shared<std::packaged_task<Compressed()>>(std::move(job));
        std::future<Compressed> done = task->get_future();
        {
            std::lock_guard lock(mutex_);
            jobs_.push_back([task] { (*task)(); });
        }
        wake_.notify_one();
        return done;
    }

private:
    void work() {
        while (true) {
            std::function<void()> job;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
                if (stopping_) return;
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            job();
        }
    }

    void stop() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        for (std::thread& t : threads_) t.join();
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

ParallelDeflate fault(DeflateFault f) {
    ParallelDeflate result;
    result.fault = f;
    return result;
}

// The plain path: one deflate stream over the chunks already read and the rest of the input.
ParallelDeflate plainDeflate(const std::deque<std::shared_ptr<Chunk>>& readAhead, const ByteSource* rest,
                             const ByteSink& out, int level) {
    DeflateStream deflater;
    if (const DeflateFault f = deflater.begin(level); f != DeflateFault::None) return fault(f);
    z_stream& z = deflater.z;

    ParallelDeflate result;
    result.chunks = 1;
    auto outSlice = std::make_unique<std::uint8_t[]>(kSlice);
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
            if (produced > 0 && !out({outSlice.get(), produced})) return DeflateFault::WriteFailed;
            result.summary.compressedSize += produced;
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
    if (!out(kEmptyFinalBlock)) return fault(DeflateFault::WriteFailed);
    result.summary.compressedSize += kEmptyFinalBlock.size();
    return result;
}

ParallelDeflate deflateInChunks(const ByteSource& input, const ByteSink& out, const ParallelDeflateOptions& options,
                                unsigned threads) {
    const std::size_t chunkSize = std::clamp<std::size_t>(options.chunkSize, 1, std::size_t{1} << 30);
    const std::size_t inFlight =
        options.maxInFlight != 0 ? options.maxInFlight : std::min<std::size_t>(2 * threads, 16);
    const std::size_t minChunks = std::max<std::size_t>(options.minChunks, 1);

    std::deque<std::shared_ptr<Chunk>> ahead;
    bool ended = false;
    // Reads the next chunk behind the others; false when the read failed.
    const auto readNext = [&] {
        std::shared_ptr<Chunk> chunk = readChunk(input, chunkSize);
        if (!chunk) return false;
        ended = chunk->size < chunkSize;
        if (chunk->size > 0) ahead.push_back(std::move(chunk));
        return true;
    };
    while (!ended && ahead.size() < minChunks) {
        if (!readNext()) return fault(DeflateFault::ReadFailed);
    }
    if (ahead.size() < minChunks) return plainDeflate(ahead, nullptr, out, options.level);

    ParallelDeflate result;
    std::deque<std::future<Compressed>> pending;
    // Writes the oldest chunk's output; false (with result.fault set) on a fault.
    const auto writeOldest = [&] {
        Compressed c = pending.front().get();
        pending.pop_front();
        if (c.fault != DeflateFault::None) {
            result.fault = c.fault;
        } else if (!out({c.data.get(), c.size})) {
            result.fault = DeflateFault::WriteFailed;
        } else {
            result.summary.compressedSize += c.size;
            result.summary.crc = static_cast<std::uint32_t>(
                crc32_combine64(result.summary.crc, c.crc, static_cast<z_off64_t>(c.inputSize)));
            result.summary.uncompressedSize += c.inputSize;
        }
        return result.ok();
    };

    WorkerPool pool(threads);
    ChunkPtr previous;
    while (!ahead.empty()) {
        // Only the last chunk may finish the stream, so know whether one follows.
        if (ahead.size() == 1 && !ended && !readNext()) return fault(DeflateFault::ReadFailed);
        ChunkPtr chunk = ahead.front();
        ahead.pop_front();
        const bool last = ahead.empty();
        const int level = options.level;
        pending.push_back(
            pool.submit([chunk, previous, last, level] { return deflateChunk(chunk, previous, last, level); }));
        previous = chunk;
        ++result.chunks;
        while (pending.size() >= inFlight) {
            if (!writeOldest()) return result;
        }
    }
    while (!pending.empty()) {
        if (!writeOldest()) return result;
    }
    return result;
}

}  // namespace

ParallelDeflate parallelDeflate(const ByteSource& input, const ByteSink& out, const ParallelDeflateOptions& options) {
    const unsigned threads = options.threads != 0 ? options.threads : base::usableCores();
    try {
        if (threads <= 1) return plainDeflate({}, &input, out, options.level);
        return deflateInChunks(input, out, options, threads);
    } catch (const std::bad_alloc&) {
        return fault(DeflateFault::NoMemory);
    } catch (const std::system_error&) {
        // No thread could be started: the system is out of resources just as when memory runs out.
        return fault(DeflateFault::NoMemory);
    }
}

}  // namespace pakmeld::rebuild
