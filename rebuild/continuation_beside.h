// The bytes about to be appended to a file unpacked from an archive, deflated
// beside the caller as the continuation of that archive's member, so that the
// rebuild after the append only checks them instead of deflating them then.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/unique_fd.h"
#include "base/worker_threads.h"
#include "rebuild/deflate_append.h"
#include "rebuild/scan_record.h"
#include "rebuild/deflate_beside.h"
#include "rebuild/stream_splice.h"

namespace pakmeld::rebuild {

class ContinuationBeside {
public:
    // For the file `name` of `dir`, which the file `appended` is to be appended to
    // whole: deflated on a thread of its own into `dataPath` (created, or emptied).
    // Nothing is made where `streams` has no record of the file that tells where
    // its member's stream ends, or the file is not the size that the record gives.
    ContinuationBeside(const std::filesystem::path& dir, std::string name, const std::filesystem::path& appended,
                       std::filesystem::path dataPath, const MemberStreams& streams);
    // Stops the deflate unfinished when finish() was not called.
    ~ContinuationBeside();
    ContinuationBeside(const ContinuationBeside&) = delete;
    ContinuationBeside& operator=(const ContinuationBeside&) = delete;

    // Waits for the deflate: the copy for the rebuild, which takes it once the file
    // holds the appended bytes, or nullopt when none was made or it failed. Until
    // it returns, `appended` must keep its bytes and the file its first ones.
    std::optional<DeflatedCopy> finish();

private:
    void run(const ScanRecord& record, bool packed);

    std::string name_;
    std::filesystem::path dataPath_;
    base::UniqueFd file_;
    base::UniqueFd appended_;
    base::UniqueFd out_;
    std::atomic<bool> stop_{false};
    std::optional<DeflatedCopy> made_;
    base::BackgroundTask thread_;
};

// What appendDeflate's continuation is for an old stream that `scan` describes,
// taken from `copy` (made by a ContinuationBeside) when it fits: the file `fd`, of
// `size` bytes, begins with the old stream's bytes and then holds exactly the bytes
// that were deflated (their CRC is checked here). The summary and segments are
// those of the whole new stream, as deflateContinuation gives them.
struct CopiedContinuation {
    DeflateAppend appended;
    ContinuationTail tail;
};
std::optional<CopiedContinuation> continuationFromCopy(const DeflatedCopy& copy, const DeflateScan& scan, int fd,
                                                       std::uint64_t size);

}  // namespace pakmeld::rebuild
