// The Merge button: folds every selected source packet of the list into the
// destination, rebuilds the destination archive and offers to delete the sources.
#pragma once

#include <cstdint>

#include "ops/host.h"
#include "ops/packet_list.h"
#include "ops/session.h"

namespace pakmeld::ops {

struct MergeOutcome {
    bool completed = false;  // at least one source merged and the archive rebuilt from work2
    std::int64_t total = 0;  // the destination's messages then; 0 unless completed
};

// Every stop and failure is shown through the host; nothing is thrown. The
// outcome is for callers without a window (the window reads the host).
MergeOutcome mergePackets(Session& s, Host& h, PacketList& files);

}  // namespace pakmeld::ops
