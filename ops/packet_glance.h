// What a packet archive holds, read from its index members (.INF header, .MIX)
// without unpacking the rest: for the tooltip of each packet in the window's list.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace pakmeld::ops {

struct PacketGlance {
    std::string systemName;     // the BBS's name in the .INF header
    std::int64_t messages = 0;  // the .MIX's totals summed over its areas
    std::int64_t areas = 0;     // areas with messages in the .MIX
};

// nullopt when `file` is no ZIP archive or lacks the .INF or .MIX of its base
// name. Reads at most the .INF header and a .MIX of bounded size.
std::optional<PacketGlance> glancePacket(const std::filesystem::path& file);

}  // namespace pakmeld::ops
