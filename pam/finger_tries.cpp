/*
 * Runs the tries in order on a prepared ServiceClient and turns each try's end into either another
 * try or the PAM result; only NoMatch goes round the loop again, and every other end returns at
 * once.
 */
#include "finger_tries.h"

#include "user_messages.h"

namespace vfp
{

int tryFingers(AuthContext &auth, ServiceClient &client)
{
    const ModuleArgs &args = auth.args;
    for (unsigned attempt = 1; attempt <= args.maxTries; ++attempt) {
        // Seconds become milliseconds in 64 bits; at the 3600-second cap that is 3 600 000 ms.
        const TryEnd end = client.tryOnce(args.timeoutSeconds * 1000ull);
        note(auth.pamh, args, "try %u of %u ended: %s", attempt, args.maxTries, tryEndName(end));
        switch (end) {
        case TryEnd::Match:
            return PAM_SUCCESS;
        case TryEnd::NoMatch:
            tellError(auth.pamh, kNotRecognised);
            break;
        case TryEnd::NoDevice:
        case TryEnd::OwnerGone:
            return PAM_AUTHINFO_UNAVAIL;
        case TryEnd::TimedOut:
            client.stopVerify();
            tellError(auth.pamh, kTimedOut);
            return PAM_AUTHINFO_UNAVAIL;
        case TryEnd::Interrupted:
        case TryEnd::Failed:
            client.stopVerify();
            return PAM_AUTHINFO_UNAVAIL;
        }
    }
    return PAM_AUTH_ERR;
}

} // namespace vfp
