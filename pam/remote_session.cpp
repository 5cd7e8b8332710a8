#include "remote_session.h"

#include "text_prefix.h"

#include <security/pam_appl.h>

#include <unistd.h>

#include <array>
#include <cstdlib>

namespace vfp
{
namespace
{

constexpr std::array<const char *, 3> kSshVariables = {"SSH_CONNECTION", "SSH_CLIENT", "SSH_TTY"};

bool sameIgnoringCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return true;
}

bool isLoopbackAddress(std::string_view host)
{
    return host == "::1" || startsWith(host, "127.") || startsWith(host, "::ffff:127.");
}

bool sshVariableSet(pam_handle_t *pamh)
{
    for (const char *name : kSshVariables) {
        if (pam_getenv(pamh, name) != nullptr || std::getenv(name) != nullptr) {
            return true;
        }
    }
    return false;
}

} // namespace

bool isLocalHost(std::string_view host, std::string_view machineName)
{
    return host.empty() || sameIgnoringCase(host, "localhost") || isLoopbackAddress(host) ||
           (!machineName.empty() && sameIgnoringCase(host, machineName));
}

bool isRemoteSession(pam_handle_t *pamh)
{
    if (sshVariableSet(pamh)) {
        return true;
    }
    const void *item = nullptr;
    if (pam_get_item(pamh, PAM_RHOST, &item) != PAM_SUCCESS || item == nullptr) {
        return false;
    }
    std::array<char, 256> machine{};
    if (gethostname(machine.data(), machine.size() - 1) != 0) {
        machine[0] = '\0';
    }
    return !isLocalHost(static_cast<const char *>(item), machine.data());
}

} // namespace vfp
