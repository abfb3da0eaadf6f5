// What the destination label's tooltip tells of the packet in the work copy:
// its BBS, its message total and each area with its message count.
#pragma once

#include <optional>

#include <QString>

#include "ops/packet_summary.h"
#include "ops/session.h"

namespace pakmeld::app {

// The tooltip for a summary, in rich text: the packet's own names are escaped.
QString destinationTooltip(const ops::PacketSummary& summary, bool italian);

// The summary of the destination's work copy; nullopt when there is no
// destination, when work2 is not the packet of the destination archive as it
// now is (unfinished, or from another archive: merge and purge would ask for a
// new choice), or when its members cannot be found under the base name.
std::optional<ops::PacketSummary> summarizeDestination(const ops::Session& session);

}  // namespace pakmeld::app
