// The module's entry points. Nothing here can throw: the module is built
// without exceptions and without the C++ runtime library.

#include "auth_context.h"
#include "finger_tries.h"
#include "interrupt_watch.h"
#include "module_args.h"
#include "pam_turn.h"
#include "remote_session.h"
#include "service_client.h"
#include "target_user.h"
#include "user_messages.h"

#include <security/pam_modules.h>

#define VFP_EXPORT __attribute__((visibility("default")))

namespace
{

// The turn, then the service client's preparation, then the tries, all on
// one connection of the module's own. The client goes before the connection
// closes (its match slots belong to it).
int authenticateFinger(pam_handle_t *pamh, const vfp::ModuleArgs &args, const vfp::TargetUser &user,
                       vfp::InterruptWatch &watch)
{
    vfp::AuthContext auth(pamh, args, watch);
    if (!auth.link.open()) {
        vfp::note(pamh, args, "skipped: no system bus");
        return PAM_AUTHINFO_UNAVAIL;
    }
    if (!vfp::takeTurn(auth)) {
        return PAM_AUTHINFO_UNAVAIL;
    }
    vfp::ServiceClient client(auth, user);
    if (!client.prepare()) {
        return PAM_AUTHINFO_UNAVAIL;
    }
    return vfp::tryFingers(auth, client);
}

int authenticate(pam_handle_t *pamh, const vfp::ModuleArgs &args)
{
    const vfp::Remote remote = vfp::remoteSession(pamh);
    if (remote != vfp::Remote::No) {
        vfp::note(pamh, args, "skipped: remote session (%s)", vfp::remoteName(remote));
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
    // The watch outlives the connection: a SIGINT the host did not block is
    // handed back to it only after the connection is closed.
    vfp::InterruptWatch watch;
    const int result = authenticateFinger(pamh, args, user, watch);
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
