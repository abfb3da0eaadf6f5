// Owned libzip handles, and the bare name of an archive member.
#pragma once

#include <zip.h>

#include <memory>
#include <string>
#include <string_view>

namespace pakmeld::ops {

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

// The part of a member name after its last '/' or '\'.
inline std::string bareMemberName(std::string_view name) {
    const auto cut = name.find_last_of("/\\");
    return std::string(cut == std::string_view::npos ? name : name.substr(cut + 1));
}

}  // namespace pakmeld::ops
