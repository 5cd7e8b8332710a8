#pragma once

// What the user reads, through the program's conversation function.

#include "module_args.h"

#include <security/pam_modules.h>

namespace vfp
{

inline constexpr const char *kPlaceFinger = "Place your finger on the fingerprint sensor";
inline constexpr const char *kNotRecognised = "Fingerprint not recognised";
inline constexpr const char *kTimedOut = "Fingerprint timed out";
inline constexpr const char *kSensorBusy = "Fingerprint sensor in use by another authentication";

// PAM_TEXT_INFO, also under PAM_SILENT (sudo passes it, and a finger wait
// nobody announces looks like a hang); the "quiet" argument leaves it out.
void tellInfo(pam_handle_t *pamh, const ModuleArgs &args, const char *text);
// PAM_ERROR_MSG: why the password prompt comes next.
void tellError(pam_handle_t *pamh, const char *text);

// A decision to syslog, with the "debug" argument only.
void note(pam_handle_t *pamh, const ModuleArgs &args, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

} // namespace vfp
