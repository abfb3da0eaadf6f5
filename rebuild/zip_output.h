// A new archive that libzip writes straight into a file of ours, in large writes.
#pragma once

#include <filesystem>
#include <memory>

#include "rebuild/direct_copy.h"
#include "rebuild/zip_handles.h"

namespace pakmeld::rebuild {

// Opens for writing a new, empty archive whose bytes zip_close writes into `path`
// itself (which must exist; it is emptied), gathered into writes of about a MiB,
// and leaves there: no temporary of libzip's own is renamed over it, and nothing is
// flushed to the disk. When zip_close fails, `path` holds no complete archive and
// is the caller's to remove. Null when the file can't be opened (`error` says why,
// as a libzip error code). With `copy`, bytes that a source announces there are
// copied straight from their file (direct_copy.h).
ZipHandle createArchiveInto(const std::filesystem::path& path, int* error = nullptr,
                            std::shared_ptr<DirectCopy> copy = nullptr);
// The same into the open file `fd` (duplicated here, so the caller keeps its own),
// for a file that must never be reached by its name again: an archive closed
// without entries leaves it empty instead of removing it.
ZipHandle createArchiveInto(int fd, int* error = nullptr, std::shared_ptr<DirectCopy> copy = nullptr);

}  // namespace pakmeld::rebuild
