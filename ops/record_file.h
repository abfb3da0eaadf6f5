// Small text records that must survive a crash whole or not at all, kept beside a
// packet or in a folder of ours: written to a private temporary, flushed, and
// renamed into place, every name resolved against the folder held open, so that
// no one who may write to the folder can make a record land anywhere else.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/unique_fd.h"
#include "ops/stream_key.h"

namespace pakmeld::ops {

// What the name of a file set aside (RecordFolder::setAside) holds after the name
// it had.
inline constexpr std::string_view kSetAsideInfix = "-foreign-";

// How the write of a record ended.
enum class RecordWrite {
    Written,
    Failed,   // nothing under the record's name is ours
    Swapped,  // the name led to another file once the record was put there: someone
              // who may write to the folder swapped it; that file is left alone
};

// The outcome of a record's write; true only when it was written.
struct [[nodiscard]] RecordWritten {
    RecordWrite outcome = RecordWrite::Failed;
    explicit operator bool() const { return outcome == RecordWrite::Written; }
    bool swapped() const { return outcome == RecordWrite::Swapped; }
};

// A folder of records held open: each record in it is written, read, checked and
// removed through the folder's descriptor, so a link or a swap of the folder's
// name after it was opened changes nothing of what is done.
class RecordFolder {
public:
    // Opens `dir` without following a link (a link there is no folder of records).
    explicit RecordFolder(std::filesystem::path dir);

    bool isOpen() const { return fd_.get() >= 0; }
    int fd() const { return fd_.get(); }
    const std::filesystem::path& path() const { return path_; }

    // Replaces the record `name` with `text`, durably: a temporary made with
    // O_EXCL|O_NOFOLLOW, mode 0600, written and flushed by its descriptor, renamed
    // over `name`, and `name` then checked to be the file written. Once Written, a
    // crash leaves the new text; before, the old one or none.
    RecordWritten write(const std::string& name, const std::string& text) const;
    // The text of the record `name` when it is one of ours (ownRecord); nullopt else.
    std::optional<std::string> read(const std::string& name) const;
    // ownRecord for `name` in this folder.
    bool owns(const std::string& name) const;
    // Removes `name` when it is one of ours; a file of someone else's stays. True
    // when no record of ours is left under the name.
    [[nodiscard]] bool remove(const std::string& name) const;
    // Moves what lies under `name` (a link itself, never followed) out of the way,
    // under a name of its own beside it (`name` + kSetAsideInfix + a unique end), so
    // that a record of ours can take the name; its content stays as it was.
    // The name it has now; nullopt when it could not be moved.
    [[nodiscard]] std::optional<std::string> setAside(const std::string& name) const;

private:
    std::filesystem::path path_;
    base::UniqueFd fd_;
};

// writeRecordFile, readRecordFile and ownRecord for a record named by its path:
// its folder opened for the one call.
[[nodiscard]] RecordWritten writeRecordFile(const std::filesystem::path& file, const std::string& text);

// The text of `file`; nullopt when it is missing, not a plain file or can't be read,
// or is not one of ours (ownRecord): a record someone else could have written or
// changed is never acted on.
std::optional<std::string> readRecordFile(const std::filesystem::path& file);

// True when `file`, not followed if it is a link, is a plain file of the effective
// user's (or root's) that nobody else may write: only such a record is trusted, and
// only such a file is removed as a record of ours. In a folder another user may
// write to, that user can't make one: files are made with their maker's uid.
bool ownRecord(const std::filesystem::path& file);

// A record's text signed with the user's key: `body` (whole lines), then the line
// "mac " and the HMAC-SHA-256 of the body for `purpose`, in hex. Only the user's
// own programs can make one that reads back.
std::string sealRecord(std::string_view purpose, const std::string& body, const StreamKey& key);
// The body of a record sealed for `purpose` under `key`; nullopt without a key, or
// for a record not signed, signed with another key or for another purpose, or
// changed since.
std::optional<std::string> unsealRecord(std::string_view purpose, const std::string& text,
                                        const std::optional<StreamKey>& key);

}  // namespace pakmeld::ops
