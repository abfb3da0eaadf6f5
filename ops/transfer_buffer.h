// The one block through which a merge or purge run copies message texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace pakmeld::ops {

class TransferBuffer {
public:
    static constexpr std::size_t kSize = 65400;
    TransferBuffer() : bytes_(kSize, 0) {}
    std::span<std::uint8_t> span() { return bytes_; }

private:
    std::vector<std::uint8_t> bytes_;
};

}  // namespace pakmeld::ops
