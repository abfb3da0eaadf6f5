#include "rebuild/zip_output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "base/io_fault.h"
#include "base/unique_fd.h"
#include "base/writeback.h"

namespace pakmeld::rebuild {

namespace {

// libzip hands its data over in pieces of 8 KiB; the disk is written in these.
constexpr std::size_t kWriteSize = 1024 * 1024;

// The file as libzip sees it. Writes go into `pending_`, which holds the bytes from
// `pendingAt_` on, until it is full or a write lands outside it (libzip goes back
// to complete each local header once the member's data is written).
class OutputFile {
public:
    OutputFile(std::filesystem::path path, base::UniqueFd fd, std::shared_ptr<DirectCopy> copy)
        : path_(std::move(path)), fd_(std::move(fd)), copy_(std::move(copy)) {
        // Gives out the address of at_, so this object has to stay where it is: it lives on the
        // heap, and its deleted copy operations rule out moves too.
        if (copy_) copy_->attach(fd_.get(), &at_);
        zip_error_init(&error_);
        pending_.reserve(kWriteSize);
    }
    ~OutputFile() { zip_error_fini(&error_); }
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    zip_int64_t command(void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
        switch (cmd) {
        case ZIP_SOURCE_OPEN:
            readAt_ = 0;
            return 0;
        case ZIP_SOURCE_READ:
            return read(data, len);
        case ZIP_SOURCE_CLOSE:
            return 0;
        case ZIP_SOURCE_SEEK:
            return seek(readAt_, data, len);
        case ZIP_SOURCE_TELL:
            return static_cast<zip_int64_t>(readAt_);
        case ZIP_SOURCE_STAT:
            return stat(data, len);
        case ZIP_SOURCE_BEGIN_WRITE:
            pending_.clear();
            at_ = end_ = pendingAt_ = 0;
            return emptied() ? 0 : fail(ZIP_ER_WRITE, errno);
        case ZIP_SOURCE_WRITE:
            return write(static_cast<const std::uint8_t*>(data), len);
        case ZIP_SOURCE_SEEK_WRITE:
            return seek(at_, data, len);
        case ZIP_SOURCE_TELL_WRITE:
            return static_cast<zip_int64_t>(at_);
        case ZIP_SOURCE_COMMIT_WRITE:
            return flush() ? 0 : -1;
        case ZIP_SOURCE_ROLLBACK_WRITE:
            pending_.clear();
            return ::ftruncate(fd_.get(), 0) == 0 ? 0 : fail(ZIP_ER_WRITE, errno);
        case ZIP_SOURCE_REMOVE:
            // Asked for when an archive is closed without entries: nothing stays.
            if (path_.empty()) return ::ftruncate(fd_.get(), 0) == 0 ? 0 : fail(ZIP_ER_REMOVE, errno);
            if (::unlink(path_.c_str()) != 0 && errno != ENOENT) return fail(ZIP_ER_REMOVE, errno);
            base::recordIo(base::IoChange::Unlink, path_);
            return 0;
        case ZIP_SOURCE_ERROR:
            return zip_error_to_data(&error_, data, len);
        case ZIP_SOURCE_SUPPORTS:
            return zip_source_make_command_bitmap(
                ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL, ZIP_SOURCE_STAT,
                ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, ZIP_SOURCE_SUPPORTS, ZIP_SOURCE_BEGIN_WRITE, ZIP_SOURCE_WRITE,
                ZIP_SOURCE_SEEK_WRITE, ZIP_SOURCE_TELL_WRITE, ZIP_SOURCE_COMMIT_WRITE, ZIP_SOURCE_ROLLBACK_WRITE,
                ZIP_SOURCE_REMOVE, -1);
        default:
            return fail(ZIP_ER_OPNOTSUPP, 0);
        }
    }

    zip_int64_t outOfMemory() { return fail(ZIP_ER_MEMORY, 0); }

private:
    // Leaves the file empty, without truncating one that is empty already: on ext4 a
    // file truncated to nothing is flushed to the disk as it is closed, which the
    // rebuild's own flush does later anyway.
    bool emptied() {
        struct stat st {};
        if (::fstat(fd_.get(), &st) != 0) return false;
        return st.st_size == 0 || ::ftruncate(fd_.get(), 0) == 0;
    }

    zip_int64_t fail(int code, int system) {
        zip_error_set(&error_, code, system);
        return -1;
    }

    // Shared by the read and write positions. libzip's helper refuses a target below 0 or beyond
    // end_ and sets the error, so a seek can't open a gap past the end; the offset is unchanged on
    // failure.
    zip_int64_t seek(std::uint64_t& offset, void* data, zip_uint64_t len) {
        const zip_int64_t to = zip_source_seek_compute_offset(offset, end_, data, len, &error_);
        if (to < 0) return -1;
        offset = static_cast<std::uint64_t>(to);
        return 0;
    }

    // An empty archive: libzip is only ever asked to write a new one here.
    zip_int64_t stat(void* data, zip_uint64_t len) {
        auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, len, &error_);
        if (st == nullptr) return -1;
        zip_stat_init(st);
        st->valid = ZIP_STAT_SIZE;
        st->size = 0;
        return sizeof(zip_stat_t);
    }

    zip_int64_t read(void* data, zip_uint64_t len) {
        // Pending bytes are not in the file yet, so pread would miss them or see what lay there
        // before.
        if (!flush()) return -1;
        ssize_t n;
        do {
            n = ::pread(fd_.get(), data, len, static_cast<off_t>(readAt_));
        } while (n < 0 && errno == EINTR);
        if (n < 0) return fail(ZIP_ER_READ, errno);
        readAt_ += static_cast<std::uint64_t>(n);
        return n;
    }

    zip_int64_t write(const std::uint8_t* data, zip_uint64_t len) {
        if (!copy_ || !copy_->awaited()) return writeBytes(data, len);
        // The placeholders of a copy made already: passed over.
        if (at_ < copy_->start() || at_ >= copy_->end()) return fail(ZIP_ER_INTERNAL, 0);
        // The write may run past the copy's end. With the end at 1100, at_ at 900 and len 300, 200
        // bytes are skipped, at_ becomes 1100, and the last 100 go through writeBytes. The result
        // still has to be 300, since libzip counts the skipped bytes as written.
        const zip_uint64_t n = std::min<zip_uint64_t>(len, copy_->end() - at_);
        at_ += n;
        end_ = std::max(end_, at_);
        if (at_ == copy_->end()) copy_->placed();
        if (n == len) return static_cast<zip_int64_t>(n);
        const zip_int64_t rest = writeBytes(data + n, len - n);
        return rest < 0 ? rest : rest + static_cast<zip_int64_t>(n);
    }

    zip_int64_t writeBytes(const std::uint8_t* data, zip_uint64_t len) {
        const std::uint64_t pendingEnd = pendingAt_ + pending_.size();
        // Within the pending bytes or right after them: taken there. Elsewhere: the
        // pending bytes go to the disk first.
        if (pending_.empty() || at_ < pendingAt_ || at_ > pendingEnd) {
            // The pending bytes form one run without holes. With 3000 of them from 5000 on, a
            // write at 5030 patches them in memory and one at 8000 extends them, but one at 8001
            // or 4999 starts a new run.
            if (!flush()) return -1;
            pendingAt_ = at_;
        }
        const auto offset = static_cast<std::size_t>(at_ - pendingAt_);
        const auto n = static_cast<std::size_t>(len);
        if (offset + n > pending_.size()) pending_.resize(offset + n);
        std::memcpy(pending_.data() + offset, data, n);
        at_ += len;
        end_ = std::max(end_, at_);
        // Tested after the bytes are taken in, so the run can outgrow kWriteSize by part of one
        // write.
        if (pending_.size() >= kWriteSize && !flush()) return -1;
        return static_cast<zip_int64_t>(len);
    }

    bool flush() {
        std::size_t done = 0;
        while (done < pending_.size()) {
            const ssize_t n = ::pwrite(fd_.get(), pending_.data() + done, pending_.size() - done,
                                       static_cast<off_t>(pendingAt_ + done));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                fail(ZIP_ER_WRITE, n < 0 ? errno : ENOSPC);
                return false;
            }
            done += static_cast<std::size_t>(n);
        }
        if (!pending_.empty()) base::recordIoOf(base::IoChange::Write, fd_.get(), pendingAt_, pending_.size());
        // A large write (libzip's are) starts on its way to the disk at once.
        if (pending_.size() >= kWriteSize) base::startWriteback(fd_.get(), pendingAt_, pending_.size());
        pendingAt_ += pending_.size();
        pending_.clear();
        return true;
    }

    std::filesystem::path path_;
    base::UniqueFd fd_;
    std::shared_ptr<DirectCopy> copy_;  // may be null
    zip_error_t error_{};
    std::vector<std::uint8_t> pending_;
    std::uint64_t pendingAt_ = 0;  // where the pending bytes go
    std::uint64_t at_ = 0;         // where the next write goes
    std::uint64_t end_ = 0;        // the file's length once the pending bytes are written
    std::uint64_t readAt_ = 0;
};

zip_int64_t callback(void* state, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    auto* file = static_cast<OutputFile*>(state);
    // Handled apart from the other commands because the object is gone afterwards, and nothing may
    // touch its error state.
    if (cmd == ZIP_SOURCE_FREE) {
        delete file;
        return 0;
    }
    // No exception may pass through libzip's C code. Growing pending_ can throw, and that happens
    // before at_ moves.
    try {
        return file->command(data, len, cmd);
    } catch (const std::bad_alloc&) {
        return file->outOfMemory();
    }
}

}  // namespace

namespace {

ZipHandle createArchiveOver(std::filesystem::path path, base::UniqueFd fd, int* error,
                            std::shared_ptr<DirectCopy> copy) {
    auto setError = [&](int code) {
        if (error) *error = code;
        return ZipHandle();
    };
    if (fd.get() < 0) return setError(ZIP_ER_OPEN);
    auto file = std::make_unique<OutputFile>(std::move(path), std::move(fd), std::move(copy));
    zip_error_t ze;
    zip_error_init(&ze);
    zip_source_t* source = zip_source_function_create(callback, file.get(), &ze);
    if (source == nullptr) {
        const int code = zip_error_code_zip(&ze);
        zip_error_fini(&ze);
        return setError(code);
    }
    (void)file.release();  // the source frees it from now on
    zip_t* archive = zip_open_from_source(source, ZIP_CREATE | ZIP_TRUNCATE, &ze);
    if (archive == nullptr) {
        zip_source_free(source);
        const int code = zip_error_code_zip(&ze);
        zip_error_fini(&ze);
        return setError(code);
    }
    zip_error_fini(&ze);
    return ZipHandle(archive);
}

}  // namespace

ZipHandle createArchiveInto(const std::filesystem::path& path, int* error, std::shared_ptr<DirectCopy> copy) {
    return createArchiveOver(path, base::UniqueFd(::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC)), error,
                             std::move(copy));
}

ZipHandle createArchiveInto(int fd, int* error, std::shared_ptr<DirectCopy> copy) {
    return createArchiveOver({}, base::UniqueFd(::fcntl(fd, F_DUPFD_CLOEXEC, 0)), error, std::move(copy));
}

}  // namespace pakmeld::rebuild
