// The member record: what an archive's directory declares of one member, and
// the bare name of a member.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace pakmeld::rebuild {

// A member as the archive's directory declares it, for the caller to judge.
struct MemberEntry {
    std::uint64_t index = 0;
    std::optional<std::string> name = {};     // as libzip reads it; none when the entry can't be read
    std::optional<std::string> rawName = {};  // its bytes as stored, where they can be read
    std::optional<std::uint64_t> size = {};
    std::optional<std::time_t> mtime = {};
    bool described = false;  // its size, method and encryption are all declared
    bool encrypted = false;
    bool storedOrDeflated = false;  // a method unpackMember knows
    bool deflated = false;
    bool checkable = false;         // its CRC and compressed size are declared too
    bool plainFile = false;         // not a link, a device or a directory by its Unix mode
};

// The part of a member name after its last '/' or '\'.
inline std::string bareMemberName(std::string_view name) {
    const auto cut = name.find_last_of("/\\");
    return std::string(cut == std::string_view::npos ? name : name.substr(cut + 1));
}

}  // namespace pakmeld::rebuild
