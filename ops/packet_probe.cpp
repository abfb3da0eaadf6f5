#include "ops/packet_probe.h"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <string>

#include "base/ascii_case.h"
#include "ops/session.h"
#include "rebuild/rebuild.h"

namespace pakmeld::ops {

PathLook lookAtPath(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        const int cause = errno;
        if (cause == ENOENT || cause == ENOTDIR) return {.kind = PathKind::Missing, .error = 0};
        return {.kind = PathKind::Unreachable, .error = cause};
    }
    if (S_ISREG(st.st_mode)) return {.kind = PathKind::RegularFile, .error = 0};
    return {.kind = S_ISDIR(st.st_mode) ? PathKind::Directory : PathKind::Other, .error = 0};
}

PacketProbe probePacket(const std::filesystem::path& file) {
    // Checked before any open: a FIFO would keep the window waiting for a writer.
    if (lookAtPath(file).kind != PathKind::RegularFile) return PacketProbe::NotAFile;
    int error = 0;
    const rebuild::ZipHandle archive = rebuild::openArchiveForReading(file, &error);
    if (!archive) {
        return error == ZIP_ER_NOZIP || error == ZIP_ER_INCONS ? PacketProbe::NotAnArchive : PacketProbe::Unreadable;
    }
    const std::string base = base::lowerAscii(baseNameOfArchive(file));
    const std::array<std::string, 4> required{base + ".inf", base + ".mix", base + ".fti", base + ".dat"};
    std::array<bool, 4> found{};
    const zip_int64_t entries = zip_get_num_entries(archive.get(), 0);
    for (zip_int64_t i = 0; i < entries; ++i) {
        const char* name = zip_get_name(archive.get(), static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
        if (name == nullptr) continue;
        const std::string bare = base::lowerAscii(rebuild::bareMemberName(name));
        for (std::size_t r = 0; r < required.size(); ++r) found[r] = found[r] || bare == required[r];
    }
    for (const bool f : found) {
        if (!f) return PacketProbe::NotAPacket;
    }
    return PacketProbe::Packet;
}

}  // namespace pakmeld::ops
