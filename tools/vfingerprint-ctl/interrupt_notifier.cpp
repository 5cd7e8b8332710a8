/*
 * Forwards SIGINT and SIGTERM through a socket pair. The handler writes one byte to one end, and a
 * socket notifier on the other end wakes the event loop, which records the interrupt and emits
 * interrupted().
 */
#include "interrupt_notifier.h"

#include <QSocketNotifier>

#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

namespace
{

int g_nWakeFds[2] = {-1, -1};

extern "C" void onSignal(int signo)
{
    // Only async-signal-safe calls here; the rest happens on the event loop.
    std::signal(signo, SIG_DFL);
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = write(g_nWakeFds[0], &byte, 1);
}

} // namespace

InterruptNotifier::InterruptNotifier()
{
    // If the pair cannot be made, no handlers are installed and the signals keep their default
    // effect.
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_nWakeFds) != 0)
        return;
    notifier_ = new QSocketNotifier(g_nWakeFds[1], QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, &InterruptNotifier::onReadable);
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
}

InterruptNotifier::~InterruptNotifier()
{
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
}

void InterruptNotifier::onReadable()
{
    char byte = 0;
    if (read(g_nWakeFds[1], &byte, 1) != 1)
        return;
    pending_ = true;
    emit interrupted();
}
