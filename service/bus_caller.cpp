/*
 * Reads the message of the call being served through QDBusContext; outside a bus call both methods
 * return empty results, and a failed uid lookup leaves uid as nullopt.
 */
#include "bus_caller.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusReply>

QString BusCaller::waitingCaller() const
{
    if (!calledFromDBus() || !message().isReplyRequired()) {
        return QString();
    }
    return message().service();
}

CallerIdentity BusCaller::identity() const
{
    if (!calledFromDBus()) {
        return {};
    }
    CallerIdentity who;
    who.name = message().service();
    const QDBusReply<uint> uid = connection().interface()->serviceUid(who.name);
    if (uid.isValid()) {
        who.uid = static_cast<uid_t>(uid.value());
    }
    return who;
}
