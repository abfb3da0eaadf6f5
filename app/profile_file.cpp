/*
 * Reads and writes single values in a text file of "[section]" headers and "key=value" lines.
 * Reading and writing both load the whole file, split it into lines and look up section and key
 * through the same helpers, so a write replaces the very entry that a read would find. Each line
 * keeps its own line end, which lets a write put back the lines it doesn't touch byte for byte.
 * Nothing is kept between calls.
 */
#include "app/profile_file.h"

#include <algorithm>
#include <vector>

#include <QFile>
#include <QSaveFile>

#include "base/ascii_case.h"

namespace pakmeld::app {
namespace {

// One line of the file: its text and the line end that followed it ("" on a
// last line without one).
struct Line {
    std::string text;
    std::string end;
};

// Joining text and end of all lines gives the content back exactly: "a\r\nb" becomes {"a", "\r\n"}
// and {"b", ""}. Empty content gives no lines.
std::vector<Line> splitLines(const std::string& content) {
    std::vector<Line> lines;
    std::size_t pos = 0;
    while (pos < content.size()) {
        const std::size_t nl = content.find('\n', pos);
        if (nl == std::string::npos) {
            lines.push_back({content.substr(pos), ""});
            break;
        }
        std::size_t textEnd = nl;
        // The test against pos keeps an empty line from looking at the character before its own
        // start.
        if (textEnd > pos && content[textEnd - 1] == '\r') --textEnd;
        lines.push_back({content.substr(pos, textEnd - pos), content.substr(textEnd, nl + 1 - textEnd)});
        pos = nl + 1;
    }
    return lines;
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
    while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
    return s;
}

bool sameName(std::string_view a, std::string_view b) { return base::equalIgnoringCase(a, b); }

// The section name of a "[name]" line, or nullopt for any other line.
std::optional<std::string_view> sectionOf(std::string_view line) {
    line = trimmed(line);
    if (line.empty() || line.front() != '[') return std::nullopt;
    const std::size_t close = line.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // The length leaves out both brackets: in "[ab]" close is 3, so two characters are taken. Text
    // after the bracket is ignored.
    return trimmed(line.substr(1, close - 1));
}

bool isComment(std::string_view line) {
    line = trimmed(line);
    return !line.empty() && line.front() == ';';
}

// The key of a "key=value" line, or nullopt.
std::optional<std::string_view> keyOf(std::string_view line) {
    // Checked before the search for '=', so that ";a=b" doesn't count as the key ";a".
    if (isComment(line)) return std::nullopt;
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    return trimmed(line.substr(0, eq));
}

std::optional<std::string> readAll(const QString& file) {
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly)) return std::nullopt;
    return f.readAll().toStdString();
}

// Index range [first, last) of the lines of a section's body, or nullopt.
struct Body {
    std::size_t header;
    std::size_t first;
    std::size_t last;
};

// The first section of that name wins; a later one of the same name is not looked at. The body is
// empty (first == last) when another header or the end of the file follows at once.
std::optional<Body> findSection(const std::vector<Line>& lines, std::string_view section) {
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const auto name = sectionOf(lines[i].text);
        if (!name || !sameName(*name, section)) continue;
        std::size_t end = i + 1;
        while (end < lines.size() && !sectionOf(lines[end].text)) ++end;
        return Body{i, i + 1, end};
    }
    return std::nullopt;
}

}  // namespace

// A key with nothing after its '=' gives an empty string, while nullopt means that file, section
// or key was not found.
std::optional<std::string> readProfileString(const QString& file, std::string_view section,
                                             std::string_view key, std::size_t bufferSize) {
    const auto content = readAll(file);
    if (!content) return std::nullopt;
    const std::vector<Line> lines = splitLines(*content);
    const auto body = findSection(lines, section);
    if (!body) return std::nullopt;
    for (std::size_t i = body->first; i < body->last; ++i) {
        const auto k = keyOf(lines[i].text);
        if (!k || !sameName(*k, key)) continue;
        const std::string& text = lines[i].text;
        // Only the first '=' separates, so "k = a=b" has the value "a=b".
        std::string value(trimmed(std::string_view(text).substr(text.find('=') + 1)));
        // Must come before the subtraction below, which would wrap around for 0. Otherwise a size
        // of 10 lets at most 9 bytes through.
        if (bufferSize == 0) return std::string();
        if (value.size() > bufferSize - 1) value.resize(bufferSize - 1);
        return value;
    }
    return std::nullopt;
}

bool writeProfileString(const QString& file, std::string_view section, std::string_view key,
                        std::string_view value) {
    // A file that cannot be read is treated as missing: it is then created anew.
    std::vector<Line> lines = splitLines(readAll(file).value_or(std::string()));
    // Added lines follow the line end of the file's first line; an empty or new file gets "\n".
    const std::string newline =
        (!lines.empty() && lines.front().end == "\r\n") ? std::string("\r\n") : std::string("\n");
    const std::string keyLine = std::string(key) + "=" + std::string(value);

    if (const auto body = findSection(lines, section)) {
        bool replaced = false;
        for (std::size_t i = body->first; i < body->last && !replaced; ++i) {
            const auto k = keyOf(lines[i].text);
            if (k && sameName(*k, key)) {
                // The key found is a view into this text, so it must not be used after the
                // assignment.
                lines[i].text = keyLine;
                if (lines[i].end.empty()) lines[i].end = newline;
                replaced = true;
            }
        }
        if (!replaced) {
            // After the section's last non-blank line, so a blank line before
            // the next section stays where it was.
            std::size_t at = body->last;
            while (at > body->first && trimmed(lines[at - 1].text).empty()) --at;
            // With no non-blank line in the body, at - 1 is the header itself. Without a line end
            // there, the new key would run on in the same line.
            if (lines[at - 1].end.empty()) lines[at - 1].end = newline;
            lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), Line{keyLine, newline});
        }
    } else {
        if (!lines.empty() && lines.back().end.empty()) lines.back().end = newline;
        lines.push_back({"[" + std::string(section) + "]", newline});
        lines.push_back({keyLine, newline});
    }

    std::string out;
    for (const Line& line : lines) out += line.text + line.end;
    // QSaveFile writes to a temporary file and replaces the target only in commit(), so a failed
    // write leaves the old settings in place.
    QSaveFile f(file);
    if (!f.open(QIODevice::WriteOnly)) return false;
    if (f.write(out.data(), static_cast<qint64>(out.size())) != static_cast<qint64>(out.size())) {
        f.cancelWriting();
        return false;
    }
    return f.commit();
}

}  // namespace pakmeld::app
