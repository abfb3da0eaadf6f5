#include "rebuild/deflate_beside.h"

#include <fcntl.h>

#include <algorithm>
#include <cstring>
#include <system_error>
#include <utility>

#include "base/worker_threads.h"
#include "rebuild/crc32.h"

namespace pakmeld::rebuild {

namespace {

// Handed over in buffers of this size, at most kQueued of them waiting: the
// caller runs ahead of the deflate by a few MB at most.
constexpr std::size_t kBuffer = std::size_t{1} << 20;
constexpr std::size_t kQueued = 4;

}  // namespace

ParallelDeflateOptions deflateBesideOptions() {
    return {.chunkSize = std::size_t{256} << 10, .threads = base::usableCores(), .maxInFlight = 48};
}

DeflateBeside::DeflateBeside(std::filesystem::path path, const ParallelDeflateOptions& options)
    : path_(std::move(path)),
      out_(::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600)) {
    if (out_.get() < 0) {
        stopped_ = true;
        return;
    }
    filling_.reserve(kBuffer);
    try {
        thread_ = std::thread([this, options] { run(options); });
    } catch (const std::system_error&) {
        stopped_ = true;
    }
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
        const std::size_t n = std::min(bytes.size(), kBuffer - filling_.size());
        filling_.insert(filling_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
        bytes = bytes.subspan(n);
        if (filling_.size() == kBuffer) hand(false);
        if (refused_) return false;
    }
    return !refused_;
}

// Queues the caller's buffer, waiting for room; `last` ends the input with it.
void DeflateBeside::hand(bool last) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return stopped_ || queued_.size() < kQueued; });
    if (stopped_) {
        refused_ = true;
    } else if (!filling_.empty()) {
        queued_.push_back(std::move(filling_));
    }
    if (last) ended_ = true;
    lock.unlock();
    changed_.notify_all();
    filling_ = std::vector<std::uint8_t>();
    if (!last) filling_.reserve(kBuffer);
}

std::int64_t DeflateBeside::take(std::span<std::uint8_t> into) {
    if (takenFrom_ == taking_.size()) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return abandoned_ || ended_ || !queued_.empty(); });
        if (abandoned_) return -1;
        if (queued_.empty()) return 0;  // ended, and all taken
        taking_ = std::move(queued_.front());
        queued_.pop_front();
        takenFrom_ = 0;
        lock.unlock();
        changed_.notify_all();
    }
    const std::size_t n = std::min(into.size(), taking_.size() - takenFrom_);
    std::memcpy(into.data(), taking_.data() + takenFrom_, n);
    takenFrom_ += n;
    return static_cast<std::int64_t>(n);
}

void DeflateBeside::run(ParallelDeflateOptions options) {
    const ByteSink sink = [this](std::span<const std::uint8_t> bytes) {
        writtenCrc_ = crcOf(writtenCrc_, bytes.data(), bytes.size());
        if (base::writeAll(out_.get(), bytes.data(), bytes.size())) return true;
        writeFailed_ = true;
        return false;
    };
    try {
        result_ = parallelDeflate([this](std::span<std::uint8_t> into) { return take(into); }, sink, options);
    } catch (const std::exception&) {
        result_.fault = DeflateFault::NoMemory;
    }
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
    }
    changed_.notify_all();
}

std::optional<DeflatedCopy> DeflateBeside::finish(const std::string& name) {
    if (!thread_.joinable()) return std::nullopt;  // never started
    hand(true);
    stop();
    // The thread has returned: what it left is this thread's to read.
    const bool closed = out_.get() >= 0 && out_.close();
    if (refused_ || !closed || writeFailed_ || !result_.ok()) return std::nullopt;
    return DeflatedCopy{name, path_, result_.summary, writtenCrc_};
}

}  // namespace pakmeld::rebuild
