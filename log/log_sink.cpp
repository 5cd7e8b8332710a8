/*
 * Decides once, from JOURNAL_STREAM, the device and inode of standard error and kLogAllVariable,
 * whether lines go to the journal and whether repeated poll lines are left out. chooseSink()
 * stores both answers in two globals, and toJournal(), leavesOutRepeats() and prefix() only read
 * them, so it must run before any of these.
 */
#include "log_sink.h"

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace tavik
{
namespace
{

// Written by chooseSink() before other threads exist, read-only afterwards.
bool g_bLeavesOutRepeats = false;

// Accepts only a non-empty run of decimal digits that fills [begin, end) and fits in 64 bits;
// "12x" stops early and fails, as does an overflow.
bool parseDecimal(const char *begin, const char *end, uint64_t *value)
{
    if (begin == end) {
        return false;
    }
    const auto [stop, error] = std::from_chars(begin, end, *value);
    return error == std::errc() && stop == end;
}

bool stderrIsJournal()
{
    struct stat st {
    };
    const char *stream = std::getenv("JOURNAL_STREAM");
    return stream && ::fstat(STDERR_FILENO, &st) == 0 &&
           namesStream(stream, static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino));
}

bool everyLineAsked()
{
    const char *value = std::getenv(kLogAllVariable);
    return value && *value && std::strcmp(value, "0") != 0;
}

} // namespace

namespace detail
{
bool g_bToJournal = false;
}

// Splits at the first colon. For "8:123" the parts 8 and 123 must equal device and inode. With no
// colon, an empty part or a second colon (which stays in the inode part), the result is false.
bool namesStream(const char *journalStream, uint64_t device, uint64_t inode)
{
    const char *end = journalStream + std::strlen(journalStream);
    const char *colon = std::strchr(journalStream, ':');
    uint64_t streamDevice = 0;
    uint64_t streamInode = 0;
    return colon && parseDecimal(journalStream, colon, &streamDevice) &&
           parseDecimal(colon + 1, end, &streamInode) && streamDevice == device &&
           streamInode == inode;
}

void chooseSink()
{
    detail::g_bToJournal = stderrIsJournal();
    g_bLeavesOutRepeats = detail::g_bToJournal && !everyLineAsked();
}

bool leavesOutRepeats()
{
    return g_bLeavesOutRepeats;
}

const char *prefix(Level level)
{
    if (!toJournal()) {
        return "";
    }
    switch (level) {
    case Level::Error:
        return "<3>";
    case Level::Warning:
        return "<4>";
    case Level::Info:
        return "<6>";
    case Level::Debug:
        return "<7>";
    }
    return "";
}

} // namespace tavik
