#pragma once

#include "exit_status.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QList>
#include <QString>
#include <QVariant>

#include <optional>

// Why a command cannot go on: how it ends and a one-line explanation.
struct Failure {
    ExitStatus exit;
    QString message;
};

// Prints "vfingerprint-ctl: <message>" on standard error and gives its status.
int report(const Failure &failure);

// The service as a client reaches it on the system bus; every call is
// bounded in time, so a missing or stuck service never hangs the tool.
class ServiceLink
{
public:
    ServiceLink();

    // Fails when the bus is unreachable, or when nobody owns the service's
    // name and the bus cannot start it either.
    std::optional<Failure> check();

    QDBusConnection &bus() { return bus_; }

    // A method of the service's interface; the reply or an error reply.
    QDBusMessage call(const QString &method, const QList<QVariant> &args = {});
    QDBusMessage callOn(const QString &interface, const QString &method,
                        const QList<QVariant> &args);

private:
    QDBusConnection bus_;
};

// The failure an error reply stands for; nothing for a normal reply.
std::optional<Failure> failureOf(const QDBusMessage &reply);
