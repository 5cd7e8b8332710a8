#include "bus_caller.h"

#include <QDBusMessage>

QString BusCaller::waitingCaller() const
{
    if (!calledFromDBus() || !message().isReplyRequired()) {
        return QString();
    }
    return message().service();
}
