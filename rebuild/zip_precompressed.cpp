#include "rebuild/zip_precompressed.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "base/io_fault.h"
#include "base/read_release.h"
#include "base/unique_fd.h"
#include "rebuild/member_offset.h"
#include "rebuild/stream_splice.h"

namespace pakmeld::rebuild {

namespace {

// libzip asks for 8 KiB at a time; the member's data is read in pieces of this size.
constexpr std::size_t kReadAhead = 1024 * 1024;

struct SourceState {
    PrecompressedMember member;
    ByteSource reader;
    std::uint64_t delivered = 0;  // to libzip
    std::uint64_t fetched = 0;    // from the reader: `ahead` holds the difference
    // Made once, never zeroed: each refill writes what it holds.
    std::unique_ptr<std::uint8_t[]> ahead;
    std::size_t aheadSize = 0;
    std::size_t aheadAt = 0;      // the next byte of `ahead` to deliver
    bool opened = false;
    zip_error_t error{};

    explicit SourceState(PrecompressedMember m) : member(std::move(m)) { zip_error_init(&error); }
    ~SourceState() { zip_error_fini(&error); }

    zip_int64_t fail(int code) {
        zip_error_set(&error, code, 0);
        return -1;
    }

    zip_int64_t read(void* data, zip_uint64_t len) {
        if (!reader) return fail(ZIP_ER_INTERNAL);
        const std::uint64_t left = member.summary.compressedSize - delivered;
        if (left == 0) {
            // The end as the summary says: the data must end here too.
            std::uint8_t probe[1];
            const std::int64_t n = reader({probe, 1});
            if (n < 0) return fail(ZIP_ER_READ);
            return n == 0 ? 0 : fail(ZIP_ER_INCONS);
        }
        if (aheadAt == aheadSize) {
            if (!ahead) ahead.reset(new std::uint8_t[kReadAhead]);
            // Never beyond the end the summary says: the probe above must see what follows.
            const auto want =
                static_cast<std::size_t>(std::min<std::uint64_t>(kReadAhead, member.summary.compressedSize - fetched));
            aheadAt = aheadSize = 0;
            const std::int64_t n = reader({ahead.get(), want});
            if (n < 0) return fail(ZIP_ER_READ);
            if (n == 0) return fail(ZIP_ER_INCONS);  // shorter than the summary says
            aheadSize = static_cast<std::size_t>(n);
            fetched += static_cast<std::uint64_t>(n);
        }
        const auto n = static_cast<std::size_t>(std::min<zip_uint64_t>(len, aheadSize - aheadAt));
        std::memcpy(data, ahead.get() + aheadAt, n);
        aheadAt += n;
        delivered += n;
        return static_cast<zip_int64_t>(n);
    }

    zip_int64_t stat(void* data, zip_uint64_t len) {
        auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, len, &error);
        if (st == nullptr) return -1;
        zip_stat_init(st);
        st->valid = ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_CRC | ZIP_STAT_COMP_METHOD | ZIP_STAT_MTIME |
                    ZIP_STAT_ENCRYPTION_METHOD;
        st->size = member.summary.uncompressedSize;
        st->comp_size = member.summary.compressedSize;
        st->crc = member.summary.crc;
        st->comp_method = ZIP_CM_DEFLATE;
        st->encryption_method = ZIP_EM_NONE;
        st->mtime = member.mtime;
        return sizeof(zip_stat_t);
    }
};

zip_int64_t callback(void* state, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    auto* s = static_cast<SourceState*>(state);
    try {
        switch (cmd) {
        case ZIP_SOURCE_OPEN:
            if (s->member.readOnce && s->opened) return s->fail(ZIP_ER_OPEN);
            s->opened = true;
            s->delivered = s->fetched = 0;
            s->aheadSize = s->aheadAt = 0;
            s->reader = s->member.open ? s->member.open() : ByteSource{};
            return s->reader ? 0 : s->fail(ZIP_ER_OPEN);
        case ZIP_SOURCE_READ:
            return s->read(data, len);
        case ZIP_SOURCE_CLOSE:
            s->reader = {};
            s->ahead.reset();
            s->aheadSize = s->aheadAt = 0;
            return 0;
        case ZIP_SOURCE_STAT:
            return s->stat(data, len);
        case ZIP_SOURCE_ERROR:
            return zip_error_to_data(&s->error, data, len);
        case ZIP_SOURCE_FREE:
            delete s;
            return 0;
        case ZIP_SOURCE_SUPPORTS:
            return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                                  ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, ZIP_SOURCE_SUPPORTS, -1);
        default:
            return s->fail(ZIP_ER_OPNOTSUPP);
        }
    } catch (const std::bad_alloc&) {
        return s->fail(ZIP_ER_MEMORY);
    }
}

}  // namespace

zip_source_t* zipSourcePrecompressed(zip_t* za, PrecompressedMember member) {
    auto state = std::make_unique<SourceState>(std::move(member));
    zip_source_t* source = zip_source_function(za, callback, state.get());
    if (source != nullptr) state.release();  // freed by ZIP_SOURCE_FREE from now on
    return source;
}

namespace {

// A reader over the file at `path`; empty when it can't be opened.
ByteSource openFileSource(const std::filesystem::path& path, ScratchData data) {
    if (base::injectedFault(base::IoOp::Open)) return {};
    auto file = std::make_shared<base::UniqueFd>(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (file->get() < 0) return {};
    std::shared_ptr<base::ReleaseBehindRead> release;
    if (data == ScratchData::ReleasedAsRead) release = std::make_shared<base::ReleaseBehindRead>(path);
    auto at = std::make_shared<std::uint64_t>(0);
    return [file, release, at](std::span<std::uint8_t> into) -> std::int64_t {
        if (base::injectedFault(base::IoOp::Read)) return -1;
        ssize_t n;
        do {
            n = ::read(file->get(), into.data(), into.size());
        } while (n < 0 && errno == EINTR);
        if (n > 0) *at += static_cast<std::uint64_t>(n);
        // Read ahead of libzip, but it takes every byte it is given once, in order.
        if (release) release->upTo(*at);
        return n;
    };
}

// The raw bytes of member `index` of `archive` from `skip` on; empty when it can't be opened.
ByteSource openRawMember(zip_t* archive, zip_uint64_t index, std::uint64_t skip = 0) {
    std::shared_ptr<zip_file_t> member(zip_fopen_index(archive, index, ZIP_FL_COMPRESSED), [](zip_file_t* f) {
        // Raw reads check nothing at the close: its result tells nothing new.
        if (f != nullptr) (void)zip_fclose(f);
    });
    if (!member || (skip > 0 && zip_fseek(member.get(), static_cast<zip_int64_t>(skip), SEEK_SET) != 0)) return {};
    return [member](std::span<std::uint8_t> into) -> std::int64_t {
        return zip_fread(member.get(), into.data(), into.size());
    };
}

}  // namespace

zip_source_t* zipSourcePrecompressedFile(zip_t* za, const std::filesystem::path& path, const DeflateSummary& summary,
                                         std::time_t mtime, ScratchData data) {
    PrecompressedMember member{.summary = summary,
                               .mtime = mtime,
                               .open = [path, data]() -> ByteSource { return openFileSource(path, data); },
                               .readOnce = data == ScratchData::ReleasedAsRead};
    return zipSourcePrecompressed(za, std::move(member));
}

namespace {

// The old bytes before the old stream's last block header, to be copied straight
// from the old archive's file where it shows where they lie; nullopt otherwise,
// and they go through libzip.
struct OldCopied {
    std::shared_ptr<base::UniqueFd> file;
    OldBytesCopied bytes;
};
std::optional<OldCopied> oldCopied(const SplicedMember& spliced) {
    const std::uint64_t length = spliced.splice.lastBlockBit / 8;
    if (!spliced.directCopy || spliced.oldPath.empty() || length < kDirectCopyFrom) return std::nullopt;
    auto file = std::make_shared<base::UniqueFd>(::open(spliced.oldPath.c_str(), O_RDONLY | O_CLOEXEC));
    if (file->get() < 0) return std::nullopt;
    const auto offset = memberDataOffset(file->get(), spliced.old, spliced.index);
    if (!offset) return std::nullopt;
    return OldCopied{file, {.copy = spliced.directCopy, .fd = file->get(), .offset = *offset, .length = length}};
}

}  // namespace

zip_source_t* zipSourceSpliced(zip_t* za, const SplicedMember& spliced) {
    PrecompressedMember member{.summary = spliced.summary, .mtime = spliced.mtime, .open = [spliced]() -> ByteSource {
        auto copied = oldCopied(spliced);
        ByteSource old = openRawMember(spliced.old, spliced.index, copied ? copied->bytes.length : 0);
        ByteSource continuation = openFileSource(spliced.continuation, spliced.continuationData);
        if (!old || !continuation) return {};
        if (!copied) return splicedStream(std::move(old), std::move(continuation), spliced.splice, spliced.mismatch);
        ByteSource stream = splicedStream(std::move(old), std::move(continuation), spliced.splice, spliced.mismatch,
                                          copied->bytes);
        // The old archive's file stays open as long as the stream may still announce its bytes.
        return [stream, file = copied->file](std::span<std::uint8_t> into) { return stream(into); };
    }, .readOnce = spliced.continuationData == ScratchData::ReleasedAsRead};
    return zipSourcePrecompressed(za, std::move(member));
}

}  // namespace pakmeld::rebuild
