#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QString>

#include <chrono>
#include <deque>

class InterruptNotifier;
class QDBusServiceWatcher;

// Collects one status signal of the service (EnrollStatus or VerifyStatus)
// for one user id, and hands them out one by one. Subscribe before calling
// the method that causes them, so none is missed.
class StatusWaiter : public QObject
{
    Q_OBJECT
public:
    struct Event {
        enum class Kind { Status, TimedOut, Interrupted, ServiceGone };
        Kind kind;
        int code = 0;
        QString msg;
    };

    StatusWaiter(QDBusConnection bus, const QString &signalName, const QString &id,
                 InterruptNotifier &interrupts);
    bool subscribe();
    // The next status for the id, or why none came within `timeout`.
    Event next(std::chrono::seconds timeout);

signals:
    void changed();

private slots:
    void onStatus(const QString &id, int code, const QString &msg);

private:
    QDBusConnection bus_;
    QString signalName_;
    QString id_;
    InterruptNotifier &interrupts_;
    QDBusServiceWatcher *watcher_;
    bool serviceGone_ = false;
    std::deque<Event> received_;
};
