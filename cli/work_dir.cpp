#include "cli/work_dir.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

#include "cli/interrupt.h"

namespace pakmeld::cli {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPrefix = "pakmeld-cli-";

// The process id in "pakmeld-cli-PID-XXXXXX", if the name has that form.
std::optional<pid_t> ownerOf(const std::string& name) {
    if (name.rfind(kPrefix, 0) != 0) return std::nullopt;
    const char* first = name.data() + kPrefix.size();
    const char* last = name.data() + name.size();
    pid_t pid = 0;
    const auto [end, ec] = std::from_chars(first, last, pid);
    if (ec != std::errc() || end == first || pid <= 0 || last - end != 7 || *end != '-') return std::nullopt;
    return pid;
}

bool processExists(pid_t pid) { return kill(pid, 0) == 0 || errno == EPERM; }

// Locked for the life of the run, so that a sweeper in another pid namespace, where the
// process id means nothing, still keeps its hands off.
base::UniqueFd lockDirectory(const fs::path& dir, bool wait) {
    base::UniqueFd fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) return fd;
    if (flock(fd.get(), LOCK_EX | (wait ? 0 : LOCK_NB)) != 0) return base::UniqueFd();
    return fd;
}

}  // namespace

fs::path workRootBase() {
    std::error_code ec;
    fs::path base = fs::temp_directory_path(ec);
    return ec ? fs::path("/tmp") : base;
}

std::string ownWorkRootPrefix() {
    return (workRootBase() / (std::string(kPrefix) + std::to_string(getpid()) + "-")).string();
}

void sweepGoneWorkRoots(const fs::path& base) {
    std::error_code ec;
    for (fs::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
        const auto pid = ownerOf(it->path().filename().string());
        if (!pid || processExists(*pid)) continue;
        struct stat st {};
        if (lstat(it->path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) continue;
        const base::UniqueFd lock = lockDirectory(it->path(), false);
        if (lock.get() < 0) continue;
        std::error_code removeError;
        fs::remove_all(it->path(), removeError);  // a failure waits for the next run
    }
}

PrivateWorkDir::PrivateWorkDir() {
    const fs::path base = workRootBase();
    sweepGoneWorkRoots(base);
    path_ = makeNotedWorkRoot([&] {
        std::string templ = ownWorkRootPrefix() + "XXXXXX";
        if (!mkdtemp(templ.data())) throw std::runtime_error("cannot create a work directory in " + base.string());
        lock_ = lockDirectory(templ, true);
        return fs::path(templ);
    });
}

PrivateWorkDir::~PrivateWorkDir() {
    removeNotedWorkRoot(path_);  // what stays is swept by the next run
}

}  // namespace pakmeld::cli
