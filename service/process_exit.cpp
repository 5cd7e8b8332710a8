/*
 * Turns SIGTERM and SIGINT into a Qt signal: the handler writes the signal number as one byte into
 * a socket pair, and a QSocketNotifier on the other end reads it on the event loop and emits
 * terminationRequested. Loss of the bus connection is passed on as busLost.
 */
#include "process_exit.h"

#include "tavik_log.h"

#include <QSocketNotifier>

#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{

// The handler may only write to a descriptor: the rest runs on the event loop.
int g_nSignalFds[2] = {-1, -1};

void onSignal(int signo)
{
    const unsigned char byte = static_cast<unsigned char>(signo);
    // The socket is non-blocking, so the handler never blocks when the buffer is full; a byte that
    // does not fit is dropped.
    const ssize_t ignored = ::write(g_nSignalFds[0], &byte, 1);
    (void)ignored;
}

} // namespace

ProcessExit::ProcessExit(QObject *parent) : QObject(parent) {}

ProcessExit::~ProcessExit() = default;

bool ProcessExit::watchSignals()
{
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, g_nSignalFds) != 0) {
        TAVIK_ERR("ProcessExit::watchSignals() socketpair failed.\n");
        return false;
    }
    m_notifier = new QSocketNotifier(g_nSignalFds[1], QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &ProcessExit::readSignal);

    struct sigaction action {
    };
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    // SA_RESTART keeps interrupted system calls elsewhere from failing with EINTR.
    action.sa_flags = SA_RESTART;
    return ::sigaction(SIGTERM, &action, nullptr) == 0 &&
           ::sigaction(SIGINT, &action, nullptr) == 0;
}

void ProcessExit::readSignal()
{
    unsigned char signo = 0;
    // An activation that yields anything other than one byte is ignored and the notifier stays
    // enabled.
    if (::read(g_nSignalFds[1], &signo, 1) != 1) {
        return;
    }
    TAVIK_INF("ProcessExit::readSignal() signal=%d.\n", static_cast<int>(signo));
    // One request is enough; a second signal while stopping changes nothing.
    m_notifier->setEnabled(false);
    Q_EMIT terminationRequested();
}

void ProcessExit::onBusDisconnected()
{
    TAVIK_ERR("ProcessExit::onBusDisconnected().\n");
    Q_EMIT busLost();
}
