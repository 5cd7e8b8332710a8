#pragma once

// Notices Ctrl-C (SIGINT) while the module waits, without touching the host
// program's signal handlers:
//  - SIGINT blocked by the host (sudo blocks it while PAM runs): a signalfd
//    sees it pending and takes it, so the host goes on to the password
//    prompt as if nothing had been pressed;
//  - SIGINT not blocked and not ignored: it is blocked for the wait only, and
//    seen through the signalfd; it stays pending, so when the mask is put
//    back the host's own disposition acts on it (a handler runs, or the
//    program ends) once the module has stopped the verification;
//  - SIGINT ignored: there is nothing to watch.
// Only the calling thread's mask changes, and only while the object lives.

#include <signal.h>

namespace vfp
{

class InterruptWatch
{
public:
    InterruptWatch();
    ~InterruptWatch();
    InterruptWatch(const InterruptWatch &) = delete;
    InterruptWatch &operator=(const InterruptWatch &) = delete;

    // To poll for reading; -1 when nothing is watched.
    int fd() const { return m_fd; }
    // Call when fd() is readable: true when a SIGINT is pending.
    bool interrupted();

private:
    sigset_t m_sigint{};
    int m_fd = -1;
    bool m_hostBlocked = false;
    bool m_blockedHere = false;
};

} // namespace vfp
