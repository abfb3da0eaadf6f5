// The purge: removes from the destination packet every message whose age in
// days has reached a number the user gives, and rebuilds the archive.
#pragma once

#include <cstdint>

#include "base/rebuild_statistics.h"
#include "ops/clock.h"
#include "ops/destination_change.h"
#include "ops/host.h"
#include "ops/session.h"

namespace pakmeld::ops {

// The Purge button: asks for the number of days and for confirmation, then runs
// purgePacketDays. Every failure is shown through the host; nothing is thrown.
void purgePacket(Session& s, Host& h, const Clock& clock);

// The purge from the point where the number of days is known: no input box and
// no confirmation. Keeps each message younger than `days`. When it stops (a
// check, a damaged packet, a failed read, write, rename or rebuild) the user is
// told, and the archive and work2 are as they were, except that work2 may hold
// the re-extracted .XTI. `held`: the run's change of the destination, begun by a
// caller that holds it for the whole run (destination_change.h); null: the purge
// begins its own.
struct PurgeOutcome {
    bool done = false;  // the purged archive is in place
    // What the unpack of the .XTI, the fill of a .DAT left packed and the rebuild
    // did, as far as the purge went.
    base::RebuildStatistics statistics;
};
PurgeOutcome purgePacketDays(Session& s, Host& h, const Clock& clock, double days, DestinationChange* held = nullptr);

struct PurgeCount {
    std::int64_t total = 0;  // messages counted by the .MIX
    std::int64_t kept = 0;   // messages a purge with these days would keep
};

// What a purge would keep, read from work2 alone: nothing is written, extracted
// or created. Throws OpError when a purge would stop (no destination, a member
// missing, a damaged packet, a failed read).
PurgeCount countPurge(const Session& s, const Clock& clock, double days);

}  // namespace pakmeld::ops
