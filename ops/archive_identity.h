// What tells one archive file from any other and from its own earlier states:
// where it is named, which file it is, and a cheap check of its content. A work
// copy and a record of merged sources name their archive by it.
#pragma once

#include <compare>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace pakmeld::ops {

// Which file a path leads to (links followed) and the state it is in.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t mtimeSeconds = 0;
    std::int64_t mtimeNanoseconds = 0;

    bool operator==(const FileIdentity&) const = default;
};

// nullopt when `file` does not lead to a plain file.
std::optional<FileIdentity> identifyFile(const std::filesystem::path& file);

struct ArchiveIdentity {
    std::string path;  // the archive as named, absolute and without "." or ".." parts
    FileIdentity file;
    // CRC-32 of the ZIP central directory and its end record, which hold every
    // member's CRC and size; of the last 64 KiB when no end record is found.
    std::uint32_t directoryCrc = 0;

    bool operator==(const ArchiveIdentity&) const = default;
};

// The archive named `archive` as it is now; nullopt when it is missing, not a
// plain file (behind any links) or can't be read.
std::optional<ArchiveIdentity> identifyArchive(const std::filesystem::path& archive);
// The same for an archive held open as `fd`, to be named `path`.
std::optional<ArchiveIdentity> identifyOpenArchive(int fd, const std::filesystem::path& path);

// The form in which records keep an identity: one line, no line end.
std::string identityText(const ArchiveIdentity& identity);
std::optional<ArchiveIdentity> parseIdentity(std::string_view line);

// The same for a plain file (a source packet): path and FileIdentity.
std::string fileIdentityText(const std::filesystem::path& path, const FileIdentity& identity);
std::optional<std::pair<std::filesystem::path, FileIdentity>> parseFileIdentity(std::string_view line);

// `path` absolute and lexically normal, as identities name their files.
std::string identityPath(const std::filesystem::path& path);

}  // namespace pakmeld::ops
