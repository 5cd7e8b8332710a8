// vfingerprint-fprint-bridge: serves net.reactivated.Fprint on the system bus
// for the fingerprint dongle, through com.nimbra.test.VFingerprint.

#include "bridge.h"
#include "tavik_log.h"

#include <csignal>

namespace
{

int onTerminate(sd_event_source *, const signalfd_siginfo *, void *userdata)
{
    static_cast<bridge::Bridge *>(userdata)->shutDown();
    return 0;
}

} // namespace

int main()
{
    // Under the journal, lines carry their priority.
    tavik::chooseSink();
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    sigprocmask(SIG_BLOCK, &signals, nullptr);
    // A client that disconnects while a reply is on its way is no reason to die.
    std::signal(SIGPIPE, SIG_IGN);

    sd_event *event = nullptr;
    if (sd_event_new(&event) < 0) {
        TAVIK_ERR("main() no event loop.\n");
        return 1;
    }
    const bridge::EventPtr loop(event);
    bridge::Bridge bridge(event);
    if (sd_event_add_signal(event, nullptr, SIGTERM, onTerminate, &bridge) < 0 ||
        sd_event_add_signal(event, nullptr, SIGINT, onTerminate, &bridge) < 0 || !bridge.start()) {
        return 1;
    }
    const int status = sd_event_loop(event);
    TAVIK_INF("main() end status=%d.\n", status);
    return status < 0 ? 1 : status;
}
