#pragma once

#include <QObject>

class QSocketNotifier;

// Turns SIGINT and SIGTERM into a Qt signal on the main thread, so a waiting
// command can tell the service to stop before it exits. A second Ctrl-C ends
// the process at once.
class InterruptNotifier : public QObject
{
    Q_OBJECT
public:
    // One per process, created after the application object.
    InterruptNotifier();
    ~InterruptNotifier() override;
    bool pending() const { return pending_; }

signals:
    void interrupted();

private:
    void onReadable();

    QSocketNotifier *notifier_ = nullptr;
    bool pending_ = false;
};
