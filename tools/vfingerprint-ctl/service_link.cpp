/*
 * Connects to the system bus, checks that the service is reachable, and sends blocking,
 * time-limited method calls to its object. check asks the bus daemon whether the service name has
 * an owner and, if not, whether the bus could start it. call and callOn address the service's
 * object. failureOf maps error replies to an exit status and a message that report prints.
 */
#include "service_link.h"

#include "bus_names.h"

#include <QDBusError>

#include <cstdio>

namespace
{

// The bus daemon answers at once; a service method may talk to the dongle.
constexpr int kBusDaemonTimeoutMs = 5000;
constexpr int kServiceCallTimeoutMs = 30000;

const QLatin1String kNotRunning("the fingerprint service com.nimbra.test.VFingerprint is not "
                                "running on the system bus");

QDBusMessage askBusDaemon(QDBusConnection &bus, const QString &method, const QVariant &arg)
{
    QDBusMessage msg = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
        QStringLiteral("org.freedesktop.DBus"), method);
    // An invalid QVariant means the daemon method takes no argument, as for ListActivatableNames.
    if (arg.isValid())
        msg.setArguments({arg});
    return bus.call(msg, QDBus::Block, kBusDaemonTimeoutMs);
}

} // namespace

int report(const Failure &failure)
{
    std::fprintf(stderr, "vfingerprint-ctl: %s\n", failure.message.toLocal8Bit().constData());
    return toInt(failure.exit);
}

ServiceLink::ServiceLink() : bus_(QDBusConnection::systemBus()) {}

std::optional<Failure> ServiceLink::check()
{
    if (!bus_.isConnected())
        return Failure{
            ExitStatus::NoService,
            QStringLiteral("cannot connect to the system bus: %1").arg(bus_.lastError().message())};
    const QDBusMessage owned =
        askBusDaemon(bus_, QStringLiteral("NameHasOwner"), QString(bus_names::kService));
    if (auto failure = failureOf(owned))
        return failure;
    // An owned name is enough; otherwise an activatable name also passes, since the bus starts the
    // service on the first call to it.
    if (owned.arguments().value(0).toBool())
        return std::nullopt;
    const QDBusMessage activatable =
        askBusDaemon(bus_, QStringLiteral("ListActivatableNames"), QVariant());
    if (auto failure = failureOf(activatable))
        return failure;
    if (activatable.arguments().value(0).toStringList().contains(bus_names::kService))
        return std::nullopt;
    return Failure{ExitStatus::NoService, kNotRunning};
}

QDBusMessage ServiceLink::call(const QString &method, const QList<QVariant> &args)
{
    return callOn(bus_names::kInterface, method, args);
}

// callOn lets runStatus reach org.freedesktop.DBus.Properties on the same object; call uses the
// service's own interface.
QDBusMessage ServiceLink::callOn(const QString &interface, const QString &method,
                                 const QList<QVariant> &args)
{
    QDBusMessage msg =
        QDBusMessage::createMethodCall(bus_names::kService, bus_names::kPath, interface, method);
    msg.setArguments(args);
    return bus_.call(msg, QDBus::Block, kServiceCallTimeoutMs);
}

std::optional<Failure> failureOf(const QDBusMessage &reply)
{
    if (reply.type() != QDBusMessage::ErrorMessage)
        return std::nullopt;
    // Denied access and timeouts end as bus errors, each with its own hint. An unknown service or
    // a lost connection counts as a missing service. Any other error shows its D-Bus name and
    // text.
    switch (QDBusError(reply).type()) {
    case QDBusError::AccessDenied:
        return Failure{ExitStatus::BusError,
                       QStringLiteral("the bus policy denies access to the fingerprint service "
                                      "(run as root or as a member of an admitted group)")};
    case QDBusError::ServiceUnknown:
    case QDBusError::Disconnected:
        return Failure{ExitStatus::NoService, kNotRunning};
    case QDBusError::NoReply:
    case QDBusError::Timeout:
        return Failure{
            ExitStatus::BusError,
            QStringLiteral("no answer from the bus in time: %1").arg(reply.errorMessage())};
    default:
        return Failure{ExitStatus::BusError,
                       QStringLiteral("%1: %2").arg(reply.errorName(), reply.errorMessage())};
    }
}
