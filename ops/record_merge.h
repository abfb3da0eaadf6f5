// The record merge: folds the source packet unpacked in work1 into the working
// copy of the destination in work2, through the scratch area work3.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "ops/archive.h"
#include "ops/host.h"
#include "ops/session.h"
#include "ops/transfer_buffer.h"

namespace pakmeld::rebuild {
struct DeflatedCopy;  // rebuild/deflate_beside.h
}

namespace pakmeld::ops {

// What a merge deflates while its steps run, for the rebuild after it to take: the
// merged .FTI as it is written (rebuild/deflate_beside.h) into `indexPath`, and the
// source's texts as the continuation of the destination's .DAT
// (rebuild/continuation_beside.h) into `textsPath`. `copies` holds the data of
// those that came out whole, ready to hand to repackPacket.
struct MergeDeflates {
    std::filesystem::path indexPath;
    std::filesystem::path textsPath;
    std::vector<rebuild::DeflatedCopy> copies;
    // What work2's record knows of its files' streams: where the .DAT's may be continued.
    WorkStreams streams;
};

// Expects work1 to hold the source's members named by `baseName`, work2 the
// destination's, both sound by the rule book (ops/packet_rules.h), and work3 to exist. On return work2 holds the combined packet and
// work1 and work3 are cleared; the result is the message total of the combined
// packet. Throws OpError when the packet is damaged or a file operation fails:
// work2 is then exactly as it was before the call (the marker of an unfinished
// merge aside, which stays unless this call placed it and everything was undone).
// With `deflates`, the merged .FTI (from 1 MiB) is also deflated on every core as
// it is written, and the source's texts while the steps run, before they are
// appended, for the rebuild to take.
std::int64_t mergePacketFiles(const Session& s, Host& h, const std::string& baseName, TransferBuffer& buf,
                              MergeDeflates* deflates = nullptr);

}  // namespace pakmeld::ops
