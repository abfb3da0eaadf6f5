// A member written here in segments (stream_field.h) as a source of them for a
// file that holds some of its bytes again: which of its segments lie wholly among
// those bytes, and their compressed bytes.
#pragma once

#include <zip.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "rebuild/deflate_stream.h"
#include "rebuild/stream_field.h"

namespace pakmeld::rebuild {

struct OldSegments {
    std::filesystem::path archive;
    std::uint64_t index = 0;  // of the member
    std::string name;         // its name in the archive
    DeflateSummary summary;   // of its stream, as its entry and field give it
    std::vector<StreamSegment> starts;  // of every segment, the first (0, 0) included
    // Set by a caller whose bytes are the member's, checked whole against it (its
    // size and CRC) before the copy is used: the field's MAC vouches for the segments,
    // so a copied one needs no inflate of its own.
    bool bytesCheckedWhole = false;
    // Set by a caller that has the CRC of the member's bytes from `from` to `to` (the
    // starts of segments) without handing the bytes over: the bytes that copied
    // segments stand for are skipped (DeflateBeside::skip), not written.
    std::function<std::optional<std::uint32_t>(std::uint64_t from, std::uint64_t to)> crcOfBytes;
};

// The member `name` of `archive` (its bare name, without regard to case) as a
// source of segments: when it is deflated and unencrypted, its field made with `key`
// vouches for segments, and the file `file` holds exactly its bytes (size and CRC).
std::optional<OldSegments> oldSegmentsOf(const std::filesystem::path& archive, const std::string& name,
                                         const StreamKey& key, const std::filesystem::path& file);

// As oldSegmentsOf, for a file not yet (or not wholly) in place, as one left packed
// while it is filled: nothing vouches that the caller's bytes are the member's but
// the check of each copy against the bytes written in its place.
std::optional<OldSegments> oldSegmentsOfMember(const std::filesystem::path& archive, const std::string& name,
                                               const StreamKey& key);

// Whole segments one after the other: where the first starts and the last ends.
struct SegmentRun {
    StreamSegment from, to;
};

// The segments of `old` that lie wholly among its bytes from `offset` on for
// `length`; nullopt when none does.
std::optional<SegmentRun> wholeSegmentsIn(const OldSegments& old, std::uint64_t offset, std::uint64_t length);

// Hands the compressed bytes of `run` to `out`, read through `archive` (a handle on
// old.archive). False when the archive no longer holds the member as `old`
// describes it, or a read or `out` failed.
bool copyCompressed(zip_t* archive, const OldSegments& old, const SegmentRun& run, const ByteSink& out);

}  // namespace pakmeld::rebuild
