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
    int skippedInvalid = 0;  // sources refused by the rule book ("Source file is invalid"), never merged
};

// When the merged sources are deleted. Ask: the closing question decides, after
// the rebuild. Agreed: the caller agreed beforehand (pakmeld-cli --delete-sources),
// so no question is asked. Either way the deletion is recorded beside the archive
// before it starts (pending_deletion.h), so that a crash can't lead to a second merge.
enum class SourceDeletion { Ask, Agreed };

// Every stop and failure is shown through the host; nothing is thrown. The
// outcome is for callers without a window (the window reads the host). The run
// holds the destination's lock throughout, and stops with "Please reselect
// destination file." before changing anything when work2 is not the packet of the
// destination archive as it now is (work_copy_origin.h). A source named twice
// (the same file by any name) is merged once.
MergeOutcome mergePackets(Session& s, Host& h, PacketList& files, SourceDeletion deletion = SourceDeletion::Ask);

}  // namespace pakmeld::ops
