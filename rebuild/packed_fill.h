// Unpacking a file left packed (scan_record.h) on a worker thread while its reader
// takes what is already there: a reader waits only for the bytes it asks for, so
// inflating the member runs beside whatever works through the file. A member
// written in segments is inflated on every core, each segment into its place.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/unique_fd.h"
#include "base/worker_threads.h"
#include "rebuild/scan_record.h"
#include "rebuild/segment_inflate.h"
#include "rebuild/stream_field.h"

namespace pakmeld::rebuild {

class PackedFill {
public:
    // Starts inflating into the file `name` of `dir` the member of `archive` that
    // its packed facts `packed` describe, in the segments its field names when `key`
    // (may be null) vouches for it. Whatever fails (no such member, one other than
    // the record says, a failed read or write) shows in read and finish.
    // The segments that lie wholly in one of `unread` ([from, to) of the file), whose
    // bytes the reader will not read, are inflated and checked but not written.
    PackedFill(const std::filesystem::path& archive, const std::filesystem::path& dir, std::string name,
               const StreamKey* key, const ScanRecord& packed,
               std::vector<std::pair<std::uint64_t, std::uint64_t>> unread = {});
    // Stops the worker, if it still runs, and waits for it.
    ~PackedFill();
    PackedFill(const PackedFill&) = delete;
    PackedFill& operator=(const PackedFill&) = delete;

    // Reads `into.size()` bytes of the file from `at` once they are in place,
    // calling `yield` (may be empty) every few tens of milliseconds while it waits.
    // False when the fill failed before reaching them, or the read failed. A byte
    // read here may still turn out wrong: only finish tells the whole is the member's.
    bool read(std::uint64_t at, std::span<std::uint8_t> into, const base::Yield& yield);

    // The CRC of the file's bytes from `from` to `to`, written or not, once the
    // segments they make up are inflated; nullopt when they start or end no segment,
    // or the fill failed before them. As read, it may still turn out wrong.
    std::optional<std::uint32_t> crcOf(std::uint64_t from, std::uint64_t to, const base::Yield& yield);

    // Waits for the fill to end: true when the member inflated whole, its size and
    // CRC those of the record. The file then holds it, and its packed facts must go
    // (the caller's record), unless segments were left unwritten (leftUnwritten):
    // then the file stays one left packed. The file keeps its date.
    bool finish(const base::Yield& yield);
    bool leftUnwritten() { return progress_.leftUnwritten(); }
    // How many times the fill opened the archive, for its caller's statistics: once
    // finish returned.
    std::uint64_t archiveOpens() const { return archiveOpens_; }

private:
    void fill();
    bool inflateInto(int fd, const ScanRecord& record);

    std::filesystem::path archive_, dir_;
    std::string name_;
    std::optional<StreamKey> key_;
    ScanRecord packed_;
    base::UniqueFd reader_;
    SegmentProgress progress_;
    bool ok_ = false;  // written by the worker, read once it is joined
    std::uint64_t archiveOpens_ = 0;  // likewise
    base::BackgroundTask worker_;
};

}  // namespace pakmeld::rebuild
