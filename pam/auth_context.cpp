/*
 * Sends a setup call and waits up to kSetupMs for its answer, noting a skip naming `what` when
 * none came or, for succeeded(), when it was an error.
 */
#include "auth_context.h"

#include "user_messages.h"

namespace vfp
{
bool AuthContext::answered(sd_bus_message *call, PendingCall &pending, const char *what)
{
    // The predicate is always false, so only the answer, the deadline, Ctrl-C or a lost link ends
    // the wait.
    const WaitEnd end = link.callAndWait(call, pending, kSetupMs * 1000, deadlineAfterMs(kSetupMs),
                                         watch, [] { return false; });
    if (end != WaitEnd::Done) {
        note(pamh, args, "skipped: %s got no reply (%s)", what, waitEndName(end));
        return false;
    }
    return true;
}

bool AuthContext::succeeded(sd_bus_message *call, PendingCall &pending, const char *what)
{
    if (!answered(call, pending, what)) {
        return false;
    }
    if (pending.failed()) {
        note(pamh, args, "skipped: %s failed: %s", what, pending.errorName());
        return false;
    }
    return true;
}

} // namespace vfp
