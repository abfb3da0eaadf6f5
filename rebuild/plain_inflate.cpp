#include "rebuild/plain_inflate.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <span>
#include <vector>

#include "base/worker_threads.h"
#include "rebuild/zlib_streams.h"

#ifdef PAKMELD_HAVE_ISAL
#include <isa-l/igzip_lib.h>
#endif

namespace pakmeld::rebuild {

namespace {

constexpr std::size_t kSlice = 256 * 1024;

// What both inflaters share: the buffers, the reads, the output with its summary.
class Pass {
public:
    Pass(const ByteSource& stream, const ByteSink& output)
        : stream_(stream), output_(output), in_(new std::uint8_t[kSlice]), out_(new std::uint8_t[kSlice]) {}

    std::uint8_t* in() { return in_.get(); }
    std::uint8_t* out() { return out_.get(); }

    // The next bytes of the stream into in(): their count, 0 at its end, -1 on a failed read.
    std::int64_t read() {
        const std::int64_t n = stream_({in_.get(), kSlice});
        if (n > 0) result.summary.compressedSize += static_cast<std::uint64_t>(n);
        return n;
    }

    // The first `produced` bytes of out() go to the output.
    bool emit(std::size_t produced) {
        if (produced == 0) return true;
        result.summary.crc = crcOf(result.summary.crc, out_.get(), produced);
        result.summary.uncompressedSize += produced;
        return output_({out_.get(), produced});
    }

    // After the stream ended with `unused` bytes of the last read left over: those,
    // and anything the source still holds, are trailing data.
    PlainInflate end(std::size_t unused) {
        result.summary.compressedSize -= unused;
        if (unused > 0) return fail(DeflateFault::TrailingData);
        const std::int64_t more = stream_({in_.get(), kSlice});
        if (more < 0) return fail(DeflateFault::ReadFailed);
        if (more > 0) return fail(DeflateFault::TrailingData);
        return result;
    }

    PlainInflate fail(DeflateFault fault) {
        result.fault = fault;
        return result;
    }

    PlainInflate result;

private:
    const ByteSource& stream_;
    const ByteSink& output_;
    std::unique_ptr<std::uint8_t[]> in_, out_;
};

PlainInflate withZlib(Pass& pass) {
    InflateStream inflater;
    if (const DeflateFault f = inflater.begin(); f != DeflateFault::None) return pass.fail(f);
    z_stream& z = inflater.z;
    for (;;) {
        if (z.avail_in == 0) {
            const std::int64_t n = pass.read();
            if (n < 0) return pass.fail(DeflateFault::ReadFailed);
            if (n == 0) return pass.fail(DeflateFault::Truncated);
            z.next_in = pass.in();
            z.avail_in = static_cast<uInt>(n);
        }
        z.next_out = pass.out();
        z.avail_out = static_cast<uInt>(kSlice);
        const int ret = inflate(&z, Z_NO_FLUSH);
        if (ret == Z_MEM_ERROR) return pass.fail(DeflateFault::NoMemory);
        if (ret != Z_OK && ret != Z_STREAM_END && ret != Z_BUF_ERROR) return pass.fail(DeflateFault::BadData);
        if (!pass.emit(kSlice - z.avail_out)) return pass.fail(DeflateFault::WriteFailed);
        if (ret == Z_STREAM_END) return pass.end(z.avail_in);
    }
}

#ifdef PAKMELD_HAVE_ISAL
// Whole bytes of input that ISA-L holds in its bit buffer, past what it decoded.
std::size_t bytesReadAhead(const inflate_state& st) {
    return st.read_in_length > 0 ? static_cast<std::size_t>(st.read_in_length) / 8 : 0;
}

PlainInflate withIsal(Pass& pass) {
    // Large (its tables and history), so not on the stack; not zeroed either, as
    // isal_inflate_init sets what the inflate reads.
    std::unique_ptr<inflate_state> state(new inflate_state);
    isal_inflate_init(state.get());
    inflate_state& st = *state;
    for (;;) {
        if (st.avail_in == 0) {
            const std::int64_t n = pass.read();
            if (n < 0) return pass.fail(DeflateFault::ReadFailed);
            if (n == 0) {
                // What ISA-L holds may still end the stream; a call without input says.
                st.next_out = pass.out();
                st.avail_out = static_cast<std::uint32_t>(kSlice);
                const int ret = isal_inflate(&st);
                if (ret != ISAL_DECOMP_OK) return pass.fail(DeflateFault::BadData);
                const std::size_t produced = kSlice - st.avail_out;
                if (!pass.emit(produced)) return pass.fail(DeflateFault::WriteFailed);
                if (st.block_state == ISAL_BLOCK_FINISH) return pass.end(bytesReadAhead(st));
                if (produced == 0) return pass.fail(DeflateFault::Truncated);
                continue;
            }
            st.next_in = pass.in();
            st.avail_in = static_cast<std::uint32_t>(n);
        }
        st.next_out = pass.out();
        st.avail_out = static_cast<std::uint32_t>(kSlice);
        const std::uint32_t availIn = st.avail_in;
        const int ret = isal_inflate(&st);
        if (ret != ISAL_DECOMP_OK) return pass.fail(DeflateFault::BadData);
        const std::size_t produced = kSlice - st.avail_out;
        if (!pass.emit(produced)) return pass.fail(DeflateFault::WriteFailed);
        // At the end ISA-L may hold whole bytes that it read ahead of it.
        if (st.block_state == ISAL_BLOCK_FINISH) return pass.end(st.avail_in + bytesReadAhead(st));
        // With input and room for output, a call that does nothing never will.
        if (produced == 0 && st.avail_in == availIn) return pass.fail(DeflateFault::BadData);
    }
}

// The slice of input that brought the last block's header is fed again from the
// state kept before it, so everything the state holds is copied: ISA-L keeps its
// history in the state, not in the output. The state starts zeroed, so that no
// copy of it carries bytes never written.
bool inLastBlock(const inflate_state& st) {
    return st.bfinal != 0 || st.block_state == ISAL_BLOCK_INPUT_DONE || st.block_state == ISAL_BLOCK_FINISH;
}

class LastBlockPlacer {
public:
    LastBlockPlacer(const ByteSource& stream, const ByteSink* output)
        : stream_(stream),
          output_(output),
          state_(new inflate_state()),
          kept_(new inflate_state),
          replay_(new inflate_state),
          in_(new std::uint8_t[kSlice]),
          keptIn_(new std::uint8_t[kSlice]),
          out_(new std::uint8_t[kSlice]) {
        isal_inflate_init(state_.get());
        result_.window.reserve(kDeflateWindow);
    }

    PlacingInflate run() {
        PlainInflate& plain = result_.plain;
        bool placeTried = false;
        for (;;) {
            // Kept until the slice that brings the last block's header: that one is fed again.
            const bool keep = !inLastBlock(*state_);
            std::uint8_t* in = keep ? keptIn_.get() : in_.get();
            const std::int64_t n = stream_({in, kSlice});
            if (n < 0) return fail(DeflateFault::ReadFailed);
            if (n == 0) return fail(DeflateFault::Truncated);  // drained, and not at the end
            const auto got = static_cast<std::size_t>(n);
            result_.compressedCrc = crcOf(result_.compressedCrc, in, got);
            if (keep) {
                *kept_ = *state_;
                keptGiven_ = given_;
                keptEmitted_ = plain.summary.uncompressedSize;
                keptLength_ = got;
            }
            given_ += got;
            const DeflateFault f = drain(*state_, in, got, out_.get(), [&](std::size_t produced) { return emit(produced); });
            if (f != DeflateFault::None) return fail(f);
            if (!placeTried && inLastBlock(*state_)) {
                placeTried = true;
                result_.place = locate();
            }
            if (state_->block_state == ISAL_BLOCK_FINISH) return end();
        }
    }

private:
    // Feeds `length` bytes of `in` to `st` and takes out what it gives, `take`
    // seeing each count in `out`, until it takes and gives nothing more or the
    // stream ended.
    template <typename Take>
    static DeflateFault drain(inflate_state& st, std::uint8_t* in, std::size_t length, std::uint8_t* out,
                              const Take& take) {
        st.next_in = in;
        st.avail_in = static_cast<std::uint32_t>(length);
        for (;;) {
            st.next_out = out;
            st.avail_out = static_cast<std::uint32_t>(kSlice);
            const std::uint32_t availIn = st.avail_in;
            if (isal_inflate(&st) != ISAL_DECOMP_OK) return DeflateFault::BadData;
            const std::size_t produced = kSlice - st.avail_out;
            if (!take(produced)) return DeflateFault::WriteFailed;
            if (st.block_state == ISAL_BLOCK_FINISH) return DeflateFault::None;
            if (produced == 0 && st.avail_in == availIn) {
                // With input and room for output, a call that does nothing never will.
                return st.avail_in == 0 ? DeflateFault::None : DeflateFault::BadData;
            }
        }
    }

    bool emit(std::size_t produced) {
        if (produced == 0) return true;
        const std::uint8_t* bytes = out_.get();
        DeflateSummary& summary = result_.plain.summary;
        summary.crc = crcOf(summary.crc, bytes, produced);
        summary.uncompressedSize += produced;
        std::vector<std::uint8_t>& window = result_.window;
        if (produced >= kDeflateWindow) {
            window.assign(bytes + produced - kDeflateWindow, bytes + produced);
        } else {
            window.insert(window.end(), bytes, bytes + produced);
            if (window.size() > kDeflateWindow) {
                window.erase(window.begin(), window.begin() + static_cast<std::ptrdiff_t>(window.size() - kDeflateWindow));
            }
        }
        return output_ == nullptr || (*output_)({bytes, produced});
    }

    // The kept state fed the first `length` bytes of the kept slice, in replay_;
    // false when that failed.
    bool replay(std::size_t length) {
        *replay_ = *kept_;
        replayEmitted_ = keptEmitted_;
        return drain(*replay_, keptIn_.get(), length, out_.get(), [&](std::size_t produced) {
                   replayEmitted_ += produced;
                   return true;
               }) == DeflateFault::None;
    }

    // The shortest prefix of the kept slice that brings the last block's header:
    // its first bit lies in the prefix's last byte. The previous block's end code
    // came before it, so ISA-L took it and holds the header, unread.
    std::optional<LastBlockPlace> locate() {
        if (!replay(0) || inLastBlock(*replay_)) return std::nullopt;
        std::size_t lo = 0, hi = keptLength_;
        while (hi - lo > 1) {
            const std::size_t mid = lo + (hi - lo) / 2;
            if (!replay(mid)) return std::nullopt;
            (inLastBlock(*replay_) ? hi : lo) = mid;
        }
        if (!replay(hi)) return std::nullopt;
        const inflate_state& st = *replay_;
        if (st.block_state != ISAL_BLOCK_HDR || st.bfinal == 0 || st.read_in_length < 0 || st.tmp_in_size < 0) {
            return std::nullopt;
        }
        // The header's bytes wait in tmp_in_buffer, the bits before them in read_in.
        const std::uint64_t given = keptGiven_ + hi;
        const std::uint64_t unread =
            static_cast<std::uint64_t>(st.tmp_in_size) * 8 + static_cast<std::uint64_t>(st.read_in_length);
        if (unread > given * 8) return std::nullopt;
        const std::uint64_t bit = given * 8 - unread;
        // In the prefix's last byte, and set, or this is not the header.
        if (bit / 8 != given - 1 || ((keptIn_[hi - 1] >> (bit % 8)) & 1) == 0) return std::nullopt;
        return LastBlockPlace{.lastBlockBit = bit, .lastBlockOffset = replayEmitted_};
    }

    // At the stream's end: ISA-L may hold whole bytes that it read ahead of it,
    // and those and any the source still holds are trailing data.
    PlacingInflate end() {
        const inflate_state& st = *state_;
        const std::uint64_t unread = std::uint64_t{st.avail_in} * 8 + static_cast<std::uint64_t>(std::max(st.read_in_length, 0));
        result_.endBit = given_ * 8 - unread;
        result_.plain.summary.compressedSize = (result_.endBit + 7) / 8;
        if (st.avail_in > 0 || st.read_in_length >= 8) return fail(DeflateFault::TrailingData);
        const std::int64_t more = stream_({in_.get(), kSlice});
        if (more < 0) return fail(DeflateFault::ReadFailed);
        if (more > 0) return fail(DeflateFault::TrailingData);
        return std::move(result_);
    }

    PlacingInflate fail(DeflateFault fault) {
        result_.plain.fault = fault;
        return std::move(result_);
    }

    const ByteSource& stream_;
    const ByteSink* output_;
    std::unique_ptr<inflate_state> state_, kept_, replay_;
    std::unique_ptr<std::uint8_t[]> in_, keptIn_, out_;
    std::uint64_t given_ = 0;
    std::uint64_t keptGiven_ = 0, keptEmitted_ = 0, replayEmitted_ = 0;
    std::size_t keptLength_ = 0;
    PlacingInflate result_;
};
#endif

// Slices of inflated bytes handed from the inflating worker to the thread that
// takes them, through a few buffers that go round.
class Handoff {
public:
    static constexpr std::size_t kBuffers = 4;

    // Buffers are made as the worker needs them, and never zeroed: a small member
    // takes one, and every byte of one is written before it is read.
    Handoff() = default;

    // The worker's sink: false once the taker gave up.
    bool put(std::span<const std::uint8_t> bytes) {
        while (!bytes.empty()) {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [&] { return stopped_ || !spare_.empty() || made_ < kBuffers; });
            if (stopped_) return false;
            Slice slice{nullptr, std::min(bytes.size(), kSlice)};
            if (!spare_.empty()) {
                slice.bytes = std::move(spare_.back());
                spare_.pop_back();
                lock.unlock();
            } else {
                ++made_;
                lock.unlock();
                slice.bytes.reset(new std::uint8_t[kSlice]);
            }
            std::memcpy(slice.bytes.get(), bytes.data(), slice.size);
            bytes = bytes.subspan(slice.size);
            lock.lock();
            full_.push_back(std::move(slice));
            changed_.notify_all();
        }
        return true;
    }

    // The worker is done: what it handed over is still taken.
    void finish() {
        const std::lock_guard lock(mutex_);
        finished_ = true;
        changed_.notify_all();
    }

    // Hands every slice to `output` in order until the worker finished; false when
    // `output` refused one (the worker is then stopped).
    bool takeAll(const ByteSink& output) {
        std::unique_lock lock(mutex_);
        for (;;) {
            changed_.wait(lock, [&] { return finished_ || !full_.empty(); });
            if (full_.empty()) return true;
            Slice slice = std::move(full_.front());
            full_.pop_front();
            lock.unlock();
            const bool ok = output({slice.bytes.get(), slice.size});
            lock.lock();
            spare_.push_back(std::move(slice.bytes));
            changed_.notify_all();
            if (!ok) {
                stopped_ = true;
                changed_.notify_all();
                return false;
            }
        }
    }

    // Makes the worker's next put fail.
    void stop() {
        const std::lock_guard lock(mutex_);
        stopped_ = true;
        changed_.notify_all();
    }

private:
    struct Slice {
        std::unique_ptr<std::uint8_t[]> bytes;
        std::size_t size = 0;
    };

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::unique_ptr<std::uint8_t[]>> spare_;
    std::size_t made_ = 0;
    std::deque<Slice> full_;
    bool finished_ = false;
    bool stopped_ = false;
};

}  // namespace

bool fastInflaterBuiltIn() {
#ifdef PAKMELD_HAVE_ISAL
    return true;
#else
    return false;
#endif
}

PlainInflate inflatePlain(const ByteSource& stream, const ByteSink& output, Inflater inflater) {
    try {
        Pass pass(stream, output);
#ifdef PAKMELD_HAVE_ISAL
        if (inflater == Inflater::Fastest) return withIsal(pass);
#else
        (void)inflater;
#endif
        return withZlib(pass);
    } catch (const std::bad_alloc&) {
        PlainInflate failed;
        failed.fault = DeflateFault::NoMemory;
        return failed;
    }
}

std::optional<PlacingInflate> inflatePlacingLastBlock(const ByteSource& stream, const ByteSink* output) {
#ifdef PAKMELD_HAVE_ISAL
    try {
        return LastBlockPlacer(stream, output).run();
    } catch (const std::bad_alloc&) {
        PlacingInflate failed;
        failed.plain.fault = DeflateFault::NoMemory;
        return failed;
    }
#else
    (void)stream;
    (void)output;
    return std::nullopt;
#endif
}

PlainInflate inflatePlainBeside(const ByteSource& stream, const ByteSink& output, Inflater inflater) {
    std::unique_ptr<Handoff> handoff;
    base::BackgroundTask worker;
    PlainInflate result;
    try {
        handoff = std::make_unique<Handoff>();
        const bool started = worker.start([&] {
            result = inflatePlain(
                stream, [&](std::span<const std::uint8_t> bytes) { return handoff->put(bytes); }, inflater);
            handoff->finish();
        });
        if (!started) return inflatePlain(stream, output, inflater);
    } catch (const std::bad_alloc&) {
        return inflatePlain(stream, output, inflater);
    }
    bool taken = false;
    try {
        taken = handoff->takeAll(output);
    } catch (...) {
        // The worker must not outlive what it reads and writes into.
        handoff->stop();
        worker.join();
        throw;
    }
    worker.join();
    if (!taken) result.fault = DeflateFault::WriteFailed;
    return result;
}

}  // namespace pakmeld::rebuild
