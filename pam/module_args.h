#pragma once

// The module's arguments from the PAM configuration line.

#include <security/pam_modules.h>

#include <string_view>

namespace vfp
{

enum class IdKind { Name, Uid };

struct ModuleArgs {
    unsigned timeoutSeconds = 30; // per try, and for the wait for a turn
    unsigned maxTries = 3;
    IdKind id = IdKind::Name;
    bool quiet = false; // no informational messages
    bool debug = false; // decisions to syslog
};

inline constexpr unsigned kMaxTimeoutSeconds = 3600;
inline constexpr unsigned kMaxTries = 100;

enum class ArgNote {
    Ok,
    Unknown,     // not an argument of this module: ignored
    BadTimeout,  // the default applies
    BadMaxTries, // the default applies
    BadId,       // the default applies
};

// Applies one argument to `args`; a bad value puts the default back.
ArgNote applyArg(std::string_view arg, ModuleArgs &args);

// "timeout=" and "max-tries=" values: decimal digits only, any number of them
// (leading zeros allowed), within [min, max]. False for anything else.
bool parseBoundedNumber(std::string_view text, unsigned min, unsigned max, unsigned &value);

// All arguments; unknown ones and bad values are logged through pam_syslog.
ModuleArgs readModuleArgs(pam_handle_t *pamh, int argc, const char **argv);

} // namespace vfp
