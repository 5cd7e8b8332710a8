#include "bus_caller.h"

#include <QDBusMessage>

QString BusCaller::caller() const
{
    return calledFromDBus() ? message().service() : QString();
}
