/*
 * Implements the commands that need no status signals. Each calls the service once. For delete,
 * delete-all and rename, judgeByList then reads the finger list again, and its verdict decides
 * between exit status 0 and 1. Delete and rename also read the list first, so a name that is not
 * listed ends with status 1 without a call. Any bus failure is reported with its own status
 * instead.
 */
#include "simple_commands.h"

#include "bus_names.h"
#include "console.h"
#include "finger_list.h"
#include "service_link.h"

#include <QDBusArgument>
#include <QVariantMap>

#include <cstdio>
#include <functional>

namespace
{

// Properties are printed in this fixed order; a property the service does not return prints as an
// empty value.
const QStringList kPropertyOrder{QStringLiteral("Name"), QStringLiteral("State"),
                                 QStringLiteral("Type"), QStringLiteral("Capability")};

int notListed(const QString &id, const QString &name)
{
    printLine(QStringLiteral("No finger named \"%1\" is listed for %2.").arg(name, id));
    return toInt(ExitStatus::Failed);
}

// The methods that change fingers report nothing; the list afterwards is
// the only way a client can tell whether the change happened.
int judgeByList(ServiceLink &link, const QString &id,
                const std::function<bool(const QStringList &)> &done, const QString &success,
                const QString &unchanged)
{
    const FingerList after = fetchFingers(link, id);
    // A failed fetch keeps its own exit status; only a list that is read but does not show the
    // change gives status 1.
    if (after.failure)
        return report(*after.failure);
    if (!done(after.names)) {
        printLine(unchanged);
        return toInt(ExitStatus::Failed);
    }
    printLine(success);
    return toInt(ExitStatus::Ok);
}

} // namespace

int runStatus(ServiceLink &link)
{
    const QDBusMessage reply =
        link.callOn(QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("GetAll"),
                    {QString(bus_names::kInterface)});
    if (auto failure = failureOf(reply))
        return report(*failure);
    const QVariantMap properties =
        qdbus_cast<QVariantMap>(reply.arguments().value(0).value<QDBusArgument>());
    printLine(QStringLiteral("Service:    %1 (running)").arg(bus_names::kService));
    // The key with its colon is left-aligned in 11 columns, the width of "Capability:", so the
    // values line up: "Name:" is followed by six padding blanks plus the separating one.
    for (const QString &key : kPropertyOrder)
        printLine(QStringLiteral("%1 %2")
                      .arg(key + QLatin1Char(':'), -11)
                      .arg(properties.value(key).toString()));
    return toInt(ExitStatus::Ok);
}

int runList(ServiceLink &link, const QString &id)
{
    const FingerList list = fetchFingers(link, id);
    if (list.failure)
        return report(*list.failure);
    // The note goes to standard error so that standard output holds only names; an empty list
    // still exits 0.
    if (list.names.isEmpty())
        std::fprintf(stderr, "No fingers are listed for %s.\n", id.toLocal8Bit().constData());
    for (const QString &name : list.names)
        printLine(name);
    return toInt(ExitStatus::Ok);
}

int runDelete(ServiceLink &link, const QString &id, const QString &name)
{
    const FingerList before = fetchFingers(link, id);
    if (before.failure)
        return report(*before.failure);
    if (!before.names.contains(name))
        return notListed(id, name);
    if (auto failure = failureOf(link.call(QStringLiteral("DeleteFinger"), {id, name})))
        return report(*failure);
    return judgeByList(
        link, id, [&name](const QStringList &names) { return !names.contains(name); },
        QStringLiteral("Deleted \"%1\" of %2.").arg(name, id),
        QStringLiteral("\"%1\" is still listed for %2 (is the dongle plugged in?).").arg(name, id));
}

int runDeleteAll(ServiceLink &link, const QString &id)
{
    // There is no check beforehand: deleting the fingers of a user who has none still succeeds
    // when the list afterwards is empty.
    if (auto failure = failureOf(link.call(QStringLiteral("DeleteAllFingers"), {id})))
        return report(*failure);
    return judgeByList(
        link, id, [](const QStringList &names) { return names.isEmpty(); },
        QStringLiteral("No fingers are listed for %1 any more.").arg(id),
        QStringLiteral("Fingers are still listed for %1.").arg(id));
}

int runRename(ServiceLink &link, const QString &id, const QString &oldName, const QString &newName)
{
    const FingerList before = fetchFingers(link, id);
    if (before.failure)
        return report(*before.failure);
    if (!before.names.contains(oldName))
        return notListed(id, oldName);
    const QList<QVariant> args{id, oldName, newName};
    if (auto failure = failureOf(link.call(QStringLiteral("RenameFinger"), args)))
        return report(*failure);
    return judgeByList(
        link, id,
        [&](const QStringList &names) {
            // Renaming a name to itself only needs it to be listed. Otherwise NEW must appear and
            // OLD must be gone; e.g. a→b succeeds for the list "b c" but not for "a b".
            return names.contains(newName) && (oldName == newName || !names.contains(oldName));
        },
        QStringLiteral("Renamed \"%1\" of %2 to \"%3\".").arg(oldName, id, newName),
        QStringLiteral("The fingers of %1 are unchanged (is the dongle plugged in, or does it "
                       "already hold a finger named \"%2\"?).")
            .arg(id, newName));
}
