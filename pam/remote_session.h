#pragma once

// Whether the user sits at another machine: a finger on this machine's
// sensor would then be someone else's, and the prompt would wait for nothing.

#include <security/pam_modules.h>

#include <string_view>

namespace vfp
{

// PAM_RHOST naming another host, or SSH_CONNECTION, SSH_CLIENT or SSH_TTY set
// in the PAM or the process environment.
bool isRemoteSession(pam_handle_t *pamh);

// Unset or empty, "localhost", a 127.0.0.0/8 or ::1 address, or this
// machine's own name (`machineName`, compared without case).
bool isLocalHost(std::string_view host, std::string_view machineName);

} // namespace vfp
