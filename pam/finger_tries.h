#pragma once

// The retry policy: up to max-tries fingers, each given the try's timeout.
// A finger that does not match gets a word and another try; a timeout, no
// dongle, Ctrl-C, a failed call or a service that left ends the tries at
// once. Whatever ends a try while the verification may still run (time out,
// Ctrl-C, a failed call) sends StopVerify before the connection closes.

#include "auth_context.h"
#include "service_client.h"

namespace vfp
{

// A PAM result code: PAM_SUCCESS on a match, PAM_AUTH_ERR after max-tries
// fingers that did not match, PAM_AUTHINFO_UNAVAIL otherwise.
int tryFingers(AuthContext &auth, ServiceClient &client);

} // namespace vfp
