#pragma once

// The turn: an authentication through this module owns kTurnName on the bus
// while it runs, so that a second one (another terminal, a lock screen and
// sudo) skips at once instead of taking the sensor from the first. The name
// goes with the connection, which the module closes before it returns.
// Only this module takes turns, and it asks the service nothing before it
// has the turn: even a finger listing would end the first one's verification.
//
// Root does not yield to a turn held by a connection of another user: any
// member of the verify-only role may own the name, and could otherwise hold
// it for ever so that every finger login, sudo and su included, skips. Root
// then goes on without the turn; the service serves the newest request, so
// the holder's own verification ends.

#include "auth_context.h"

namespace vfp
{

// True: go on (the turn is ours, the bus knows no turn, or root does not
// yield to this holder). False: skip; the decision is noted, and a busy
// sensor is told to the user.
bool takeTurn(AuthContext &auth);

} // namespace vfp
