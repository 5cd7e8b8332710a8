#pragma once

// The process exit status tells a script how the command ended. Keep in step
// with the --help text (command_line.cpp) and docs/vfingerprint-ctl.1.
enum class ExitStatus {
    Ok = 0,            // done: listed, enrolled, matched, deleted, renamed
    Failed = 1,        // no match, enrollment failed, or the change did not show
    Usage = 2,         // wrong command line
    NoService = 3,     // the service is not on the bus (or left it)
    NoDongle = 4,      // no dongle plugged in, or it was removed
    TimedOut = 5,      // no outcome in time; the operation was stopped
    BusError = 6,      // the bus refused or failed a call (e.g. access denied)
    UnknownStatus = 7, // the service sent a status code this tool does not know
    Interrupted = 130, // Ctrl-C; the operation was stopped
};

inline int toInt(ExitStatus s)
{
    return static_cast<int>(s);
}
