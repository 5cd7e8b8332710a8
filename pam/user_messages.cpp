/*
 * Sends user-facing text through PAM and debug notes to syslog, each gated by its module argument.
 */
#include "user_messages.h"

#include <security/pam_ext.h>
#include <syslog.h>

#include <cstdarg>

namespace vfp
{

void tellInfo(pam_handle_t *pamh, const ModuleArgs &args, const char *text)
{
    if (!args.quiet) {
        // Passed as an argument to "%s", so a percent sign in the text is shown as it is.
        pam_info(pamh, "%s", text);
    }
}

void tellError(pam_handle_t *pamh, const char *text)
{
    pam_error(pamh, "%s", text);
}

void note(pam_handle_t *pamh, const ModuleArgs &args, const char *format, ...)
{
    if (!args.debug) {
        return;
    }
    va_list ap;
    va_start(ap, format);
    pam_vsyslog(pamh, LOG_DEBUG, format, ap);
    va_end(ap);
}

} // namespace vfp
