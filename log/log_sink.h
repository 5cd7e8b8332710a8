#pragma once

// Where the log goes, decided once at start. Standard error anywhere but the
// journal gets every line exactly as it always did. When standard error is
// the journal's stream for the unit, every line begins with its priority in
// the form the journal reads and strips ("<7>"), and the lines of a touch
// poll that repeats the poll before it are left out (poll_wait.h), unless
// the unit asks for every line.

#include <cstdint>

namespace tavik
{

// Syslog priorities, the numbers the journal reads from a "<N>" prefix.
enum class Level { Error = 3, Warning = 4, Info = 6, Debug = 7 };

// Set to anything but "" or "0" in the service's environment (a unit
// drop-in), it has every line written under the journal too.
inline constexpr char kLogAllVariable[] = "VFINGERPRINT_LOG_ALL";

// Looks at JOURNAL_STREAM, at descriptor 2 and at kLogAllVariable. Called
// once at start, before any other thread runs; never called, the log is
// written as to a terminal.
void chooseSink();

namespace detail
{
extern bool g_bToJournal;
}

// Standard error is the journal's stream.
inline bool toJournal()
{
    return detail::g_bToJournal;
}
// Under the journal without kLogAllVariable: repeated polls are left out and
// summed up instead.
bool leavesOutRepeats();

// "<3>", "<4>", "<6>" or "<7>" under the journal, "" anywhere else (for
// lines not written through tavik_log.h).
const char *prefix(Level level);

// JOURNAL_STREAM as systemd sets it, "DEVICE:INODE" in decimal, compared with
// the device and inode of standard error (as libsystemd does it).
bool namesStream(const char *journalStream, uint64_t device, uint64_t inode);

} // namespace tavik
