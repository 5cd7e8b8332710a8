#pragma once

#include <QObject>

class QSocketNotifier;

// What ends the service: SIGTERM or SIGINT (systemctl stop, Ctrl-C), turned
// into a queued event so the bus call in progress finishes first, and the
// loss of the bus connection, after which the process cannot serve anyone
// and must exit so that bus activation or systemd starts it again.
class ProcessExit : public QObject
{
    Q_OBJECT
public:
    explicit ProcessExit(QObject *parent = nullptr);
    ~ProcessExit() override;

    // Installs the SIGTERM and SIGINT handlers; false when that failed.
    bool watchSignals();

Q_SIGNALS:
    void terminationRequested();
    void busLost();

public Q_SLOTS:
    // Connected to the bus connection's local "Disconnected" signal.
    void onBusDisconnected();

private:
    void readSignal();

    QSocketNotifier *m_notifier = nullptr;
};
