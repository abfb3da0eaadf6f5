// Deflating on all cores bytes that the caller hands over as it makes them, into
// a file, so that writing them and compressing them run at the same time.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.h"
#include "rebuild/deflate_stream.h"
#include "rebuild/parallel_deflate.h"

namespace pakmeld::rebuild {

// A file of a directory that was deflated as it was written: the deflate data
// (one raw stream as parallelDeflate ends it) in `path`. A rebuild takes it in
// place of deflating the file once more, when the file still holds those bytes.
struct DeflatedCopy {
    std::string name;  // of the file
    std::filesystem::path path;
    DeflateSummary summary;
    std::uint32_t compressedCrc = 0;  // of the bytes in `path`
};

// What a deflate beside the writing is given: 256 KiB chunks on every core this
// process may use, 48 of them in flight (with the threads' states, about 30 MB).
ParallelDeflateOptions deflateBesideOptions();

class DeflateBeside {
public:
    // Deflates into the file `path` (created, or emptied) on a worker thread.
    // Without a thread or the file, it takes nothing: write() is false at once.
    DeflateBeside(std::filesystem::path path, const ParallelDeflateOptions& options);
    // Stops the deflate unfinished when finish() was not called.
    ~DeflateBeside();
    DeflateBeside(const DeflateBeside&) = delete;
    DeflateBeside& operator=(const DeflateBeside&) = delete;

    // Hands the bytes on; blocks while the deflate is behind by several buffers.
    // False once the deflate stopped, for good: whatever it made is not to be used.
    bool write(std::span<const std::uint8_t> bytes);

    // Ends the input and waits for the deflate: the copy of `name`, or nullopt when
    // it stopped (a failed write, no memory) or write() was ever refused.
    std::optional<DeflatedCopy> finish(const std::string& name);

private:
    std::int64_t take(std::span<std::uint8_t> into);  // the deflate's ByteSource, on its thread
    void hand(bool last);
    void run(ParallelDeflateOptions options);
    void stop();

    std::filesystem::path path_;
    base::UniqueFd out_;
    std::vector<std::uint8_t> filling_;  // the caller's, not yet handed over

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::vector<std::uint8_t>> queued_;
    bool ended_ = false;      // no more input: set by finish()
    bool abandoned_ = false;  // set by the destructor before finish()
    bool stopped_ = false;    // the deflate returned
    bool refused_ = false;    // write() was refused at least once

    // The deflate thread's own.
    std::vector<std::uint8_t> taking_;
    std::size_t takenFrom_ = 0;
    ParallelDeflate result_;
    std::uint32_t writtenCrc_ = 0;
    bool writeFailed_ = false;

    std::thread thread_;
};

}  // namespace pakmeld::rebuild
