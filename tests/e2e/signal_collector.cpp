/*
 * Turns each EnrollStatus, VerifyStatus and Touch signal into a BusSignal and appends it to
 * received in arrival order, once subscribe has connected them.
 */
#include "signal_collector.h"

#include "bus_names.h"

namespace e2e
{

bool SignalCollector::subscribe(QDBusConnection &bus)
{
    bool ok = true;
    for (const char *member : {"EnrollStatus", "VerifyStatus", "Touch"}) {
        // The connect call comes before && ok, so the later members still get connected after one
        // fails; the result is false if any connect failed.
        ok = bus.connect(QString(), QString(), kInterface, QString::fromLatin1(member), this,
                         SLOT(onSignal(QDBusMessage))) &&
             ok;
    }
    return ok;
}

void SignalCollector::onSignal(const QDBusMessage &message)
{
    const QList<QVariant> args = message.arguments();
    BusSignal s;
    s.member = message.member();
    s.id = args.value(0).toString();
    if (s.member == QLatin1String("Touch")) {
        // Touch's second argument is a bool, stored as code 1 or 0, and it leaves msg empty.
        s.code = args.value(1).toBool() ? 1 : 0;
    } else {
        s.code = args.value(1).toInt();
        s.msg = args.value(2).toString();
    }
    received.push_back(s);
}

} // namespace e2e
