#pragma once

// The turn: an authentication through this module owns kTurnName on the bus
// while it runs, so that a second one (another terminal, a lock screen and
// sudo) skips at once instead of taking the sensor from the first. The name
// goes with the connection, which the module closes before it returns.
// Only this module takes turns, and it asks the service nothing before it
// has the turn: even a finger listing would end the first one's verification.

#include "auth_context.h"

namespace vfp
{

// True: go on (the turn is ours, or the bus knows no turn). False: skip;
// the decision is noted, and a busy sensor is told to the user.
bool takeTurn(AuthContext &auth);

} // namespace vfp
