// Destination validation: unpacks the chosen archive into work2, checks that it is
// a Blue Wave packet, offers the extension 999 and makes it the destination.
#pragma once

#include <string>

#include "ops/host.h"
#include "ops/session.h"

namespace pakmeld::ops {

// `chosenName` is the chooser's entry, a bare name in the work directory (empty
// when none was chosen, which ends as an invalid packet). Hiding and closing the
// chooser are the caller's; everything between is done here, DestName set on
// every path. Nothing is thrown.
void validateDestinationPacket(Session& s, Host& h, const std::string& chosenName);

}  // namespace pakmeld::ops
