// Reads an unpacked packet's control and index files: its BBS, its areas and
// their message counts, for pakmeld-cli's `info` and the window's destination.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace pakmeld::ops {

struct AreaSummary {
    std::string number;
    std::string echotag;
    std::string title;
    std::int64_t messages = 0;
    std::int64_t personal = 0;
};

struct PacketSummary {
    std::string bbs;         // the base name
    std::string systemName;
    std::string sysop;
    std::vector<AreaSummary> areas;  // the .INF's areas, then any area only the .MIX names
    std::int64_t total = 0;
};

// A text field of a record as shown to a person: up to its first NUL, trailing
// blanks dropped.
std::string displayText(const std::uint8_t* bytes, std::size_t width);

// Summary of the packet with this base name in `dir`; nullopt when a required member is missing.
std::optional<PacketSummary> summarizePacket(const std::filesystem::path& dir, const std::string& base);

}  // namespace pakmeld::ops
