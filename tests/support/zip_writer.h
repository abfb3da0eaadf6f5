// A ZIP writer for hostile archives: member names, kinds, flags, checksums and
// declared sizes exactly as a test wants them, however wrong.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pakmeld::testing {

struct ZipEntry {
    std::string name;  // raw bytes of the name: "../x", "/x", "C:\\x" stay as given
    std::string data;  // uncompressed content (for a link, its target)
    bool deflate = true;
    bool symlink = false;    // a Unix symbolic link member
    bool encrypted = false;  // the "encrypted" flag, over plain data
    std::optional<std::uint32_t> crc{};          // instead of the true CRC-32
    std::optional<std::uint32_t> declaredSize{}; // instead of the true uncompressed size
};

// The bytes of an archive holding `entries` in order (duplicates allowed).
std::string zipBytes(const std::vector<ZipEntry>& entries);

}  // namespace pakmeld::testing
