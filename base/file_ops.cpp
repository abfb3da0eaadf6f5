/*
 * Matches names and lists, deletes, copies, moves and flushes files through std::filesystem and
 * Linux calls, reporting failure in the return value. The functions that change the disk first ask
 * injectedFault, which can make them fail before they touch anything. Both copies fill a temporary
 * file in the target's directory and give it the final name only when it is complete. A move tries
 * a rename first and falls back to a link, or to a flushed copy across file systems.
 */
#include "base/file_ops.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>  // renameat2
#include <cstdlib>  // mkostemp
#include <system_error>
#include <vector>

#include "base/ascii_case.h"
#include "base/io_fault.h"
#include "base/temp_file.h"
#include "base/unique_fd.h"

namespace pakmeld::base {

namespace fs = std::filesystem;

namespace {

// Plain "*" matching with backtracking to the last star.
bool starMatch(std::string_view pattern, std::string_view name) {
    std::size_t p = 0, n = 0;
    // `starP` is the last star seen and `starN` the place in the name where its run ends. On a
    // mismatch the run grows by one character and matching resumes after the star. For "*b" and
    // "abab" the run grows to "a", "b" matches at 1 but the name goes on, so the run grows again
    // until "b" matches at 3. Going back to earlier stars is not needed, as their shortest runs
    // leave the most name for the rest.
    std::size_t starP = std::string_view::npos, starN = 0;
    while (n < name.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            starP = p++;
            starN = n;
        } else if (p < pattern.size() && lowerAscii(pattern[p]) == lowerAscii(name[n])) {
            ++p;
            ++n;
        } else if (starP != std::string_view::npos) {
            p = starP + 1;
            n = ++starN;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

bool isHidden(std::string_view name) { return !name.empty() && name.front() == '.'; }

bool isPlainFile(const fs::directory_entry& entry) {
    std::error_code ec;
    // An entry whose type can't be read counts as not plain, so a listing leaves it out instead of
    // failing.
    return entry.symlink_status(ec).type() == fs::file_type::regular && !ec;
}

// A plain file or a symbolic link: what a deletion by pattern may take away.
bool isFileOrLink(const fs::directory_entry& entry) {
    std::error_code ec;
    const auto type = entry.symlink_status(ec).type();
    return !ec && (type == fs::file_type::regular || type == fs::file_type::symlink);
}

// `flags` both narrows the open and selects the kind of change recorded: O_NOFOLLOW refuses a link
// as the last part of the path, O_DIRECTORY refuses what is not a directory. Linux needs no write
// access for fsync, so read-only is enough.
bool syncPath(const fs::path& path, int flags) {
    if (injectedFault(IoOp::Sync)) return false;
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | flags));
    if (fd.get() < 0) return false;
    const bool synced = ::fsync(fd.get()) == 0;
    recordIo((flags & O_DIRECTORY) != 0 ? IoChange::SyncDirectory : IoChange::SyncFile, path);
    return synced;
}

}  // namespace

bool wildcardMatch(std::string_view pattern, std::string_view name) {
    if (starMatch(pattern, name)) return true;
    // A closing ".*" also matches the end of a name that has no extension.
    if (pattern.size() >= 2 && pattern.substr(pattern.size() - 2) == ".*" &&
        name.find('.') == std::string_view::npos) {
        // For "read*.*" and "readme" the first try fails for want of a dot; without the ".*" the
        // pattern is "read*", which matches.
        return starMatch(pattern.substr(0, pattern.size() - 2), name);
    }
    return false;
}

bool sameNameIgnoringCase(std::string_view a, std::string_view b) { return equalIgnoringCase(a, b); }

std::optional<std::vector<std::string>> listFiles(const fs::path& dir, std::string_view pattern, HiddenFiles hidden) {
    if (injectedFault(IoOp::Open)) return std::nullopt;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return std::nullopt;
    std::vector<std::string> names;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (hidden == HiddenFiles::Skip && isHidden(name)) continue;
        if (isPlainFile(*it) && wildcardMatch(pattern, name)) names.push_back(name);
    }
    // A failed increment makes the iterator equal to the end, so the loop stops on an error too.
    // This check keeps a partial list from passing for a whole one.
    if (ec) return std::nullopt;
    std::sort(names.begin(), names.end());
    return names;
}

std::optional<std::string> nameIn(const std::vector<std::string>& names, std::string_view name) {
    if (std::find(names.begin(), names.end(), name) != names.end()) return std::string(name);
    // Among several case variants the first in the order of `names` wins. With the sorted list
    // from findMember, "readme" finds "README" before "Readme", since capitals sort first.
    for (const auto& candidate : names) {
        if (sameNameIgnoringCase(candidate, name)) return candidate;
    }
    return std::nullopt;
}

std::optional<std::string> findMember(const fs::path& dir, std::string_view name) {
    const auto names = listFiles(dir, "*", HiddenFiles::Include);
    if (!names) return std::nullopt;
    return nameIn(*names, name);
}

// Hidden files count here, and a directory that can't be read gives false like an empty one.
bool holdsAnyFile(const fs::path& dir, std::string_view pattern) {
    const auto names = listFiles(dir, pattern, HiddenFiles::Include);
    return names && !names->empty();
}

bool deleteFiles(const fs::path& dir, std::string_view pattern, HiddenFiles hidden) {
    if (injectedFault(IoOp::Remove)) return false;
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(dir, ec))) return true;
    fs::directory_iterator it(dir, ec);
    if (ec) return false;
    // The paths are gathered first and deleted afterwards, so the directory does not change while
    // it is being read.
    std::vector<fs::path> doomed;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (hidden == HiddenFiles::Skip && isHidden(name)) continue;
        if (isFileOrLink(*it) && wildcardMatch(pattern, name)) doomed.push_back(it->path());
    }
    // An error while reading makes the result false, yet the files gathered until then are still
    // deleted, and one failed unlink does not stop the others.
    bool allGone = !ec;
    for (const auto& path : doomed) {
        if (::unlink(path.c_str()) != 0) allGone = false;
        recordIo(IoChange::Unlink, path);
    }
    return allGone;
}

bool removeFile(const fs::path& file) {
    if (injectedFault(IoOp::Remove)) return false;
    const bool removed = ::unlink(file.c_str()) == 0;
    recordIo(IoChange::Unlink, file);
    return removed;
}

bool removeDirectory(const fs::path& dir) {
    if (injectedFault(IoOp::Remove)) return false;
    const bool removed = ::rmdir(dir.c_str()) == 0;
    recordIo(IoChange::RemoveDir, dir);
    return removed;
}

bool renameFile(const fs::path& from, const fs::path& to) {
    if (injectedFault(IoOp::Rename)) return false;
    const bool renamed = ::rename(from.c_str(), to.c_str()) == 0;
    recordIo(IoChange::Rename, from, to);
    return renamed;
}

bool linkFile(const fs::path& from, const fs::path& to) {
    if (injectedFault(IoOp::Copy)) return false;
    const bool linked = ::link(from.c_str(), to.c_str()) == 0;
    recordIo(IoChange::Link, from, to);
    return linked;
}

bool copyFileDurably(const fs::path& from, const fs::path& to) {
    if (injectedFault(IoOp::Copy)) return false;
    UniqueFd in(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (in.get() < 0) return false;
    // The temporary lies beside `to` because a hard link can't cross file systems. Its leading dot
    // keeps it out of listings that skip hidden files.
    TempFile temp = createTempFile(to.parent_path(), "." + to.filename().string() + ".pakmeld-copy-");
    if (temp.fd < 0) return false;
    UniqueFd out(temp.fd);
    // The copy has the permission bits of the original, not the temporary's.
    struct stat st {};
    // The mask drops the file type and keeps the mode bits: 0100644 becomes 0644.
    bool ok = ::fstat(in.get(), &st) == 0 && ::fchmod(out.get(), st.st_mode & 07777) == 0;
    std::vector<char> buffer(64 * 1024);
    while (ok) {
        const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        // Zero is the end of the file and leaves `ok` true; a negative count is an error. Both end
        // the loop.
        if (n < 0) ok = false;
        if (n <= 0) break;
        if (!writeAll(out.get(), buffer.data(), static_cast<std::size_t>(n))) {
            ok = false;
            break;
        }
    }
    recordIo(IoChange::Write, temp.path);
    ok = ok && !injectedFault(IoOp::Sync) && ::fsync(out.get()) == 0;
    recordIo(IoChange::SyncFile, temp.path);
    // close() stands first so that it runs even after a failure; its own failure also keeps the
    // copy from being linked into place.
    ok = out.close() && ok;
    // A link puts the copy in place without replacing anything that appeared meanwhile.
    ok = ok && ::link(temp.path.c_str(), to.c_str()) == 0;
    recordIo(IoChange::Link, temp.path, to);
    ::unlink(temp.path.c_str());  // the copy's other name, or a copy that failed
    recordIo(IoChange::Unlink, temp.path);
    // Its name is durable only once its directory is: before that, a power cut may
    // take the copy away, and the original must not be gone by then.
    return ok && syncDirectory(to.parent_path());
}

bool moveFileNoReplace(const fs::path& from, const fs::path& to) {
    if (injectedFault(IoOp::Rename)) return false;
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
        recordIo(IoChange::Rename, from, to);
        return true;
    }
    // Saved at once, as later calls may change errno.
    int error = errno;
    if (error == EINVAL || error == ENOSYS) {
        // A file system without the flag: a second name, then the first one goes.
        if (::link(from.c_str(), to.c_str()) == 0) {
            recordIo(IoChange::Link, from, to);
            const bool unlinked = ::unlink(from.c_str()) == 0;
            recordIo(IoChange::Unlink, from);
            return unlinked;
        }
        error = errno;
    }
    // EXDEV, from the rename or from the link, means two file systems and leads to the copy. Other
    // errors, such as EEXIST for a target already there, end the move with `from` in place.
    if (error != EXDEV) return false;
    if (!copyFileDurably(from, to)) return false;
    const bool unlinked = ::unlink(from.c_str()) == 0;
    recordIo(IoChange::Unlink, from);
    if (unlinked) return true;
    // Both are there: the move failed, and the copy goes again.
    (void)::unlink(to.c_str());
    recordIo(IoChange::Unlink, to);
    return false;
}

// Unlike copyFileDurably, this does not flush: a caller that needs the copy to outlast a power cut
// has to call syncFile and syncDirectory afterwards.
bool copyFileReplacing(const fs::path& source, const fs::path& targetDir, const std::string& name) {
    if (injectedFault(IoOp::Copy) || injectedFault(IoOp::Open)) return false;
    // Without O_NONBLOCK, opening a named pipe would wait for a writer. The type is then checked
    // on the open descriptor, so the file examined is the very one read.
    UniqueFd in(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    struct stat st {};
    if (in.get() < 0 || ::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;

    if (injectedFault(IoOp::Open)) return false;
    // In the target's directory, so that the rename below stays within one file system and
    // replaces the old copy in one step. mkostemp writes the real name over the X's in `temp`.
    std::string temp = (targetDir / ".pakmeld-copy-XXXXXX").string();
    UniqueFd out(::mkostemp(temp.data(), O_CLOEXEC));
    if (out.get() < 0) return false;
    recordIo(IoChange::Create, temp);
    // Once the temporary exists, each failure up to the rename has to leave through here, or the
    // temporary would stay behind.
    auto fail = [&] {
        ::unlink(temp.c_str());
        recordIo(IoChange::Unlink, temp);
        return false;
    };

    std::vector<char> chunk(64 * 1024);
    for (;;) {
        if (injectedFault(IoOp::Read)) return fail();
        const ssize_t n = ::read(in.get(), chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail();
        if (n == 0) break;
        if (injectedFault(IoOp::Write) || !writeAll(out.get(), chunk.data(), static_cast<std::size_t>(n))) {
            return fail();
        }
        recordIo(IoChange::Write, temp);
    }
    // The copy carries the source's permissions, not the private ones of a temporary file.
    if (::fchmod(out.get(), st.st_mode & 07777) != 0 || !out.close()) return fail();
    const fs::path target = targetDir / name;
    if (injectedFault(IoOp::Rename) || ::rename(temp.c_str(), target.c_str()) != 0) return fail();
    recordIo(IoChange::Rename, temp, target);

    // The new copy is in place by now, so a variant that can't be deleted only turns the result
    // false. For "Data.pak" the loop deletes "data.PAK" and passes over "Data.pak" itself.
    bool ok = true;
    std::error_code ec;
    for (fs::directory_iterator it(targetDir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string entryName = it->path().filename().string();
        if (entryName == name || !sameNameIgnoringCase(entryName, name)) continue;
        std::error_code removeError;
        if (injectedFault(IoOp::Remove) || !fs::remove(it->path(), removeError)) ok = false;
        recordIo(IoChange::Unlink, it->path());
    }
    return ok && !ec;
}

bool removeCaseVariants(const fs::path& dir, std::string_view name) {
    if (injectedFault(IoOp::Remove)) return false;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return false;
    bool allGone = true;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        const std::string candidate = it->path().filename().string();
        // A directory whose name differs only by case is left alone and does not make the result
        // false.
        if (candidate != name && sameNameIgnoringCase(candidate, name) && isFileOrLink(*it)) {
            if (::unlink(it->path().c_str()) != 0) allGone = false;
            recordIo(IoChange::Unlink, it->path());
        }
    }
    return allGone && !ec;
}

bool makeDirectory(const fs::path& dir) {
    if (injectedFault(IoOp::MakeDir)) return false;
    if (::mkdir(dir.c_str(), 0755) == 0) {
        recordIo(IoChange::MakeDir, dir);
        return true;
    }
    struct stat st {};
    // errno is tested first, before lstat can overwrite it. As lstat does not follow links, a
    // symbolic link to a directory is a failure.
    return errno == EEXIST && ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<std::uintmax_t> fileSize(const fs::path& file) {
    if (injectedFault(IoOp::Open)) return std::nullopt;
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return static_cast<std::uintmax_t>(st.st_size);
}

bool reserveRoom(const fs::path& file) {
    if (injectedFault(IoOp::Write)) return false;
    UniqueFd fd(::open(file.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) return false;
    // The range is the length the file already has, so its size stays the same and only holes get
    // blocks: a size of 4096 covers bytes 0 to 4095.
    if (::fallocate(fd.get(), 0, 0, st.st_size) == 0) return fd.close();
    // Only these two errors mean that blocks can't be taken ahead; others, such as ENOSPC for a
    // full disk, give false.
    return errno == EOPNOTSUPP || errno == ENOSYS;
}

bool syncFile(const fs::path& file) { return syncPath(file, O_NOFOLLOW); }

// The descriptor stays the caller's and is left open.
bool syncOpenFile(int fd) {
    if (injectedFault(IoOp::Sync)) return false;
    const bool synced = ::fsync(fd) == 0;
    recordIoOf(IoChange::SyncFile, fd);
    return synced;
}

// Device and inode number together identify a file, and the open descriptor keeps that inode from
// being reused during the comparison. A path replaced by another file since the open therefore
// gives false.
bool namesOpenFile(const fs::path& path, int fd) {
    struct stat named {}, open {};
    return ::lstat(path.c_str(), &named) == 0 && ::fstat(fd, &open) == 0 && S_ISREG(named.st_mode) &&
           named.st_dev == open.st_dev && named.st_ino == open.st_ino;
}

bool syncDirectory(const fs::path& dir) { return syncPath(dir, O_DIRECTORY); }

}  // namespace pakmeld::base
