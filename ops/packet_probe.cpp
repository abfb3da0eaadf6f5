/*
 * Sorts a path by what stands there, then tells a packet from other files by the member names in
 * its ZIP listing. In probePacket each test runs only when the one before it passed, so the value
 * returned names the first thing that was wrong.
 */
#include "ops/packet_probe.h"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <string>

#include "base/ascii_case.h"
#include "ops/session.h"
#include "rebuild/rebuild.h"

namespace pakmeld::ops {

PathLook lookAtPath(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        const int cause = errno;
        // ENOTDIR means that a part of the path before the last is no directory, so nothing can
        // stand there: as missing as ENOENT. A link whose target is gone also ends here, since
        // stat follows links.
        if (cause == ENOENT || cause == ENOTDIR) return {.kind = PathKind::Missing, .error = 0};
        return {.kind = PathKind::Unreachable, .error = cause};
    }
    if (S_ISREG(st.st_mode)) return {.kind = PathKind::RegularFile, .error = 0};
    return {.kind = S_ISDIR(st.st_mode) ? PathKind::Directory : PathKind::Other, .error = 0};
}

PacketProbe probePacket(const std::filesystem::path& file) {
    // Checked before any open: a FIFO would keep the window waiting for a writer.
    if (lookAtPath(file).kind != PathKind::RegularFile) return PacketProbe::NotAFile;
    const rebuild::MemberList list = rebuild::readMemberList(file);
    if (list.status() == rebuild::MemberList::Status::NotAnArchive) return PacketProbe::NotAnArchive;
    if (list.status() != rebuild::MemberList::Status::Listed) return PacketProbe::Unreadable;
    const std::string base = base::lowerAscii(baseNameOfArchive(file));
    const std::array<std::string, 4> required{base + ".inf", base + ".mix", base + ".fti", base + ".dat"};
    // One flag per entry of `required`, in the same order. They are only ever set, so the order of
    // the members and repeated names don't matter: for base "abc", a member "ABC.MIX" sets
    // found[1].
    std::array<bool, 4> found{};
    for (const rebuild::MemberEntry& member : list.members()) {
        if (!member.rawName) continue;
        const std::string bare = base::lowerAscii(rebuild::bareMemberName(*member.rawName));
        for (std::size_t r = 0; r < required.size(); ++r) found[r] = found[r] || bare == required[r];
    }
    for (const bool f : found) {
        if (!f) return PacketProbe::NotAPacket;
    }
    return PacketProbe::Packet;
}

}  // namespace pakmeld::ops
