/*
 * Parses the configuration arguments one at a time into a ModuleArgs that starts at its defaults.
 * applyArg sets one field per argument and returns a note, which readModuleArgs turns into a
 * syslog line; numeric values go through parseBoundedNumber. A later argument with the same key
 * overrides an earlier one.
 */
#include "module_args.h"

#include "text_prefix.h"

#include <security/pam_ext.h>
#include <syslog.h>

namespace vfp
{
namespace
{

// Keys include their '=', so "timeout" alone or "timeoutx=5" does not match, while "timeout=" with
// nothing after yields an empty value that parseBoundedNumber rejects.
bool takeValue(std::string_view arg, std::string_view key, std::string_view &value)
{
    if (!startsWith(arg, key)) {
        return false;
    }
    value = afterPrefix(arg, key);
    return true;
}

} // namespace

bool parseBoundedNumber(std::string_view text, unsigned min, unsigned max, unsigned &value)
{
    if (text.empty()) {
        return false;
    }
    // Accumulating with a cap keeps any number of digits from overflowing.
    unsigned long long n = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        n = n * 10 + static_cast<unsigned>(c - '0');
        // With max 3600, "99999999999999999999" reaches 9999 and is held at 3601; each later digit
        // gives at most 36019 before the cap applies again. n therefore stays small, and 3601 then
        // fails the range check.
        if (n > max) {
            n = static_cast<unsigned long long>(max) + 1;
        }
    }
    if (n < min || n > max) {
        return false;
    }
    value = static_cast<unsigned>(n);
    return true;
}

ArgNote applyArg(std::string_view arg, ModuleArgs &args)
{
    std::string_view value;
    if (arg == "quiet") {
        args.quiet = true;
        return ArgNote::Ok;
    }
    if (arg == "debug") {
        args.debug = true;
        return ArgNote::Ok;
    }
    // A fresh ModuleArgs, so a bad value restores the built-in default rather than a value an
    // earlier argument had set.
    const ModuleArgs defaults;
    if (takeValue(arg, "timeout=", value)) {
        if (parseBoundedNumber(value, 1, kMaxTimeoutSeconds, args.timeoutSeconds)) {
            return ArgNote::Ok;
        }
        args.timeoutSeconds = defaults.timeoutSeconds;
        return ArgNote::BadTimeout;
    }
    if (takeValue(arg, "max-tries=", value)) {
        if (parseBoundedNumber(value, 1, kMaxTries, args.maxTries)) {
            return ArgNote::Ok;
        }
        args.maxTries = defaults.maxTries;
        return ArgNote::BadMaxTries;
    }
    if (takeValue(arg, "id=", value)) {
        if (value == "name" || value == "uid") {
            args.id = value == "name" ? IdKind::Name : IdKind::Uid;
            return ArgNote::Ok;
        }
        args.id = defaults.id;
        return ArgNote::BadId;
    }
    return ArgNote::Unknown;
}

ModuleArgs readModuleArgs(pam_handle_t *pamh, int argc, const char **argv)
{
    ModuleArgs args;
    for (int i = 0; i < argc; ++i) {
        switch (applyArg(argv[i], args)) {
        case ArgNote::Ok:
            break;
        case ArgNote::Unknown:
            pam_syslog(pamh, LOG_ERR, "unknown argument ignored: %s", argv[i]);
            break;
        case ArgNote::BadTimeout:
            // args already holds the restored default here, so the message shows the value
            // actually used.
            pam_syslog(pamh, LOG_ERR, "bad value, default %u s used: %s", args.timeoutSeconds,
                       argv[i]);
            break;
        case ArgNote::BadMaxTries:
            pam_syslog(pamh, LOG_ERR, "bad value, default %u used: %s", args.maxTries, argv[i]);
            break;
        case ArgNote::BadId:
            pam_syslog(pamh, LOG_ERR, "bad value, default id=name used: %s", argv[i]);
            break;
        }
    }
    return args;
}

} // namespace vfp
