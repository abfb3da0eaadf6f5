// A libzip source for deflate data compressed elsewhere (by appendDeflate or
// parallelDeflate), which zip_close then writes into the archive unchanged.
// How it fits into a rebuild with libzip: rebuild/rebuild.h.
#pragma once

#include <zip.h>

#include <ctime>
#include <filesystem>
#include <functional>

#include "rebuild/deflate_stream.h"

namespace pakmeld::rebuild {

struct PrecompressedMember {
    DeflateSummary summary;  // of the raw deflate data the reader yields
    std::time_t mtime = 0;   // the member's date
    // Called when libzip opens the source: a reader from the start of the data, or
    // an empty function when the data cannot be opened.
    std::function<ByteSource()> open;
};

// A source whose stat gives method deflate, both sizes, the CRC and the date, and
// whose reads yield exactly summary.compressedSize bytes; a reader that ends early
// or has more makes the read fail, and so zip_close. Null (error set on `za`) when
// libzip cannot make the source.
zip_source_t* zipSourcePrecompressed(zip_t* za, PrecompressedMember member);

// The same over the whole of a file, such as the one a deflate engine's sink wrote.
zip_source_t* zipSourcePrecompressedFile(zip_t* za, const std::filesystem::path& path, const DeflateSummary& summary,
                                         std::time_t mtime);

}  // namespace pakmeld::rebuild
