#pragma once

// Whether the user sits at another machine: a finger on this machine's
// sensor would then be someone else's, and the prompt would wait for nothing.

#include <security/pam_modules.h>

#include <string_view>

namespace vfp
{

enum class Remote {
    No,
    Host,         // PAM_RHOST names a host that is not this one
    SshVariable,  // SSH_CONNECTION, SSH_CLIENT or SSH_TTY is set
    LoginSession, // logind calls the calling process's session remote
};
const char *remoteName(Remote remote); // for the debug log

// PAM_RHOST, then SSH_CONNECTION, SSH_CLIENT and SSH_TTY in the PAM and the
// process environment, then logind's record of the session the calling
// process belongs to (a user can clear the environment before su; xrdp, VNC
// and XDMCP sessions never set it, but logind records them as remote).
Remote remoteSession(pam_handle_t *pamh);

// Only an unset or empty host, or exactly "localhost", is this machine. An
// address or a name that merely looks local (127.0.0.1, 127.x.example, this
// machine's own name) may come from a DNS record someone else controls, or
// from a client that reached this host through the loopback (a proxy, a
// forwarded port): either way not someone at the sensor.
bool isLocalHost(std::string_view host);

} // namespace vfp
