/*
 * Reads an archive's directory into entries in one open, then keeps that open archive with the
 * list, so that a member's first bytes can be read later without opening it again. A list that
 * failed holds no archive, and firstBytes then gives nullopt.
 */
#include "rebuild/member_list.h"

#include "rebuild/member_unpack.h"
#include "rebuild/zip_handles.h"

namespace pakmeld::rebuild {

struct MemberList::Open {
    ZipHandle archive;
};

MemberList::MemberList(Status status) : status_(status) {}
// Defaulted here, where Open is complete, because unique_ptr must be able to delete it.
MemberList::MemberList(MemberList&&) noexcept = default;
MemberList& MemberList::operator=(MemberList&&) noexcept = default;
MemberList::~MemberList() = default;

MemberList readMemberList(const std::filesystem::path& archive) {
    int error = 0;
    ZipHandle handle = openArchiveForReading(archive, &error);
    if (!handle) {
        return MemberList(error == ZIP_ER_NOZIP || error == ZIP_ER_INCONS ? MemberList::Status::NotAnArchive
                                                                          : MemberList::Status::Unreadable);
    }
    MemberList list(MemberList::Status::Listed);
    const std::uint64_t count = memberCount(handle.get());
    list.members_.reserve(count);
    for (std::uint64_t i = 0; i < count; ++i) list.members_.push_back(memberEntryAt(handle.get(), i));
    list.open_ = std::make_unique<MemberList::Open>(MemberList::Open{.archive = std::move(handle)});
    return list;
}

std::optional<std::vector<std::uint8_t>> MemberList::firstBytes(std::uint64_t index, std::uint64_t most) const {
    if (!open_) return std::nullopt;
    const ZipFileHandle file(zip_fopen_index(open_->archive.get(), index, 0));
    if (!file) return std::nullopt;
    std::vector<std::uint8_t> bytes(most);
    std::uint64_t got = 0;
    // One read may give less than asked, so it repeats until an end or an error: a 100-byte member
    // asked for 512 gives 100.
    while (got < most) {
        const zip_int64_t n = zip_fread(file.get(), bytes.data() + got, most - got);
        if (n <= 0) break;
        got += static_cast<std::uint64_t>(n);
    }
    bytes.resize(got);
    return bytes;
}

}  // namespace pakmeld::rebuild
