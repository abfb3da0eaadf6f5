// The work areas: clearing work1 and work3. What work2 holds is on its record
// (ops/work_copy.h).
#pragma once

#include "ops/session.h"

namespace pakmeld::ops {

// Deletes every file of work1 and work3 and removes both directories. Every
// failure is passed over: a missing directory, a file that can't go, a directory
// that still holds something (it stays). work2 is not touched.
void clearWorkAreas(const Session& session);

}  // namespace pakmeld::ops
