/*
 * Runs one verification: subscribes to VerifyStatus before claiming the id and calling Verify, so
 * an early result is not missed, then waits for a single status and maps it to text and an exit
 * status.
 */
#include "verify_command.h"

#include "console.h"
#include "service_link.h"
#include "status_text.h"
#include "status_waiter.h"
#include "unfinished_wait.h"

int runVerify(ServiceLink &link, InterruptNotifier &interrupts, const QString &id,
              const QString &finger, std::chrono::seconds timeout)
{
    StatusWaiter waiter(link.bus(), QStringLiteral("VerifyStatus"), id, interrupts);
    // A failed subscription ends the command before the service is asked for anything.
    if (!waiter.subscribe())
        return report({ExitStatus::BusError, QStringLiteral("cannot subscribe to VerifyStatus")});
    // The service tags verification results with the claimed id.
    if (auto failure = failureOf(link.call(QStringLiteral("Claim"), {id, true})))
        return report(*failure);
    if (auto failure = failureOf(link.call(QStringLiteral("Verify"), {finger})))
        return report(*failure);
    printLine(QStringLiteral("Verifying for %1: lay a finger on the sensor.").arg(id));

    // Only the first status for the id is used.
    const StatusWaiter::Event event = waiter.next(timeout);
    // A timeout or an interrupt makes endUnfinished send StopVerify.
    if (event.kind != StatusWaiter::Event::Kind::Status)
        return endUnfinished(link, event.kind, QStringLiteral("StopVerify"),
                             QStringLiteral("verification"), timeout);
    const StatusOutcome outcome = verifyOutcome(event.code, event.msg);
    printLine(outcome.text);
    return toInt(outcome.exit);
}
