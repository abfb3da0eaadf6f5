/*
 * Forms the lines for standard error and takes the paths of private work roots out of them. When
 * just the start of a root's name is known, withoutPrivatePathsOf reads the full name from the
 * text and leaves the replacing to withoutPrivatePaths.
 */
#include "cli/report.h"

namespace pakmeld::cli {

namespace fs = std::filesystem;

std::string reportLine(const std::string& file, const std::string& text) {
    return file.empty() ? "pakmeld-cli: " + text : "pakmeld-cli: " + file + ": " + text;
}

std::string givenName(const std::string& argument) { return argument.empty() ? "''" : argument; }

std::string withoutPrivatePaths(const std::string& text, const fs::path& workRoot) {
    const std::string root = workRoot.string();
    if (root.empty()) return text;
    std::string out;
    std::size_t from = 0;
    for (std::size_t at; (at = text.find(root, from)) != std::string::npos;) {
        out.append(text, from, at - from);
        // The messages end a path at a blank or at the sentence's full stop.
        std::size_t end = text.find(' ', at);
        if (end == std::string::npos) end = text.size();
        if (end > at && text[end - 1] == '.') --end;
        const fs::path inside = fs::path(text.substr(at, end - at)).lexically_relative(workRoot);
        auto part = inside.begin();
        // With root /tmp/r, /tmp/r/work2/A.DAT has two parts inside it and becomes A.DAT;
        // /tmp/r/work2 has one and becomes /tmp, as does the root itself.
        const bool member = part != inside.end() && ++part != inside.end();
        out += member ? inside.filename().string() : workRoot.parent_path().string();
        from = end;
    }
    out.append(text, from, std::string::npos);
    return out;
}

std::string withoutPrivatePathsOf(const std::string& text, const std::string& rootPrefix) {
    constexpr std::size_t kUniquePart = 6;  // what mkdtemp adds
    std::string out = text;
    // Each pass replaces one root's paths and searches again from the start, as the text may name
    // several roots.
    for (std::size_t at; (at = out.find(rootPrefix)) != std::string::npos;) {
        // Too little text is left to hold the unique part, so this is no full root name.
        if (out.size() < at + rootPrefix.size() + kUniquePart) break;
        out = withoutPrivatePaths(out, out.substr(at, rootPrefix.size() + kUniquePart));
    }
    return out;
}

}  // namespace pakmeld::cli
