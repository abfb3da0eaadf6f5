#include "ops/stream_key.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>

#include "base/temp_file.h"
#include "base/unique_fd.h"

namespace pakmeld::ops {

namespace fs = std::filesystem;

namespace {

// The key in `path`, when it is the user's own private file holding exactly a key;
// else why not (with the system's reason in `error` where it gave one). Opened
// without waiting: a FIFO in its place must not hang the run.
std::optional<StreamKey> readKey(const fs::path& path, KeyProblem& problem, int& error) {
    base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) {
        error = errno;
        problem = error == ELOOP ? KeyProblem::Link : KeyProblem::Unusable;
        return std::nullopt;
    }
    struct stat st {};
    problem = KeyProblem::Unusable;
    if (::fstat(fd.get(), &st) != 0) return std::nullopt;
    problem = !S_ISREG(st.st_mode)                                     ? KeyProblem::NotAFile
              : st.st_uid != ::geteuid()                               ? KeyProblem::NotOwned
              : (st.st_mode & 07777) != 0600                           ? KeyProblem::OpenToOthers
              : st.st_size != static_cast<off_t>(kStreamKeySize)       ? KeyProblem::WrongSize
                                                                       : KeyProblem::None;
    if (problem != KeyProblem::None) return std::nullopt;
    problem = KeyProblem::Unusable;
    StreamKey key{};
    std::size_t got = 0;
    while (got < key.size()) {
        const ssize_t n = ::read(fd.get(), key.data() + got, key.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error = n < 0 ? errno : 0;
            return std::nullopt;
        }
        got += static_cast<std::size_t>(n);
    }
    problem = KeyProblem::None;
    return key;
}

bool randomBytes(StreamKey& key) {
    for (std::size_t got = 0; got < key.size();) {
        const ssize_t n = ::getrandom(key.data() + got, key.size() - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        got += static_cast<std::size_t>(n);
    }
    return true;
}

// Writes a fresh key beside `path` and links it there, so that of two runs making
// one at once both end with the same key: the one linked first. False, with the
// system's reason in `error` (an errno), when it is not there.
bool makeKey(const fs::path& path, int& error) {
    StreamKey key{};
    if (!randomBytes(key)) {
        error = errno;
        return false;
    }
    const base::TempFile temp = base::createTempFile(path.parent_path(), ".stream-key-");
    if (temp.fd < 0) {
        error = errno;
        return false;
    }
    base::UniqueFd fd(temp.fd);
    const bool written = ::fchmod(fd.get(), 0600) == 0 && base::writeAll(fd.get(), key.data(), key.size()) &&
                         ::fsync(fd.get()) == 0 && fd.close();
    const bool linked = written && (::link(temp.path.c_str(), path.c_str()) == 0 || errno == EEXIST);
    if (!linked) error = errno;
    (void)::unlink(temp.path.c_str());  // the key lives on under its name, or was never whole
    return linked;
}

}  // namespace

std::optional<StreamKey> loadStreamKey(const fs::path& dir) { return loadStreamKeyChecked(dir).key; }

LoadedKey loadStreamKeyChecked(const fs::path& dir) {
    LoadedKey loaded;
    loaded.problem = KeyProblem::Nowhere;
    if (dir.empty()) return loaded;
    loaded.file = dir / kStreamKeyFile;
    loaded.problem = KeyProblem::Unusable;
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) {
        loaded.error = ec.value();
        return loaded;
    }
    loaded.key = readKey(loaded.file, loaded.problem, loaded.error);
    if (loaded.key) return loaded;
    struct stat st {};
    if (::lstat(loaded.file.c_str(), &st) == 0) return loaded;  // there, but not one to trust
    loaded.problem = KeyProblem::Unusable;
    loaded.error = 0;  // its absence is no reason: making it may be
    if (!makeKey(loaded.file, loaded.error)) return loaded;
    loaded.key = readKey(loaded.file, loaded.problem, loaded.error);
    return loaded;
}

fs::path userDataDirectory() {
    if (const char* data = std::getenv("XDG_DATA_HOME"); data != nullptr && data[0] == '/') {
        return fs::path(data) / "pakmeld";
    }
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
        return fs::path(home) / ".local" / "share" / "pakmeld";
    }
    return {};
}

}  // namespace pakmeld::ops
