// A packet of member files made from the parts of one fuzz input, and the
// checks that every packet written by a merge or a purge must pass.
#pragma once

#include <array>
#include <map>
#include <string>

#include "fuzz/fuzz_support.h"
#include "ops/session.h"

namespace pakmeld::fuzz {

// The member names that piece i of a packet input becomes, in order.
inline constexpr std::array<const char*, 6> kPacketMembers{"duskmoor.inf", "duskmoor.mix", "duskmoor.fti",
                                                            "duskmoor.dat", "duskmoor.xti", "newfiles.bw"};

// Writes the parts from `first` on into `dir`: a missing or all-but-missing part
// (the input ran out) is a missing member. Returns the index after the last part used.
std::size_t writePacket(const std::vector<std::string_view>& parts, std::size_t first, const fs::path& dir);

// Every file of `dir` by name with its content; hidden files and directories too.
std::map<std::string, std::string> filesOf(const fs::path& dir);

// A session over `root`: the packets in root/packets, the work areas in root/app.
ops::Session sessionIn(const fs::path& root);

// The index invariants of a packet written by this program: the .FTI holds one
// header per message the .MIX counts, msghptr points at each area's first, the
// .XTI one entry per header, and (when `textsBackToBack`) the texts follow one
// another in .FTI order from the start of the .DAT, which they fill exactly.
void requireWrittenPacket(const fs::path& dir, bool textsBackToBack);

}  // namespace pakmeld::fuzz
