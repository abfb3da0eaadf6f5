// Inflating a member written here in segments (stream_field.h) on every core: each
// segment inflates on its own, into its place in the file.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <span>

#include "base/worker_threads.h"
#include "rebuild/deflate_stream.h"
#include "rebuild/stream_field.h"

namespace pakmeld::rebuild {

// How many members this process inflated in segments, so that a test can show an
// unpack that took that way.
inline std::atomic<std::uint64_t> segmentedInflates{0};

// `source`'s first `length` bytes and then the empty final block: a segment's bytes
// as a stream of their own.
ByteSource endedByFinalBlock(ByteSource source, std::uint64_t length);

// Inflates member `index` of the archive at `archive`, whose stream `summary`
// (from its entry) begins segments at `segments` (the starts after the first, as
// the member's trusted field gives them), into the open file `fd` from offset 0.
// Each segment must inflate on its own to exactly its length, and the whole to
// the entry's CRC. Work runs on worker threads, each with its own handle on the
// archive, while `yield` is called here. False when any of it failed; the file
// then holds no sure bytes.
bool inflateSegmentsInto(const std::filesystem::path& archive, std::uint64_t index, const DeflateSummary& summary,
                         std::span<const StreamSegment> segments, int fd, const base::Yield& yield);

}  // namespace pakmeld::rebuild
