/*
 * Opens an archive once and unpacks its members one by one into a directory, as the caller
 * directs. open() pairs the libzip handle with a DirectoryUnpack working on it, and later calls
 * forward to one of the two. Member entries and trusted streams are looked up on the handle;
 * writing, leaving packed, scanning and the running records go through the DirectoryUnpack.
 */
#include "rebuild/archive_unpack.h"

#include "rebuild/member_unpack.h"
#include "rebuild/zip_handles.h"

namespace pakmeld::rebuild {

struct ArchiveUnpack::Opened {
    // Declared before `target`, so destroyed after it: the archive is still open while `target`,
    // which was given its raw pointer, is torn down.
    ZipHandle archive;
    DirectoryUnpack target;
};

std::unique_ptr<ArchiveUnpack> ArchiveUnpack::open(const std::filesystem::path& archive,
                                                   const std::filesystem::path& dir, base::Yield yield,
                                                   bool& systemError, MemberStreams known) {
    int error = 0;
    ZipHandle handle = openArchiveForReading(archive, &error);
    if (!handle) {
        systemError = isSystemReadError(error);
        return nullptr;
    }
    systemError = false;
    // Taken before the move below: initializers run in order, so `handle` is already null when
    // `target` is built.
    zip_t* const opened = handle.get();
    return std::unique_ptr<ArchiveUnpack>(new ArchiveUnpack(std::make_unique<Opened>(
        Opened{.archive = std::move(handle), .target = DirectoryUnpack(opened, archive, dir, std::move(yield),
                                                                   std::move(known))})));
}

ArchiveUnpack::ArchiveUnpack(std::unique_ptr<Opened> opened) : opened_(std::move(opened)) {}
// Defined where Opened is complete, since unique_ptr needs the whole type to delete it.
ArchiveUnpack::~ArchiveUnpack() = default;

// Qualified because inside the class the bare name finds this method, not the free function.
std::uint64_t ArchiveUnpack::memberCount() const { return rebuild::memberCount(opened_->archive.get()); }

MemberEntry ArchiveUnpack::memberAt(std::uint64_t index) const { return memberEntryAt(opened_->archive.get(), index); }

std::optional<ScanRecord> ArchiveUnpack::trustedStream(std::uint64_t index, const base::StreamKey& key) const {
    return trustedStreamOf(opened_->archive.get(), index, key);
}

MemberWritten ArchiveUnpack::write(const MemberEntry& entry, const std::string& name, bool wantRecord,
                                   const std::optional<base::StreamKey>& segmentsKey) {
    const DirectoryUnpack::Written written = opened_->target.write(entry, name, wantRecord, segmentsKey);
    return {.ok = written.ok, .readFailed = written.readFailed, .writeFailed = written.writeFailed};
}

bool ArchiveUnpack::leavePacked(const MemberEntry& entry, const std::string& name, const ScanRecord& packed) {
    return opened_->target.leavePacked(entry, name, packed);
}

std::optional<ScanRecord> ArchiveUnpack::scannedRecord(const MemberEntry& entry) const {
    return opened_->target.scannedRecord(entry);
}

const base::RebuildStatistics& ArchiveUnpack::statistics() const { return opened_->target.statistics(); }

const MemberStreams& ArchiveUnpack::streams() const { return opened_->target.streams(); }

}  // namespace pakmeld::rebuild
