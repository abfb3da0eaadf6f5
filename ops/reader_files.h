// The reader files a packet's header names: written with the header, copied from
// the source's work area into the target one, never out of it.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "packet/record_io.h"
#include "packet/records.h"

namespace pakmeld::ops {

// Copies each of `names` (reader-file names from a packet) from sourceDir to
// targetDir. Only bare names are copied (packet::isBareFileName); a name equal,
// ignoring case, to one of `protectedNames` is skipped like a missing file. The
// source is found without regard to case (an exact match first); one that is a
// symbolic link or no plain file counts as missing. The copy keeps the source's
// name and replaces any file of targetDir whose name differs from it only by case
// (copyFileReplacing). False when a copy was attempted and failed; the others are
// still made.
[[nodiscard]] bool copyReaderFiles(const std::vector<std::string>& names, const std::filesystem::path& sourceDir,
                                   const std::filesystem::path& targetDir,
                                   const std::vector<std::string>& protectedNames = {});

struct InfHeaderResult {
    bool written = false;  // the 1230 bytes reached the output
    bool copied = true;    // no reader-file copy failed (a missing source is no failure)
};

// Copies the reader files the header names, as copyReaderFiles does, then writes
// the header with a zero reserved tail.
[[nodiscard]] InfHeaderResult writeInfHeaderWithReaderFiles(packet::OutputFile& out, const packet::InfHeader& h,
                                                            const std::filesystem::path& sourceDir,
                                                            const std::filesystem::path& targetDir,
                                                            const std::vector<std::string>& protectedNames = {});

}  // namespace pakmeld::ops
