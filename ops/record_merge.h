// The record merge: folds the source packet unpacked in work1 into the working
// copy of the destination in work2, through the scratch area work3.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "ops/host.h"
#include "ops/session.h"
#include "ops/transfer_buffer.h"

namespace pakmeld::rebuild {
struct DeflatedCopy;  // rebuild/deflate_beside.h
}

namespace pakmeld::ops {

// Where a merged .FTI is deflated as it is written (rebuild/deflate_beside.h):
// `copy` holds the data once that deflate came out whole, and nothing otherwise,
// ready to hand to repackPacket.
struct IndexDeflate {
    std::filesystem::path path;
    std::vector<rebuild::DeflatedCopy> copy;
};

// Expects work1 to hold the source's members named by `baseName`, work2 the
// destination's, both sound by the rule book (ops/packet_rules.h), and work3 to exist. On return work2 holds the combined packet and
// work1 and work3 are cleared; the result is the message total of the combined
// packet. Throws OpError when the packet is damaged or a file operation fails:
// work2 is then exactly as it was before the call (the marker of an unfinished
// merge aside, which stays unless this call placed it and everything was undone).
// With `ftiDeflate`, the merged .FTI (from 1 MiB) is also deflated on every core as
// it is written, for the rebuild to take.
std::int64_t mergePacketFiles(const Session& s, Host& h, const std::string& baseName, TransferBuffer& buf,
                              IndexDeflate* ftiDeflate = nullptr);

}  // namespace pakmeld::ops
