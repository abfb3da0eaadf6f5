// The one rule book for a packet's consistency: destination validation, the merge
// (for each source and for the destination's work copy), the purge and
// `pakmeld-cli check` all hold a packet to these rules and to no others.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "ops/archive.h"

namespace pakmeld::ops {

struct RuleBreach {
    std::string rule;    // a short name, such as "mix-count-too-small"
    std::string where;   // the file, with the record counted from 1 where one is meant
    std::string detail;  // what was found there

    std::string line() const { return where + ": " + rule + ": " + detail; }
};

struct RuleReport {
    // Any one of these refuses the packet before anything changes.
    std::vector<RuleBreach> refusals;
    // What the operations mend as they rewrite (msghptr, a short .XTI, ...).
    std::vector<RuleBreach> warnings;

    bool sound() const { return refusals.empty(); }
};

// The rules over the members of the archive, as unpacking it found them: one
// member per bare name, and every member reached the work area (a destination is
// rebuilt from its work copy, and a source is never half used). A member that a
// later one of its name in its folder replaced is only warned of.
void checkArchiveMembers(const UnpackResult& unpacked, RuleReport& report);

// The rules over the unpacked files of the packet with base name `base` in `dir`:
// the required members, one file per name, whole .MIX and .FTI records, .MIX
// counts that add up to exactly the .FTI's records, no .MIX area number that
// repeats the one before it, and every text (msgptr and msglength read as unsigned
// 32-bit values) inside the .DAT. Throws OpError when a file can't be read: a
// failure of the system is not the packet's fault.
RuleReport checkPacketFiles(const std::filesystem::path& dir, const std::string& base);

// Both, the members' rules first: a packet just unpacked from `unpacked`'s archive into `dir`.
RuleReport checkUnpackedPacket(const UnpackResult& unpacked, const std::filesystem::path& dir, const std::string& base);

}  // namespace pakmeld::ops
