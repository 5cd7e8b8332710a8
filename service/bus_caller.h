#pragma once

#include "caller_identity.h"

#include <QDBusContext>
#include <QObject>
#include <QString>

// The object the adaptor is exported on. Qt keeps the message of the call
// being served on the adaptor's parent, so the adaptor asks it who called.
class BusCaller : public QObject, protected QDBusContext
{
    Q_OBJECT

public:
    using QObject::QObject;

    // The unique bus name of the client whose call is being served and
    // waits for its reply; empty when the call did not come over the bus or
    // expects no reply.
    QString waitingCaller() const;
    // The client whose call is being served and the uid the bus knows it by
    // (asked of the bus: GetConnectionUnixUser); no name for a call that did
    // not come over the bus.
    CallerIdentity identity() const;
};
