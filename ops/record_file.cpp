#include "ops/record_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "base/io_fault.h"
#include "base/unique_fd.h"
#include "ops/file_ops.h"

namespace pakmeld::ops {

namespace fs = std::filesystem;
using base::UniqueFd;

namespace {
constexpr std::size_t kMaxRecord = 1 << 20;  // no record of ours comes near this
}

bool writeRecordFile(const fs::path& file, const std::string& text) {
    const fs::path dir = file.parent_path();
    TempFile temp = createTempFile(dir, file.filename().string() + "-");
    if (temp.fd < 0) return false;
    UniqueFd fd(temp.fd);
    bool ok = !base::injectedFault(base::IoOp::Write) && base::writeAll(fd.get(), text.data(), text.size());
    base::recordIo(base::IoChange::Write, temp.path);
    ok = ok && !base::injectedFault(base::IoOp::Sync) && ::fsync(fd.get()) == 0;
    base::recordIo(base::IoChange::SyncFile, temp.path);
    ok = fd.close() && ok;
    const bool renamed = ok && renameFile(temp.path, file);
    ok = renamed && syncDirectory(dir);
    // Best effort: the record already failed. One renamed into place but not known
    // durable goes too, so that a failure always means no record.
    if (!ok) {
        (void)::unlink((renamed ? file : temp.path).c_str());
        base::recordIo(base::IoChange::Unlink, renamed ? file : temp.path);
    }
    return ok;
}

namespace {

bool trustedFile(const struct stat& st) {
    return S_ISREG(st.st_mode) && (st.st_uid == ::geteuid() || st.st_uid == 0) && (st.st_mode & 022) == 0;
}

}  // namespace

bool ownRecord(const fs::path& file) {
    struct stat st {};
    return ::lstat(file.c_str(), &st) == 0 && trustedFile(st);
}

std::optional<std::string> readRecordFile(const fs::path& file) {
    if (base::injectedFault(base::IoOp::Open)) return std::nullopt;
    // Without waiting: a FIFO planted in its place is no record.
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) return std::nullopt;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !trustedFile(st)) return std::nullopt;
    std::string text;
    std::array<char, 4096> buffer{};
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        text.append(buffer.data(), static_cast<std::size_t>(n));
        if (text.size() > kMaxRecord) return std::nullopt;
    }
    return text;
}

}  // namespace pakmeld::ops
