// The module's entry points. Nothing here can throw: the module is built
// without exceptions and without the C++ runtime library.

#include "finger_session.h"
#include "interrupt_watch.h"
#include "module_args.h"
#include "remote_session.h"
#include "target_user.h"
#include "user_messages.h"

#include <security/pam_modules.h>

#define VFP_EXPORT __attribute__((visibility("default")))

namespace
{

int authenticate(pam_handle_t *pamh, const vfp::ModuleArgs &args)
{
    if (vfp::isRemoteSession(pamh)) {
        vfp::note(pamh, args, "skipped: remote session");
        return PAM_AUTHINFO_UNAVAIL;
    }
    vfp::TargetUser user;
    switch (vfp::findTargetUser(pamh, args.id, user)) {
    case vfp::UserCheck::Ok:
        break;
    case vfp::UserCheck::Unknown:
        vfp::note(pamh, args, "skipped: unknown user");
        return PAM_AUTHINFO_UNAVAIL;
    case vfp::UserCheck::IdTooLong:
        vfp::note(pamh, args, "skipped: user name too long for an id");
        return PAM_AUTHINFO_UNAVAIL;
    case vfp::UserCheck::NotTheCaller:
        vfp::note(pamh, args, "skipped: an unprivileged caller asks for another user");
        return PAM_AUTHINFO_UNAVAIL;
    }
    // The watch outlives the session: a SIGINT the host did not block is
    // handed back to it only after the connection is closed.
    vfp::InterruptWatch watch;
    vfp::FingerSession session(pamh, args, user, watch);
    const int result = session.run();
    vfp::note(pamh, args, "result for %s: %d", user.id.data(), result);
    return result;
}

} // namespace

extern "C" {

// PAM_SILENT is not heeded for the prompt: sudo passes it by default, and an
// unannounced finger wait looks like a hang. The "quiet" argument is the way
// to silence it.
VFP_EXPORT int pam_sm_authenticate(pam_handle_t *pamh, int /*flags*/, int argc,
                                   const char **argv) noexcept
{
    return authenticate(pamh, vfp::readModuleArgs(pamh, argc, argv));
}

// A finger grants no credentials of its own.
VFP_EXPORT int pam_sm_setcred(pam_handle_t *, int, int, const char **) noexcept
{
    return PAM_SUCCESS;
}

} // extern "C"
