/*
 * Records, with a steady-clock time, each EnrollStatus and VerifyStatus signal on the service's
 * interface and each NameOwnerChanged from the bus daemon. It does this over a named private
 * connection whose receiver object lives on the watcher's own thread. SignalStamper's slots append
 * under a mutex, and seen() hands out a copy, so the benchmark thread can read it while signals
 * keep arriving. BusWatcher owns the thread, the stamper and the connection, and waitFor re-reads
 * that copy until the caller's predicate holds or the deadline passes.
 */
#include "bus_watcher.h"

#include "service_names.h"

#include <QCoreApplication>
#include <QDBusConnection>

#include <thread>

namespace bench
{

std::vector<SeenSignal> SignalStamper::seen() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_seen;
}

void SignalStamper::clear()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_seen.clear();
}

void SignalStamper::add(SeenSignal s)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_seen.push_back(std::move(s));
}

void SignalStamper::onStatus(const QDBusMessage &message)
{
    // The time is taken before the arguments are unpacked, so the stamp is as close to delivery as
    // the slot gets.
    const auto at = Clock::now();
    const QList<QVariant> args = message.arguments();
    // QList::value yields an empty QVariant past the end, so a signal with fewer than three
    // arguments records code 0 and an empty msg instead of failing.
    add({at, message.member(), args.value(1).toInt(), args.value(2).toString()});
}

void SignalStamper::onNameOwnerChanged(const QString &name, const QString &,
                                       const QString &newOwner)
{
    // An empty new owner means the name was released, giving code 0; any owner gives 1.
    add({Clock::now(), QStringLiteral("NameOwnerChanged"), newOwner.isEmpty() ? 0 : 1, name});
}

BusWatcher::BusWatcher(const QString &busAddress) : m_stamper(std::make_unique<SignalStamper>())
{
    // The counter makes each watcher's connection name distinct, e.g. vfp-bench-watcher-1 then -2,
    // since connectToBus with a name already in use returns that existing connection.
    static int counter = 0;
    m_connectionName = QStringLiteral("vfp-bench-watcher-%1").arg(++counter);
    // The stamper moves to the running thread before any match is added, so every signal is
    // delivered there from the first one on.
    m_thread.start();
    m_stamper->moveToThread(&m_thread);
    QDBusConnection bus = QDBusConnection::connectToBus(busAddress, m_connectionName);
    bool ok = bus.isConnected();
    for (const char *member : {"EnrollStatus", "VerifyStatus"}) {
        // Each connect is evaluated before `&& ok`, so all matches are still attempted after one
        // fails.
        ok = bus.connect(QString(), QString(), QString::fromLatin1(vfp::kInterface),
                         QString::fromLatin1(member), m_stamper.get(),
                         SLOT(onStatus(QDBusMessage))) &&
             ok;
    }
    ok =
        bus.connect(QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                    QStringLiteral("org.freedesktop.DBus"), QStringLiteral("NameOwnerChanged"),
                    m_stamper.get(), SLOT(onNameOwnerChanged(QString, QString, QString))) &&
        ok;
    m_connected = ok;
}

BusWatcher::~BusWatcher()
{
    // The connection goes first so nothing new is queued for the stamper; wait() then blocks until
    // the thread's loop returns, before the members are destroyed.
    QDBusConnection::disconnectFromBus(m_connectionName);
    m_thread.quit();
    m_thread.wait();
}

bool BusWatcher::waitFor(const std::function<bool(const std::vector<SeenSignal> &)> &done,
                         std::chrono::milliseconds timeout) const
{
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        // Each check runs on a fresh copy taken under the mutex, and one check always happens,
        // even with a zero timeout.
        if (done(m_stamper->seen())) {
            return true;
        }
        if (Clock::now() > deadline) {
            return false;
        }
        // Main-thread events are dispatched too, and the 1 ms sleep keeps the loop from spinning.
        QCoreApplication::processEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

} // namespace bench
