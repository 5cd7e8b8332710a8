/*
 * Turns a wait that ended without a status into the command's exit status, telling the service to
 * stop the operation only on a timeout or an interrupt.
 */
#include "unfinished_wait.h"

#include "console.h"
#include "service_link.h"

int endUnfinished(ServiceLink &link, StatusWaiter::Event::Kind why, const QString &stopMethod,
                  const QString &operation, std::chrono::seconds timeout)
{
    switch (why) {
    case StatusWaiter::Event::Kind::Status:
        // A status is the caller's to interpret; nothing to stop.
        return toInt(ExitStatus::UnknownStatus);
    case StatusWaiter::Event::Kind::ServiceGone:
        // The service is not called here, since it has left the bus.
        return report(
            {ExitStatus::NoService,
             QStringLiteral("the fingerprint service left the bus during %1").arg(operation)});
    case StatusWaiter::Event::Kind::TimedOut:
        // The stop call's result is not checked; the message and exit status follow regardless.
        link.call(stopMethod);
        printLine(
            QStringLiteral("No news within %1 s: %2 stopped.").arg(timeout.count()).arg(operation));
        return toInt(ExitStatus::TimedOut);
    case StatusWaiter::Event::Kind::Interrupted:
        link.call(stopMethod);
        printLine(QStringLiteral("Interrupted: %1 stopped.").arg(operation));
        return toInt(ExitStatus::Interrupted);
    }
    return toInt(ExitStatus::UnknownStatus);
}
