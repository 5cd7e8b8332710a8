#include "intent_recovery.h"

#include "change_apply.h"
#include "intent_record.h"
#include "prepared_dongle.h"
#include "tavik_log.h"

#include <variant>

namespace
{

constexpr char kWho[] = "settlePendingIntents()";

QByteArray idOf(const Intent &intent)
{
    return std::visit([](const auto &change) { return change.id; }, intent);
}

// The user's file as the record finds it; an id that names no file, a
// missing file or one the service leaves alone (a link, say) have no file
// half to complete.
FingerFile fileOf(const Intent &intent)
{
    return readFingerFile(recordUser(idOf(intent)));
}

} // namespace

bool settlePendingIntents(PreparedDongle &dongle)
{
    const QList<PendingIntent> pending = pendingIntents();
    if (pending.isEmpty()) {
        return true;
    }
    // The table as the dongle holds it now, whatever the preparation read.
    if (!dongle.readTable(kWho)) {
        return false;
    }
    for (const PendingIntent &p : pending) {
        if (!p.intent) {
            // Nothing can be done with it, and it must not block the dongle.
            TAVIK_ERR("settlePendingIntents() unreadable record discarded. handle=%s.\n",
                      p.handle.constData());
            removeIntent(p.handle);
            continue;
        }
        TAVIK_INF("settlePendingIntents() handle=%s id=%s.\n", p.handle.constData(),
                  idOf(*p.intent).constData());
        if (applyChange(*p.intent, fileOf(*p.intent), dongle, kWho) != Applied::Done ||
            !removeIntent(p.handle)) {
            return false;
        }
    }
    return true;
}

void settleFileHalves(PreparedDongle &absent)
{
    for (const PendingIntent &p : pendingIntents()) {
        if (p.intent) {
            applyChange(*p.intent, fileOf(*p.intent), absent, kWho);
        }
    }
}
