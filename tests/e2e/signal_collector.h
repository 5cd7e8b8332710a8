#pragma once

#include "service_fixture.h"

#include <QDBusMessage>
#include <QObject>

#include <vector>

namespace e2e
{

// Receives the interface's signals on the test's bus connection and keeps
// them in the order they arrived.
class SignalCollector : public QObject
{
    Q_OBJECT
public:
    // Subscribes to EnrollStatus, VerifyStatus and Touch from any sender.
    bool subscribe(QDBusConnection &bus);

    std::vector<BusSignal> received;

public Q_SLOTS:
    void onSignal(const QDBusMessage &message);
};

} // namespace e2e
