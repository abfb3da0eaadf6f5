// Owned libzip handles, and the bare name of an archive member.
#pragma once

#include <zip.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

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

// How many times this process opened an archive for reading. Each open reads the
// archive's whole directory, so the rebuild keeps it to a few per archive, whatever
// the member count; tests hold it to that.
inline std::atomic<std::uint64_t> archiveReadOpens{0};

// Opens an archive for reading; null when it can't be opened (`error` says why).
inline ZipHandle openArchiveForReading(const std::filesystem::path& path, int* error = nullptr) {
    archiveReadOpens.fetch_add(1, std::memory_order_relaxed);
    return ZipHandle(zip_open(path.c_str(), ZIP_RDONLY, error));
}

// The part of a member name after its last '/' or '\'.
inline std::string bareMemberName(std::string_view name) {
    const auto cut = name.find_last_of("/\\");
    return std::string(cut == std::string_view::npos ? name : name.substr(cut + 1));
}

}  // namespace pakmeld::rebuild
