/*
 * The constructor reads the thread's mask and SIGINT's disposition, blocking SIGINT itself only
 * when it was neither blocked nor ignored. interrupted() peeks at the pending set when the block
 * is its own, and reads the signal off the signalfd when the block is the host's. The destructor
 * closes the fd and lifts only its own block.
 */
#include "interrupt_watch.h"

#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace vfp
{
namespace
{

// sa_handler shares storage with sa_sigaction, so SIG_IGN counts only when SA_SIGINFO is clear.
bool ignored(int signo)
{
    struct sigaction action {
    };
    if (sigaction(signo, nullptr, &action) != 0) {
        return false;
    }
    return (action.sa_flags & SA_SIGINFO) == 0 && action.sa_handler == SIG_IGN;
}

} // namespace

InterruptWatch::InterruptWatch()
{
    sigemptyset(&m_sigint);
    sigaddset(&m_sigint, SIGINT);
    sigset_t current;
    // Any early return leaves m_fd at -1, so fd() reports nothing watched and interrupted() stays
    // false.
    if (pthread_sigmask(SIG_BLOCK, nullptr, &current) != 0) {
        return;
    }
    m_hostBlocked = sigismember(&current, SIGINT) == 1;
    if (!m_hostBlocked) {
        if (ignored(SIGINT) || pthread_sigmask(SIG_BLOCK, &m_sigint, nullptr) != 0) {
            return;
        }
        m_blockedHere = true;
    }
    m_fd = signalfd(-1, &m_sigint, SFD_NONBLOCK | SFD_CLOEXEC);
}

InterruptWatch::~InterruptWatch()
{
    if (m_fd >= 0) {
        close(m_fd);
    }
    if (m_blockedHere) {
        pthread_sigmask(SIG_UNBLOCK, &m_sigint, nullptr);
    }
}

bool InterruptWatch::interrupted()
{
    if (m_fd < 0) {
        return false;
    }
    if (!m_hostBlocked) {
        sigset_t pending;
        return sigpending(&pending) == 0 && sigismember(&pending, SIGINT) == 1;
    }
    // The host deferred the signal; the user meant it for this wait.
    signalfd_siginfo info;
    return read(m_fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info);
}

} // namespace vfp
