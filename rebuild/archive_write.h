// Writing a rebuilt archive from its plan (incremental_repack.h): each planned
// member added the way the plan chose, the ledger of merged sources on one
// member's central entry, and zip_close run on a worker while the caller yields;
// the new archive's owner and mode, and the temporaries that earlier runs left.
//
// Rebuilding an archive with libzip 1.7.3, old archive `src` open read-only, new
// archive `za` written by zip_close into a temporary file (createArchiveInto) that
// is renamed over the old one once zip_close succeeded and it is flushed:
//   - raw bytes of an old member i: zip_fopen_index(src, i, ZIP_FL_COMPRESSED), after
//     zip_stat_index(src, i, 0, &st) shows st.comp_method ZIP_CM_DEFLATE and
//     st.encryption_method ZIP_EM_NONE; st.size, st.comp_size and st.crc are what
//     scanDeflate must find;
//   - an unchanged member: zip_file_add(za, name, zip_source_zip(za, src, i, 0, 0, -1), 0).
//     A whole member (start 0, length -1) is copied with its compressed bytes as
//     they are, whatever the flags; `src` must stay open until zip_close(za) returned;
//   - a precompressed member: zip_file_add(za, name, zipSourcePrecompressed(...), 0);
//   - an appended-to member: zip_file_add(za, name, zipSourceSpliced(za, {src, i, ...}), 0)
//     reads member i of `src` raw while zip_close writes; when its bytes are not
//     those planned, zip_close fails and the plan's oldMemberMismatched() says so;
//   - anything else libzip compresses itself: zip_set_file_compression(za, index,
//     ZIP_CM_DEFLATE, 6), as its default level is 9. Leave the compression of the
//     two kinds above alone.
// When zip_file_add fails the source is still the caller's: zip_source_free it.
#pragma once

#include <zip.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/rebuild_statistics.h"
#include "base/worker_threads.h"
#include "rebuild/incremental_repack.h"

namespace pakmeld::rebuild {

// The ledger's bytes (merge_ledger.h) and the planned member whose central entry
// carries them, in place of any that a member copied from the old archive brought.
// Without a member, or with no bytes (or more than an extra field holds), none is set.
struct LedgerPlacement {
    std::optional<std::size_t> member = {};  // index into the plan's members
    std::vector<std::uint8_t> bytes = {};
};

// Writes the archive that `plan` describes (its files in `dir`) into the open,
// empty file `fd`; null when that worked, else which step failed, and then `fd`
// holds no complete archive. `old`, opened from `oldPath`, is the archive being
// replaced (or null); the members taken from it are read at the close. The bytes
// copied straight from its file are added to `statistics`, however the write ends.
std::optional<std::string> writePlannedArchive(int fd, const std::filesystem::path& dir, const RepackPlan& plan,
                                               zip_t* old, const std::filesystem::path& oldPath,
                                               const LedgerPlacement& ledger, const base::Yield& yield,
                                               base::RebuildStatistics& statistics);

// Removes every file whose name starts with `prefix`: the temporary archives of
// earlier runs, libzip's own beside them and the deflate data made for them. True
// when none is left. Only for one who holds the archive's lock: no live run owns them.
bool removeTemporaries(const std::filesystem::path& prefix);

// The new archive, open as `newArchive`, takes the old one's permission bits and,
// where the process may set them, its owner and group; without an old one, what a
// new file would get. Set through the open file: its name may have been swapped
// for a link meanwhile.
void takeOverOwnership(int newArchive, const std::filesystem::path& oldArchive);

// The ledger bytes that the central entry of member `index` of `archive` carries,
// trusted or not; empty when it has none.
std::vector<std::uint8_t> ledgerFieldAt(zip_t* archive, zip_uint64_t index);

}  // namespace pakmeld::rebuild
