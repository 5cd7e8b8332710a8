/*
 * Runs an enrollment. It lists the user's fingers first, subscribes to EnrollStatus and starts
 * Enroll. It then loops on the waiter, redrawing the progress bar for each progress status until
 * some other event ends the loop. A final status is turned into text and an exit status by
 * enrollOutcome. Any other event kind goes to endUnfinished, which is given StopEnroll to end the
 * operation in the service.
 */
#include "enroll_command.h"

#include "console.h"
#include "finger_list.h"
#include "progress_bar.h"
#include "service_link.h"
#include "status_codes.h"
#include "status_text.h"
#include "status_waiter.h"
#include "unfinished_wait.h"

namespace
{

// The service may store the finger under another name (when the dongle
// already holds the requested one); the name appended to the list tells.
void tellStoredName(ServiceLink &link, const QString &id, const QStringList &before)
{
    const FingerList after = fetchFingers(link, id);
    // A failed lookup or an unchanged count only earns a note; the exit status stays the one
    // enrollOutcome chose.
    if (after.failure || after.names.size() <= before.size()) {
        printLine(QStringLiteral("Note: the finger list of %1 did not grow.").arg(id));
        return;
    }
    printLine(QStringLiteral("Listed for %1 as \"%2\".").arg(id, after.names.last()));
}

int finish(ServiceLink &link, const QString &id, const QStringList &before,
           const StatusWaiter::Event &event)
{
    const StatusOutcome outcome = enrollOutcome(event.code, event.msg);
    printLine(outcome.text);
    if (outcome.exit == ExitStatus::Ok)
        tellStoredName(link, id, before);
    return toInt(outcome.exit);
}

} // namespace

int runEnroll(ServiceLink &link, InterruptNotifier &interrupts, const QString &id,
              const QString &name, std::chrono::seconds timeout)
{
    const FingerList before = fetchFingers(link, id);
    if (before.failure)
        return report(*before.failure);
    // Subscribing before calling Enroll means the waiter is already listening when the first
    // status can be sent.
    StatusWaiter waiter(link.bus(), QStringLiteral("EnrollStatus"), id, interrupts);
    if (!waiter.subscribe())
        return report({ExitStatus::BusError, QStringLiteral("cannot subscribe to EnrollStatus")});
    if (auto failure = failureOf(link.call(QStringLiteral("Enroll"), {id, name})))
        return report(*failure);
    printLine(
        QStringLiteral("Enrolling \"%1\" for %2: touch the sensor, lift the finger, and repeat "
                       "until enrollment is complete.")
            .arg(name, id));

    ProgressBar bar(stdout);
    for (;;) {
        const StatusWaiter::Event event = waiter.next(timeout);
        if (event.kind == StatusWaiter::Event::Kind::Status && event.code == STATUS_PROGRESS) {
            bar.show(progressPercent(event.msg));
            continue;
        }
        // The bar's line is closed before any other output, whatever ended the wait.
        bar.finish();
        if (event.kind != StatusWaiter::Event::Kind::Status)
            return endUnfinished(link, event.kind, QStringLiteral("StopEnroll"),
                                 QStringLiteral("enrollment"), timeout);
        return finish(link, id, before.names, event);
    }
}
