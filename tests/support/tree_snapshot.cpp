/*
 * Turns a directory tree into a map of strings and lists where two such maps differ. A test takes
 * one snapshot before an operation and one after, with the same skip list, and hands both to
 * treeDifference. Type changes show as well, since a directory's key ends in a slash.
 */
#include "tests/support/tree_snapshot.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <system_error>

namespace pakmeld::testing {

namespace fs = std::filesystem;

std::map<std::string, std::string> treeSnapshot(const fs::path& root, const std::vector<std::string>& skip) {
    std::map<std::string, std::string> tree;
    std::error_code ec;
    fs::recursive_directory_iterator it(root, fs::directory_options::none, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        const std::string rel = it->path().lexically_relative(root).generic_string();
        // symlink_status looks at the link itself; status would report a link to a directory as a
        // directory.
        const auto type = it->symlink_status(ec).type();
        if (type == fs::file_type::directory) {
            tree[rel + "/"] = "<dir>";
            // rel has no closing slash here, so skip must say "a/b", not "a/b/".
            if (std::find(skip.begin(), skip.end(), rel) != skip.end()) it.disable_recursion_pending();
        } else if (type == fs::file_type::symlink) {
            tree[rel] = "-> " + fs::read_symlink(it->path(), ec).string();
        } else {
            std::ifstream in(it->path(), std::ios::binary);
            tree[rel] = std::string(std::istreambuf_iterator<char>(in), {});
        }
    }
    return tree;
}

std::string treeDifference(const std::map<std::string, std::string>& before,
                           const std::map<std::string, std::string>& after) {
    std::string out;
    for (const auto& [path, content] : before) {
        const auto it = after.find(path);
        if (it == after.end()) out += "removed: " + path + "\n";
        else if (it->second != content) out += "changed: " + path + "\n";
    }
    for (const auto& [path, content] : after) {
        if (!before.count(path)) out += "added: " + path + "\n";
    }
    return out;
}

}  // namespace pakmeld::testing
