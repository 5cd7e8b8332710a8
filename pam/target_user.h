#pragma once

// The user to authenticate and the id the service knows the user's fingers by.

#include "module_args.h"

#include <security/pam_modules.h>
#include <sys/types.h>

#include <array>

namespace vfp
{

// The service refuses longer ids: they name no file.
inline constexpr size_t kMaxIdBytes = 255;

struct TargetUser {
    std::array<char, kMaxIdBytes + 1> id{}; // user name or decimal uid
    uid_t uid = 0;
};

enum class UserCheck {
    Ok,
    Unknown,      // no user name, or no such user
    IdTooLong,    // the name does not fit an id
    NotTheCaller, // an unprivileged program asks about someone else
};

// Reads PAM_USER (asking through the conversation when it is not set yet)
// and looks the user up. Only a privileged caller may ask about another user
// than itself, as with passwords: a lock screen verifies its own user.
UserCheck findTargetUser(pam_handle_t *pamh, IdKind idKind, TargetUser &user);

} // namespace vfp
