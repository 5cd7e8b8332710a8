#pragma once

// What the parts of one authentication share: the PAM handle (for messages
// and the log), the arguments, the watch for Ctrl-C and the module's own bus
// connection, with the step that every call made before the prompt takes.

#include "bus_link.h"
#include "interrupt_watch.h"
#include "module_args.h"

#include <security/pam_modules.h>

namespace vfp
{

// How long each call before the prompt may take.
inline constexpr uint64_t kSetupMs = 5000;

struct AuthContext {
    AuthContext(pam_handle_t *pamh, const ModuleArgs &args, InterruptWatch &watch)
        : pamh(pamh), args(args), watch(watch)
    {
    }

    // A call made before the prompt (the skip checks, the turn, Claim):
    // sends it and waits up to kSetupMs for its answer, bus activation of the
    // service included; the user has been told nothing yet. False, noted as
    // a skip naming `what`, when it could not be sent or got no answer.
    bool answered(sd_bus_message *call, PendingCall &pending, const char *what);
    // The same, and the answer is a reply, not an error.
    bool succeeded(sd_bus_message *call, PendingCall &pending, const char *what);

    pam_handle_t *const pamh;
    const ModuleArgs &args;
    InterruptWatch &watch;
    BusLink link;
};

} // namespace vfp
