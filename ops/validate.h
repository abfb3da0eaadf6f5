// Destination validation: unpacks the chosen archive into work2, checks that it is
// a Blue Wave packet, offers the extension 999 and makes it the destination.
#pragma once

#include <string>

#include "base/rebuild_statistics.h"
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

// What a validation did: its unpack's statistics (the .DAT left packed, the opens
// of the archive); none when it stopped before the unpack.
struct ValidationResult {
    base::RebuildStatistics statistics;
};

// `chosenName` is the chooser's entry, a bare name in the work directory (empty
// when none was chosen, which ends as an invalid packet). Hiding and closing the
// chooser are the caller's; everything between is done here, DestName set on
// every path. Nothing is thrown. work2 records the archive it came from
// (work_copy.h), under the name that becomes the destination. `records`
// says whether a merge may append to what work2 holds (archive.h).
//
// The destination's .DAT is left packed in work2 wherever the session's key
// vouches for its member's stream, or, with `records` other than Skip, where one
// inflate finds a BBS's stream whole (UnpackOptions, archive.h), for every host: a
// merge needs only its length and the rebuild continues the member, a purge reads
// the texts through a fill of the file (rebuild/packed_fill.h), and a merge's
// rebuild over a work copy that stays leaves it packed again
// (WorkFiles::DatLeftPacked). Where that rebuild fails once the texts were given
// back, work2 is given up and the destination is chosen again.
ValidationResult validateDestinationPacket(Session& s, Host& h, const std::string& chosenName,
                                           ValidationLock lock = ValidationLock::Take,
                                           ScanRecords records = ScanRecords::Keep);

}  // namespace pakmeld::ops
