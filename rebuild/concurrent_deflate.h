// One deflate that runs at the same time as the caller's work, whatever it
// deflates: the bytes the caller hands over as it writes a file (in segments, with
// an old member's segments copied where the file holds them again), or the bytes
// about to be appended to a file unpacked from an archive, as the continuation of
// its member. Either way finish() gives the copy that a rebuild takes in place of
// deflating the file once more.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "rebuild/deflate_beside.h"
#include "rebuild/old_segments.h"
#include "rebuild/scan_record.h"

namespace pakmeld::rebuild {

class ConcurrentDeflate {
public:
    // Of the file `name`, from the bytes write() hands over, into `path` (created, or
    // emptied); with `old`, sameAsOld() may copy that member's segments.
    static ConcurrentDeflate ofWrites(std::string name, std::filesystem::path path,
                                      std::optional<OldSegments> old = std::nullopt);
    // Of the file `appended`, about to be appended whole to the file `name` of `dir`
    // (unpacked from an archive, with its record in `streams`), into `path`:
    // nothing is made where no record tells where the member's stream ends. It
    // reads the bytes itself, so write() takes none.
    static ConcurrentDeflate ofAppend(const std::filesystem::path& dir, std::string name,
                                      const std::filesystem::path& appended, std::filesystem::path path,
                                      const MemberStreams& streams);

    ConcurrentDeflate(ConcurrentDeflate&&) noexcept;
    ConcurrentDeflate& operator=(ConcurrentDeflate&&) noexcept;
    // Stops the deflate unfinished when finish() was not called.
    ~ConcurrentDeflate();

    // Hands the bytes on; blocks while the deflate is behind. False once it
    // stopped, for good (and always for an append's).
    bool write(std::span<const std::uint8_t> bytes);
    // As DeflateBeside's: segments every `bytes` bytes, one at the next byte
    // written, the next `length` bytes the old member's from `oldOffset` on, where
    // a copy's bytes lie, and those skipped rather than written.
    void segmentEvery(std::uint64_t bytes);
    void segmentStart();
    void sameAsOld(std::uint64_t oldOffset, std::uint64_t length);
    std::optional<std::pair<std::uint64_t, std::uint64_t>> copyAhead() const;
    bool skip(std::uint64_t length);

    // Waits for the deflate: the copy for the rebuild, or nullopt when none was
    // made or it stopped. An append's `appended` keeps its bytes until it returns.
    std::optional<DeflatedCopy> finish();

private:
    struct Pieces;
    explicit ConcurrentDeflate(std::unique_ptr<Pieces> pieces);
    std::unique_ptr<Pieces> pieces_;
};

}  // namespace pakmeld::rebuild
