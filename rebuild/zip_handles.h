// Owned libzip handles, and the last member of a bare name.
#pragma once

#include <zip.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/ascii_case.h"
#include "rebuild/member_entry.h"

namespace pakmeld::rebuild {

// An open archive is discarded unless zip_close succeeded and released it.
struct ZipDiscard {
    void operator()(zip_t* archive) const { zip_discard(archive); }
};
using ZipHandle = std::unique_ptr<zip_t, ZipDiscard>;

struct ZipFileClose {
    // Closing a member opened for reading reports only errors already seen by zip_fread.
    void operator()(zip_file_t* file) const { (void)zip_fclose(file); }
};
using ZipFileHandle = std::unique_ptr<zip_file_t, ZipFileClose>;

// Opens an archive for reading; null when it can't be opened (`error` says why).
// Each open reads the archive's whole directory, so an unpack or a rebuild keeps
// them to a few per archive, whatever the member count, and counts them in the
// statistics of its result (RebuildStatistics::archiveOpens).
inline ZipHandle openArchiveForReading(const std::filesystem::path& path, int* error = nullptr) {
    return ZipHandle(zip_open(path.c_str(), ZIP_RDONLY, error));
}

// The last member whose bare name is `bareName` without regard to case: of two
// that share a name, the one whose file an unpack in archive order leaves.
inline std::optional<zip_uint64_t> lastMemberNamed(zip_t* archive, std::string_view bareName) {
    std::optional<zip_uint64_t> found;
    const zip_int64_t count = zip_get_num_entries(archive, 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        const char* name = zip_get_name(archive, static_cast<zip_uint64_t>(i), 0);
        if (name != nullptr && base::equalIgnoringCase(bareMemberName(name), bareName)) {
            found = static_cast<zip_uint64_t>(i);
        }
    }
    return found;
}

}  // namespace pakmeld::rebuild
