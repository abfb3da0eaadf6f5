/*
 * Gives fuzz targets a scratch directory per process, helpers to fill, list and compare what is in
 * it, and a splitter for the input. Broken expectations go through require(), which aborts so that
 * the fuzzer sees a crash. An abort skips static destructors, so the scratch directory is removed
 * on a normal exit but stays behind after a failure.
 */
#include "fuzz/fuzz_support.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <system_error>

namespace pakmeld::fuzz {

namespace {

fs::path makeScratch() {
    std::error_code ec;
    fs::path base;
    if (const char* chosen = std::getenv("PAKMELD_FUZZ_DIR")) {
        base = chosen;
    } else if (::access("/dev/shm", W_OK) == 0) {
        base = "/dev/shm";  // thousands of small files per second: keep them off the disk
    } else {
        base = fs::temp_directory_path(ec);
    }
    // mkdtemp writes the final name over the six X in this buffer and creates just that last
    // component, so the base directory must already exist.
    std::string name = (base / "pakmeld-fuzz-XXXXXX").string();
    if (::mkdtemp(name.data()) == nullptr) {
        std::perror("pakmeld fuzz: mkdtemp");
        std::abort();
    }
    return name;
}

struct Scratch {
    fs::path path = makeScratch();
    ~Scratch() {
        std::error_code ec;
        fs::remove_all(path, ec);  // best effort at exit
    }
};

}  // namespace

const fs::path& scratchRoot() {
    static Scratch scratch;
    return scratch.path;
}

void require(bool ok, const char* what, std::string_view detail) {
    if (ok) return;
    // The precision bounds the print because a string_view need not end in a null character.
    std::fprintf(stderr, "pakmeld fuzz: %s%s%.*s\n", what, detail.empty() ? "" : ": ", static_cast<int>(detail.size()),
                 detail.data());
    std::abort();
}

void resetDir(const fs::path& dir) {
    std::error_code ec;
    fs::remove_all(dir, ec);
    fs::create_directories(dir, ec);
    require(!ec, "cannot make a scratch directory");
}

void writeBytes(const fs::path& file, std::span<const std::uint8_t> bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    require(static_cast<bool>(out), "cannot write a scratch file");
}

// Sorted because directory iteration has no fixed order, so two listings can be compared directly.
// A link to a directory is neither followed nor given a slash: a folder "sub" with file "a",
// beside a link "l", lists as "l", "sub/", "sub/a".
std::vector<std::string> treeOf(const fs::path& dir) {
    std::vector<std::string> entries;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, fs::directory_options::none, ec), end; !ec && it != end;
         it.increment(ec)) {
        std::string rel = it->path().lexically_relative(dir).string();
        if (it->symlink_status(ec).type() == fs::file_type::directory) rel += "/";
        entries.push_back(rel);
    }
    std::sort(entries.begin(), entries.end());
    return entries;
}

// Returns one part more than there are separators, empty ones included: "a", two separators in a
// row and "b" give "a", "" and "b", and empty input gives one empty part. The parts are views into
// `input`, whose bytes must outlive them.
std::vector<std::string_view> splitParts(std::span<const std::uint8_t> input) {
    const std::string_view all(reinterpret_cast<const char*>(input.data()), input.size());
    std::vector<std::string_view> parts;
    std::size_t from = 0;
    for (;;) {
        const std::size_t at = all.find(kSeparator, from);
        if (at == std::string_view::npos) {
            parts.push_back(all.substr(from));
            return parts;
        }
        parts.push_back(all.substr(from, at - from));
        from = at + kSeparator.size();
    }
}

// A value of 0 with a maximum of 0 passes, while 5 of 4 aborts.
void QuietHost::setGauge(int value, int maximum) {
    // A gauge that runs past its end, or backwards from zero, is a bug the window would show.
    require(value >= 0 && maximum >= 0 && value <= maximum, "gauge value outside 0..maximum");
}

}  // namespace pakmeld::fuzz
