// Destination validation: unpacks the chosen archive into work2, checks that it is
// a Blue Wave packet, offers the extension 999 and makes it the destination.
#pragma once

#include <string>

#include "ops/archive.h"
#include "ops/host.h"
#include "ops/session.h"

namespace pakmeld::ops {

// Whether validation begins the change of the chosen archive (destination_change.h:
// its lock, and what a run cut short left settled). Held: the caller began it for
// the whole run (pakmeld-cli), so validation takes no lock of its own. Only a
// caller that will neither rename the archive nor change it afterwards (a dry run)
// goes without.
enum class ValidationLock { Take, Held, None };

// Whether work2 gets the destination's .DAT unpacked. LeftPacked: when the
// session's key vouches for the member's stream, its bytes stay in the archive
// (UnpackOptions, archive.h): for a merge that rebuilds the archive before anything
// reads a text of work2, as the command-line merge does, or a purge that reads the
// texts only while it unpacks them (rebuild/packed_fill.h), as the command-line
// purge does. The rules need only its size.
enum class DestinationDat { Unpacked, LeftPacked };

// `chosenName` is the chooser's entry, a bare name in the work directory (empty
// when none was chosen, which ends as an invalid packet). Hiding and closing the
// chooser are the caller's; everything between is done here, DestName set on
// every path. Nothing is thrown. work2 records the archive it came from
// (work_copy_origin.h), under the name that becomes the destination. `records`
// says whether a merge may append to what work2 holds (archive.h).
void validateDestinationPacket(Session& s, Host& h, const std::string& chosenName,
                               ValidationLock lock = ValidationLock::Take, ScanRecords records = ScanRecords::Keep,
                               DestinationDat dat = DestinationDat::Unpacked);

}  // namespace pakmeld::ops
