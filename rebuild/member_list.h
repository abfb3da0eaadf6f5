// The members of an archive, listed in one open for a look that unpacks none of
// them, and the first bytes of one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "rebuild/member_entry.h"

namespace pakmeld::rebuild {

class MemberList {
public:
    enum class Status {
        Listed,
        NotAnArchive,  // no ZIP archive, or one whose directory contradicts itself
        Unreadable,    // the system failed to open or read it
    };

    MemberList(MemberList&&) noexcept;
    MemberList& operator=(MemberList&&) noexcept;
    ~MemberList();

    Status status() const { return status_; }
    // In the order of the archive's directory; empty unless Listed.
    const std::vector<MemberEntry>& members() const { return members_; }

    // Up to `most` of the first bytes of the member at `index`, as many as it holds;
    // nullopt when it can't be opened. A CRC mismatch is not reported: what was
    // read is returned.
    std::optional<std::vector<std::uint8_t>> firstBytes(std::uint64_t index, std::uint64_t most) const;

private:
    friend MemberList readMemberList(const std::filesystem::path& archive);
    struct Open;
    explicit MemberList(Status status);

    Status status_;
    std::vector<MemberEntry> members_;
    std::unique_ptr<Open> open_;  // the archive, held for firstBytes
};

// The archive at `archive`, held open while the result lives.
MemberList readMemberList(const std::filesystem::path& archive);

}  // namespace pakmeld::rebuild
