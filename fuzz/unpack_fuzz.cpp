// Arbitrary bytes as a packet archive: unpacking writes plain files with bare,
// visible names into the target directory and nowhere else, never through a
// symbolic link, and a narrower pattern leaves every other file alone.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>

#include "base/file_ops.h"
#include "fuzz/fuzz_support.h"
#include "ops/archive.h"

namespace {

using namespace pakmeld;
using fuzz::fs::path;
using fuzz::require;

// What the file behind the symbolic link holds before unpacking, and must still hold after it.
constexpr std::string_view kVictim = "must stay";

// A file that can't be opened reads as empty, which never equals kVictim, so a deleted victim
// fails the check as an overwritten one does.
std::string contentOf(const path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Only plain files with acceptable names; returns their names.
std::vector<std::string> checkedFiles(const path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fuzz::treeOf(dir)) {
        // A directory is listed with a trailing slash and a nested file with its parent's name, so
        // this one test catches both "sub/" and "sub/x".
        require(entry.find('/') == std::string::npos, "unpacking made a directory or wrote below the target", entry);
        require(entry.find('\\') == std::string::npos, "a name with a backslash was written");
        struct stat st {};
        // lstat looks at the entry itself; stat would follow a link and report the file it leads
        // to as a plain one.
        require(::lstat((dir / entry).c_str(), &st) == 0, "a listed file is gone");
        if (S_ISLNK(st.st_mode) && entry == "duskmoor.inf") continue;  // the link placed above, no member took it
        require(S_ISREG(st.st_mode), "unpacking left no plain file");
        names.push_back(entry);
    }
    return names;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const path root = fuzz::scratchRoot() / "unpack";
    fuzz::resetDir(root / "outside");
    fuzz::resetDir(root / "all");
    fuzz::resetDir(root / "xti");
    const path archive = root / "packet.zip";
    fuzz::writeBytes(archive, std::span(data, size));
    const path victim = root / "outside" / "victim";
    fuzz::writeBytes(victim, std::span(reinterpret_cast<const std::uint8_t*>(kVictim.data()), kVictim.size()));
    // A link where a member will land must be replaced, never written through.
    fuzz::fs::create_symlink(victim, root / "all" / "duskmoor.inf");
    // At most the first 16 input bytes: 40 bytes of input give a 16-byte file, 5 give 5. The name
    // does not match "*.xti", so even a member called keep.dat must not replace it.
    fuzz::writeBytes(root / "xti" / "keep.dat", std::span(data, std::min<std::size_t>(size, 16)));

    const ops::UnpackResult all = ops::unpackPacket(archive, root / "all", "*.*", nullptr);
    const ops::UnpackResult xti = ops::unpackPacket(archive, root / "xti", "*.xti", nullptr);
    // Whether an archive opens does not depend on the pattern, and a shortage of space is found
    // only after `opened` is set.
    require(all.opened == xti.opened, "the archive opened only once");

    require(contentOf(victim) == kVictim, "unpacking wrote through a symbolic link");
    for (const auto& name : checkedFiles(root / "all")) {
        require(name.front() != '.', "a hidden file (or a temporary) was left in the target");
    }
    // Only the link placed before the unpack may be there, still under its own name.
    if (!all.opened) require(fuzz::treeOf(root / "all") == std::vector<std::string>{"duskmoor.inf"},
                             "an archive that did not open changed the target");
    for (const auto& name : checkedFiles(root / "xti")) {
        require(name == "keep.dat" || base::wildcardMatch("*.xti", name), "a member outside the pattern was written");
    }
    require(contentOf(root / "xti" / "keep.dat") ==
                std::string_view(reinterpret_cast<const char*>(data), std::min<std::size_t>(size, 16)),
            "a file outside the pattern was changed");

    const std::vector<std::string> expected{"all/", "outside/", "outside/victim", "packet.zip", "xti/"};
    std::vector<std::string> top;
    for (const auto& entry : fuzz::treeOf(root)) {
        // What lies inside the two targets was checked above; only their own entries stay in the
        // list. Nothing under "outside/" is filtered, so a second file there fails the comparison,
        // which also depends on order.
        if (entry.rfind("all/", 0) == 0 && entry != "all/") continue;
        if (entry.rfind("xti/", 0) == 0 && entry != "xti/") continue;
        top.push_back(entry);
    }
    require(top == expected, "unpacking wrote outside its target directory");
    return 0;
}
