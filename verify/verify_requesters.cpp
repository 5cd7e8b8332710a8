// The clients a verification serves: once every client that asked for the
// running verification has left the bus, nobody waits for its result and the
// dongle stops polling. A request sent without expecting a reply may have its
// result awaited on another connection: such a run is left to end as before.

#include "match_thread.h"
#include "tavik_log.h"
#include "test_dbus_service.h"

#include <QDBusConnectionInterface>
#include <QDBusServiceWatcher>

void TestDbusService::watchRequester(const QString &caller, bool newRun)
{
    if (newRun) {
        m_verifyRequesters.clear();
        m_watchRun = true;
    }
    if (caller.isEmpty()) {
        m_watchRun = false;
        return;
    }
    if (!m_verifyRequesters.contains(caller)) {
        m_verifyRequesters.append(caller);
    }
    m_requesterWatch->setWatchedServices(m_verifyRequesters);
    // The watch's match rule went out first, so a client gone before this
    // answer is one the watch would not announce any more.
    if (!m_requesterWatch->connection().interface()->isServiceRegistered(caller)) {
        requesterGone(caller);
    }
}

void TestDbusService::requesterGone(const QString &name)
{
    if (!m_verifyRequesters.removeOne(name)) {
        return;
    }
    m_requesterWatch->setWatchedServices(m_verifyRequesters);
    const bool stop = m_watchRun && m_verifyRequesters.isEmpty() && pMatchThread->isRunning() &&
                      pMatchThread->listening();
    TAVIK_INF("TestDbusService::requesterGone() name=%s stop=%d.\n", name.toUtf8().constData(),
              stop ? 1 : 0);
    // Nobody waits for this run's result any more: the dongle is not left
    // polling for a client that gave up without a StopVerify.
    if (stop) {
        stopVerification();
    }
}
