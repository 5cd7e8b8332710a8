/*
 * Asks ListFingers for one user; a reply without a string list as its first argument gives an
 * empty list, not a failure.
 */
#include "finger_list.h"

FingerList fetchFingers(ServiceLink &link, const QString &id)
{
    const QDBusMessage reply = link.call(QStringLiteral("ListFingers"), {id});
    if (auto failure = failureOf(reply))
        return {{}, failure};
    return {reply.arguments().value(0).toStringList(), std::nullopt};
}
