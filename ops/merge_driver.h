// The Merge button: folds every selected source packet of the list into the
// destination, rebuilds the destination archive and offers to delete the sources.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/rebuild_statistics.h"
#include "ops/destination_change.h"
#include "ops/host.h"
#include "ops/packet_list.h"
#include "ops/session.h"

namespace pakmeld::ops {

// A source passed over because the destination holds its messages already.
struct AlreadyMerged {
    int entry = -1;         // its entry in the packet list
    std::string name;       // as the list names it
    std::int64_t mergedAt = 0;  // when its messages went in, seconds since the epoch
    // True when the destination's ledger listed it and the user answered No to
    // merging it again; false for a source that holds the same messages as one
    // merged earlier in this run (nothing was asked: it was said through the host).
    bool asked = false;
};

struct MergeOutcome {
    bool completed = false;  // at least one source merged and the archive rebuilt from work2
    std::int64_t total = 0;  // the destination's messages then; 0 unless completed
    // The run stopped or failed before its end (the reason went through the host).
    bool stopped = false;
    // Passed over and kept where they are, never deleted.
    std::vector<AlreadyMerged> alreadyMerged;
    int skippedInvalid = 0;  // sources refused by the rule book ("Source file is invalid"), never merged
    // What the rebuild of the destination did, with the deflates made for it, and
    // the unpacks of the destination's .XTI and of the sources.
    base::RebuildStatistics statistics;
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
// destination archive as it now is (work_copy.h). A source named twice
// (the same file by any name) is merged once, and so is a source that holds the
// same messages as another (merge_ledger.h). With the session's key, the rebuilt
// archive lists the sources merged into it, and a later run asks
// (Question::MergeAgain) before it merges one of them again; one not merged again
// is kept where it is, whatever the deletion.
// `held`: the run's change of the destination, begun by a caller that holds it for
// the whole run (destination_change.h); null: the merge begins its own.
MergeOutcome mergePackets(Session& s, Host& h, PacketList& files, SourceDeletion deletion = SourceDeletion::Ask,
                          DestinationChange* held = nullptr);

}  // namespace pakmeld::ops
