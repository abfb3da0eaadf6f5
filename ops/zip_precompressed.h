// A libzip source for deflate data compressed elsewhere (by appendDeflate or
// parallelDeflate), which zip_close then writes into the archive unchanged.
//
// Rebuilding an archive with libzip 1.7.3, old archive `src` open read-only, new
// archive `za` written to a temporary file that is renamed when zip_close succeeded:
//   - raw bytes of an old member i: zip_fopen_index(src, i, ZIP_FL_COMPRESSED), after
//     zip_stat_index(src, i, 0, &st) shows st.comp_method ZIP_CM_DEFLATE and
//     st.encryption_method ZIP_EM_NONE; st.size, st.comp_size and st.crc are what
//     scanDeflate must find;
//   - an unchanged member: zip_file_add(za, name, zip_source_zip(za, src, i, 0, 0, -1), 0).
//     A whole member (start 0, length -1) is copied with its compressed bytes as
//     they are, whatever the flags; `src` must stay open until zip_close(za) returned;
//   - a precompressed member: zip_file_add(za, name, zipSourcePrecompressed(...), 0);
//   - anything else libzip compresses itself: zip_set_file_compression(za, index,
//     ZIP_CM_DEFLATE, 6), as its default level is 9. Leave the compression of the
//     two kinds above alone.
// When zip_file_add fails the source is still the caller's: zip_source_free it.
#pragma once

#include <zip.h>

#include <ctime>
#include <filesystem>
#include <functional>

#include "ops/deflate_stream.h"

namespace pakmeld::ops {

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

}  // namespace pakmeld::ops
