#include "ops/record_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <ctime>
#include <vector>

#include "base/io_fault.h"
#include "base/temp_file.h"
#include "base/keyed_mac.h"

namespace pakmeld::ops {

namespace fs = std::filesystem;
using base::UniqueFd;

namespace {

constexpr std::size_t kMaxRecord = 1 << 20;  // no record of ours comes near this
constexpr std::string_view kMacLine = "mac ";
constexpr std::string_view kHexDigits = "0123456789abcdef";

bool trustedFile(const struct stat& st) {
    return S_ISREG(st.st_mode) && (st.st_uid == ::geteuid() || st.st_uid == 0) && (st.st_mode & 022) == 0;
}

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// True when `name` in the folder `dirFd` is, not followed, the file `st` describes.
bool names(int dirFd, const std::string& name, const struct stat& st) {
    struct stat named {};
    return ::fstatat(dirFd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && sameFile(named, st);
}

}  // namespace

RecordFolder::RecordFolder(fs::path dir)
    : path_(std::move(dir)),
      fd_(::open(path_.empty() ? "." : path_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)) {}

RecordWritten RecordFolder::write(const std::string& name, const std::string& text) const {
    if (!isOpen()) return {};
    const base::TempFile temp = base::createTempFileAt(fd(), path_, name + "-");
    if (temp.fd < 0) return {};
    UniqueFd file(temp.fd);
    const std::string tempName = temp.path.filename().string();
    const fs::path target = path_ / name;
    struct stat written {};
    // 0600 whatever the umask left of it; the record is then known by its inode.
    bool ok = ::fchmod(file.get(), 0600) == 0 && ::fstat(file.get(), &written) == 0;
    ok = ok && !base::injectedFault(base::IoOp::Write) && base::writeAll(file.get(), text.data(), text.size());
    base::recordIo(base::IoChange::Write, temp.path);
    ok = ok && !base::injectedFault(base::IoOp::Sync) && ::fsync(file.get()) == 0;
    base::recordIo(base::IoChange::SyncFile, temp.path);
    // Held open until the name is checked: while it is, no other file can be given
    // its inode, so a file put in its place is always told apart.
    bool renamed = false;
    if (ok && !base::injectedFault(base::IoOp::Rename)) {
        renamed = ::renameat(fd(), tempName.c_str(), fd(), name.c_str()) == 0;
        base::recordIo(base::IoChange::Rename, temp.path, target);
    }
    // Best effort from here on, the record having failed; only a file that is still
    // the one written goes, never one someone put under its name meanwhile.
    if (!renamed) {
        if (names(fd(), tempName, written)) {
            (void)::unlinkat(fd(), tempName.c_str(), 0);
            base::recordIo(base::IoChange::Unlink, temp.path);
        }
        return {};
    }
    // Someone who may write to the folder could have put a file of theirs under the
    // temporary's name before the rename: it then sits under the record's, and is
    // left where they put it.
    if (!names(fd(), name, written)) return {RecordWrite::Swapped};
    const bool closed = file.close();
    const bool synced = closed && !base::injectedFault(base::IoOp::Sync) && ::fsync(fd()) == 0;
    base::recordIo(base::IoChange::SyncDirectory, path_);
    // One renamed into place but not known durable goes too, so that a failure
    // always means no record.
    if (!synced) {
        if (names(fd(), name, written)) {
            (void)::unlinkat(fd(), name.c_str(), 0);
            base::recordIo(base::IoChange::Unlink, target);
        }
        return {};
    }
    return {RecordWrite::Written};
}

std::optional<std::string> RecordFolder::read(const std::string& name) const {
    if (base::injectedFault(base::IoOp::Open) || !isOpen()) return std::nullopt;
    // Without waiting: a FIFO planted in its place is no record.
    UniqueFd file(::openat(fd(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (file.get() < 0) return std::nullopt;
    struct stat st {};
    if (::fstat(file.get(), &st) != 0 || !trustedFile(st)) return std::nullopt;
    std::string text;
    std::array<char, 4096> buffer{};
    for (;;) {
        const ssize_t n = ::read(file.get(), buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        text.append(buffer.data(), static_cast<std::size_t>(n));
        if (text.size() > kMaxRecord) return std::nullopt;
    }
    return text;
}

bool RecordFolder::owns(const std::string& name) const {
    struct stat st {};
    return isOpen() && ::fstatat(fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && trustedFile(st);
}

bool RecordFolder::remove(const std::string& name) const {
    if (!isOpen()) return false;
    struct stat st {};
    if (::fstatat(fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
    if (!trustedFile(st)) return true;  // someone else's: not ours to remove, and no record of ours
    const bool removed = ::unlinkat(fd(), name.c_str(), 0) == 0;
    base::recordIo(base::IoChange::Unlink, path_ / name);
    return removed;
}

std::optional<std::string> RecordFolder::setAside(const std::string& name) const {
    if (!isOpen()) return std::nullopt;
    const std::string aside = name + std::string(kSetAsideInfix) + std::to_string(::getpid()) + "-" +
                              std::to_string(static_cast<long long>(::time(nullptr)));
    if (base::injectedFault(base::IoOp::Rename)) return std::nullopt;
    const bool renamed = ::renameat(fd(), name.c_str(), fd(), aside.c_str()) == 0;
    base::recordIo(base::IoChange::Rename, path_ / name, path_ / aside);
    if (!renamed) return std::nullopt;
    return aside;
}

RecordWritten writeRecordFile(const fs::path& file, const std::string& text) {
    return RecordFolder(file.parent_path()).write(file.filename().string(), text);
}

bool ownRecord(const fs::path& file) {
    return RecordFolder(file.parent_path()).owns(file.filename().string());
}

std::optional<std::string> readRecordFile(const fs::path& file) {
    return RecordFolder(file.parent_path()).read(file.filename().string());
}

std::string sealRecord(std::string_view purpose, const std::string& body, const StreamKey& key) {
    const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size());
    const std::optional<base::Mac> mac = base::keyedMac(purpose, bytes, key);
    // Without a MAC the record simply reads back as not signed.
    if (!mac) return body;
    std::string text = body + std::string(kMacLine);
    for (const std::uint8_t byte : *mac) {
        text += kHexDigits[byte >> 4];
        text += kHexDigits[byte & 0xf];
    }
    return text + "\n";
}

std::optional<std::string> unsealRecord(std::string_view purpose, const std::string& text,
                                        const std::optional<StreamKey>& key) {
    constexpr std::size_t kLine = kMacLine.size() + 2 * base::kMacSize + 1;
    if (!key || text.size() < kLine || text.back() != '\n') return std::nullopt;
    const std::size_t at = text.size() - kLine;
    if ((at != 0 && text[at - 1] != '\n') || text.compare(at, kMacLine.size(), kMacLine) != 0) return std::nullopt;
    std::vector<std::uint8_t> field(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(at));
    for (std::size_t i = at + kMacLine.size(); i + 1 < text.size(); i += 2) {
        const std::size_t high = kHexDigits.find(text[i]), low = kHexDigits.find(text[i + 1]);
        if (high == std::string_view::npos || low == std::string_view::npos) return std::nullopt;
        field.push_back(static_cast<std::uint8_t>(high << 4 | low));
    }
    if (!base::keyedMacHolds(purpose, field, *key)) return std::nullopt;
    return text.substr(0, at);
}

}  // namespace pakmeld::ops
