/*
 * Looks up the user PAM names and fills a TargetUser with the uid and the service id, either the
 * decimal uid or the user name depending on idKind. Each failure maps to its own UserCheck value.
 */
#include "target_user.h"

#include <security/pam_ext.h>
#include <security/pam_modutil.h>

#include <pwd.h>
#include <unistd.h>

#include <cstdio>

namespace vfp
{

UserCheck findTargetUser(pam_handle_t *pamh, IdKind idKind, TargetUser &user)
{
    const char *name = nullptr;
    if (pam_get_user(pamh, &name, nullptr) != PAM_SUCCESS || name == nullptr || name[0] == '\0') {
        return UserCheck::Unknown;
    }
    const passwd *pw = pam_modutil_getpwnam(pamh, name);
    if (pw == nullptr) {
        return UserCheck::Unknown;
    }
    const uid_t self = geteuid();
    // With effective uid 0 any user may be looked up; any other caller only gets a result for its
    // own uid.
    if (self != 0 && pw->pw_uid != self) {
        return UserCheck::NotTheCaller;
    }
    user.uid = pw->pw_uid;
    const int written = idKind == IdKind::Uid
                            ? std::snprintf(user.id.data(), user.id.size(), "%lu",
                                            static_cast<unsigned long>(pw->pw_uid))
                            : std::snprintf(user.id.data(), user.id.size(), "%s", pw->pw_name);
    // snprintf returns the length it needed, so a 256-byte name gives 256 and is refused: at most
    // 255 bytes fit beside the terminating zero.
    if (written < 0 || static_cast<size_t>(written) >= user.id.size()) {
        return UserCheck::IdTooLong;
    }
    return UserCheck::Ok;
}

} // namespace vfp
