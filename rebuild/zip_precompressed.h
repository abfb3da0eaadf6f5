// A libzip source for deflate data compressed elsewhere (by appendDeflate or
// parallelDeflate), which zip_close then writes into the archive unchanged, and
// one that splices an old member's bytes and their continuation as it is written.
// How it fits into a rebuild with libzip: rebuild/rebuild.h.
#pragma once

#include <zip.h>

#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>

#include "rebuild/deflate_stream.h"
#include "rebuild/stream_splice.h"

namespace pakmeld::rebuild {

struct PrecompressedMember {
    DeflateSummary summary;  // of the raw deflate data the reader yields
    std::time_t mtime = 0;   // the member's date
    // Called when libzip opens the source: a reader from the start of the data, or
    // an empty function when the data cannot be opened.
    std::function<ByteSource()> open;
    // The data goes as it is read: a second open fails instead of yielding what
    // is no longer there.
    bool readOnce = false;
};

// What becomes of a scratch file once its bytes were written into the archive.
enum class ScratchData {
    Kept,            // read again should zip_close open it twice
    ReleasedAsRead,  // its room given back as it is read (base/read_release.h)
};

// A source whose stat gives method deflate, both sizes, the CRC and the date, and
// whose reads yield exactly summary.compressedSize bytes; a reader that ends early
// or has more makes the read fail, and so zip_close. Null (error set on `za`) when
// libzip cannot make the source.
zip_source_t* zipSourcePrecompressed(zip_t* za, PrecompressedMember member);

// The same over the whole of a file, such as the one a deflate engine's sink wrote.
zip_source_t* zipSourcePrecompressedFile(zip_t* za, const std::filesystem::path& path, const DeflateSummary& summary,
                                         std::time_t mtime, ScratchData data = ScratchData::Kept);

// An appended-to member written in one pass: member `index` of `old`, read raw while
// zip_close writes, spliced with the continuation in the file `continuation`.
struct SplicedMember {
    zip_t* old = nullptr;  // must stay open until zip_close returned
    zip_uint64_t index = 0;
    SplicedOld splice;
    std::filesystem::path continuation;
    ScratchData continuationData = ScratchData::Kept;
    DeflateSummary summary;  // of the whole new stream
    std::time_t mtime = 0;
    SpliceMismatch mismatch;  // set when the old bytes were not those described
    // With both, the bulk of the old bytes is copied straight from the old archive's
    // file (direct_copy.h): `oldPath` is the file `old` was opened from, `directCopy`
    // the one the new archive's output was made with.
    std::filesystem::path oldPath;
    std::shared_ptr<DirectCopy> directCopy;
};

// A source as zipSourcePrecompressed's over splicedStream (stream_splice.h): old
// bytes that are not as described make the read fail, and so zip_close, which leaves
// no archive behind.
zip_source_t* zipSourceSpliced(zip_t* za, const SplicedMember& member);

}  // namespace pakmeld::rebuild
