// SHA-256 over bytes given in any number of pieces.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

namespace pakmeld::base {

inline constexpr std::size_t kDigestSize = 32;
using Digest = std::array<std::uint8_t, kDigestSize>;

class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(std::span<const std::uint8_t> bytes);
    // The digest of everything given; nullopt when the library failed to make it.
    std::optional<Digest> finish();

private:
    struct State;
    std::unique_ptr<State> state_;
    bool ok_ = true;
};

}  // namespace pakmeld::base
