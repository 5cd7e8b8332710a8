#include "intent_recovery.h"

#include "finger_file.h"
#include "intent_record.h"
#include "sensor_commands.h"
#include "tavik_log.h"

#include <QString>

#include <functional>

#include <libusb.h>

namespace
{

bool tableHolds(const QByteArray &name)
{
    for (int i = 0; i < g_enrolled_cnt && i < MAX_ENROLLED; ++i) {
        if (QByteArray::fromStdString(name_field_text(g_enrolled_finger_names[i])) == name) {
            return true;
        }
    }
    return false;
}

// The table as the dongle holds it now; false when the dongle did not answer.
bool refreshTable()
{
    const int ret = tvfp_get_enroll_ids();
    TAVIK_DBG("settlePendingIntents() tvfp_get_enroll_ids ret=%d.\n", ret);
    return ret == 0;
}

bool deleteTemplates(const QByteArrayList &names)
{
    for (const QByteArray &name : names) {
        if (!tableHolds(name)) {
            continue;
        }
        const int ret = tvfp_del_finger(name.constData());
        TAVIK_DBG("settlePendingIntents() finger=%s tvfp_del_finger ret=%d.\n", name.constData(),
                  ret);
        if (ret != 0 || !refreshTable()) {
            return false;
        }
    }
    return true;
}

bool renameTemplate(const QByteArray &from, const QByteArray &to)
{
    if (!tableHolds(from) || tableHolds(to)) {
        return true;
    }
    const int ret = tvfp_rename(from.constData(), to.constData());
    TAVIK_DBG("settlePendingIntents() tvfp_rename ret=%d.\n", ret);
    return ret == 0 && refreshTable();
}

// The file half: only a list the service can read is edited; a missing
// file or one it leaves alone (a link, say) has nothing to complete.
bool editFile(const QByteArray &id, const std::function<bool(const QString &)> &edit)
{
    const QString user = QString::fromUtf8(id);
    if (!isFingerFileName(id) || readFingerFile(user).state != FingerFileState::Listed) {
        return true;
    }
    return edit(user);
}

bool settle(const Intent &intent)
{
    switch (intent.kind) {
    case Intent::Kind::Enroll:
        return editFile(
                   intent.id,
                   [&](const QString &id) { return removeFingerEntries(id, {intent.name}); }) &&
               deleteTemplates({intent.name});
    case Intent::Kind::Delete:
        return editFile(
                   intent.id,
                   [&](const QString &id) { return removeFingerEntries(id, intent.fileNames); }) &&
               deleteTemplates(intent.dongleNames);
    case Intent::Kind::Rename:
        return editFile(intent.id,
                        [&](const QString &id) {
                            return renameFingerEntries(id, intent.name, intent.newName);
                        }) &&
               (!intent.onDongle || renameTemplate(intent.name, intent.newName));
    }
    return false;
}

} // namespace

bool settlePendingIntents()
{
    const QList<PendingIntent> pending = pendingIntents();
    if (pending.isEmpty()) {
        return true;
    }
    if (!refreshTable()) {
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
                  p.intent->id.constData());
        if (!settle(*p.intent) || !removeIntent(p.handle)) {
            return false;
        }
    }
    return true;
}
