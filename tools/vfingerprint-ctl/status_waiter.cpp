/*
 * Queues one chosen status signal of the service for a single id and hands the statuses out in
 * arrival order, waking a nested event loop whenever something changes. The constructor watches
 * for the service leaving the bus, subscribe routes the signal to onStatus, and next waits until a
 * status is queued, an interrupt is pending, the service has left or the timeout runs out.
 */
#include "status_waiter.h"

#include "bus_names.h"
#include "interrupt_notifier.h"

#include <QDBusServiceWatcher>
#include <QEventLoop>
#include <QTimer>

StatusWaiter::StatusWaiter(QDBusConnection bus, const QString &signalName, const QString &id,
                           InterruptNotifier &interrupts)
    : bus_(bus), signalName_(signalName), id_(id), interrupts_(interrupts),
      watcher_(new QDBusServiceWatcher(bus_names::kService, bus_,
                                       QDBusServiceWatcher::WatchForUnregistration, this))
{
    connect(watcher_, &QDBusServiceWatcher::serviceUnregistered, this, [this] {
        // Never reset, so once the queue is empty every later next reports ServiceGone.
        serviceGone_ = true;
        emit changed();
    });
}

bool StatusWaiter::subscribe()
{
    return bus_.connect(bus_names::kService, bus_names::kPath, bus_names::kInterface, signalName_,
                        this, SLOT(onStatus(QString, int, QString)));
}

void StatusWaiter::onStatus(const QString &id, int code, const QString &msg)
{
    // Statuses tagged with another id are dropped without waking the loop.
    if (id != id_)
        return;
    received_.push_back({Event::Kind::Status, code, msg});
    emit changed();
}

StatusWaiter::Event StatusWaiter::next(std::chrono::seconds timeout)
{
    QEventLoop loop;
    QTimer timer;
    timer.setSingleShot(true);
    connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
    connect(&interrupts_, &InterruptNotifier::interrupted, &loop, &QEventLoop::quit);
    connect(this, &StatusWaiter::changed, &loop, &QEventLoop::quit);
    timer.start(timeout);
    // Also checks what arrived while a blocking call ran.
    loop.processEvents();
    // Each quit rechecks all exit conditions; the timer stops being active once its single shot
    // has fired.
    while (received_.empty() && !interrupts_.pending() && !serviceGone_ && timer.isActive())
        loop.exec();
    // A queued status wins over a pending interrupt, a gone service and a timeout.
    if (!received_.empty()) {
        const Event event = received_.front();
        received_.pop_front();
        return event;
    }
    if (interrupts_.pending())
        return {Event::Kind::Interrupted, 0, QString()};
    if (serviceGone_)
        return {Event::Kind::ServiceGone, 0, QString()};
    return {Event::Kind::TimedOut, 0, QString()};
}
