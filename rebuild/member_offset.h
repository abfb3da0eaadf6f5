// Where a member's data lies in its archive's file, for copying its compressed
// bytes straight from there: libzip reads them for us but does not tell where.
#pragma once

#include <zip.h>

#include <cstdint>
#include <optional>

namespace pakmeld::rebuild {

// The offset in the open file `fd` of the first data byte of member `index` of
// `archive` (the same file, opened by libzip): from the central directory's entry
// (ZIP64 fields included) and the local header it names. Nullopt where the file
// does not say so consistently: the entry's name or compressed size other than
// libzip's, headers cut short or out of the file. The bytes themselves are the
// caller's to check.
std::optional<std::uint64_t> memberDataOffset(int fd, zip_t* archive, zip_uint64_t index);

}  // namespace pakmeld::rebuild
