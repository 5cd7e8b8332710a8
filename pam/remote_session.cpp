/*
 * Classifies the session by checking the PAM remote host, then the SSH variables, then logind, and
 * returns the first reason found; remoteName only labels the result for the log.
 */
#include "remote_session.h"

#include <security/pam_appl.h>
#include <systemd/sd-login.h>

#include <array>
#include <cstdlib>

namespace vfp
{
namespace
{

constexpr std::array<const char *, 3> kSshVariables = {"SSH_CONNECTION", "SSH_CLIENT", "SSH_TTY"};

bool sshVariableSet(pam_handle_t *pamh)
{
    for (const char *name : kSshVariables) {
        // Either environment is enough: a variable set only in the PAM environment, or only in the
        // process's own, makes the session remote.
        if (pam_getenv(pamh, name) != nullptr || std::getenv(name) != nullptr) {
            return true;
        }
    }
    return false;
}

bool remoteHost(pam_handle_t *pamh)
{
    const void *item = nullptr;
    // An unset PAM_RHOST or a failed lookup leaves the session local by this test.
    return pam_get_item(pamh, PAM_RHOST, &item) == PAM_SUCCESS && item != nullptr &&
           !isLocalHost(static_cast<const char *>(item));
}

// The session comes from the process's cgroup, which its user cannot leave;
// no session (a system service, no logind) is not remote.
bool remoteLoginSession()
{
    // Only a positive answer counts; zero and negative results, errors included, are treated as
    // local.
    return sd_session_is_remote(nullptr) > 0;
}

} // namespace

const char *remoteName(Remote remote)
{
    switch (remote) {
    case Remote::No:
        return "local";
    case Remote::Host:
        return "remote host";
    case Remote::SshVariable:
        return "ssh variable";
    case Remote::LoginSession:
        return "logind";
    }
    return "?";
}

bool isLocalHost(std::string_view host)
{
    return host.empty() || host == "localhost";
}

Remote remoteSession(pam_handle_t *pamh)
{
    if (remoteHost(pamh)) {
        return Remote::Host;
    }
    if (sshVariableSet(pamh)) {
        return Remote::SshVariable;
    }
    if (remoteLoginSession()) {
        return Remote::LoginSession;
    }
    return Remote::No;
}

} // namespace vfp
