#include "delete_finger.h"
#include "dongle_preparation.h"
#include "finger_file.h"
#include "intent_record.h"
#include "intent_recovery.h"
#include "sensor_commands.h"
#include "sensor_lock.h"
#include "status_messages.h"
#include "tavik_log.h"
#include "test_dbus_service.h"
#include "usb_device.h"
#include "worker_timeouts.h"

#include <QByteArray>
#include <QStringList>

#include <algorithm>
#include <cstring>

namespace
{

const PreparationTexts kRenameTexts{
    "TestDbusService::RenameFinger() fp_init() ret=%d.\n",
    "TestDbusService::RenameFinger() tvfp_reset() ret=%d.\n",
    nullptr,
    "TestDbusService::RenameFinger() tvfp_get_enroll_ids() ret=%d.\n",
    true,
};

// Why the file or the dongle could not hold the new name, or nullptr.
const char *newNameRefusal(const QString &newName)
{
    if (newName.contains(QLatin1Char(' '))) {
        return "contains a blank";
    }
    if (newName.toUtf8().size() > NAME_FIELD_SIZE) {
        return "is longer than 32 bytes";
    }
    return nullptr;
}

// True when a template on the dongle already bears the new name.
bool dongleHolds(const QByteArray &newBytes)
{
    for (int i = 0; i < g_enrolled_cnt; ++i) {
        const std::string fpName = name_field_text(g_enrolled_finger_names[i]);
        TAVIK_DBG("TestDbusService::RenameFinger() fpName[%d]=%s newName=%s\n", i, fpName.c_str(),
                  newBytes.constData());
        // The sign alone: the size of strcmp's value depends on where the
        // bytes lie in memory, and the log must not.
        const int order = std::strcmp(fpName.c_str(), newBytes.constData());
        const int nCmp = (order > 0) - (order < 0);
        TAVIK_DBG("TestDbusService::RenameFinger() nCmp=%d\n", nCmp);
        if (nCmp == 0) {
            TAVIK_DBG("TestDbusService::RenameFinger() update UI 1522 fingerlist\n");
            return true;
        }
    }
    return false;
}

void logEntries(int pass, const QByteArrayList &entries)
{
    for (int i = 0; i < entries.size(); ++i) {
        TAVIK_DBG("TestDbusService::RenameFinger(). %d i=%d data=%s.\n", pass, i,
                  entries.at(i).constData());
    }
}

// The second pass over the dongle; false when the dongle went away before
// the template was renamed.
bool renameOnDongle(const QByteArray &oldBytes, const QByteArray &newBytes)
{
    int ret = tvfp_reset();
    TAVIK_DBG("TestDbusService::RenameFinger(). tvfp_reset ret=%d.\n", ret);
    ret = tvfp_get_sensor_info();
    TAVIK_DBG("TestDbusService::RenameFinger(). tvfp_get_sensor_info ret=%d.\n", ret);
    ret = tvfp_get_enroll_ids();
    TAVIK_DBG("TestDbusService::RenameFinger(). tvfp_get_enroll_ids ret=%d.\n", ret);
    const int renamed = tvfp_rename(oldBytes.constData(), newBytes.constData());
    TAVIK_DBG("TestDbusService::RenameFinger(). tvfp_rename ret=%d.\n", renamed);
    ret = tvfp_get_enroll_ids();
    TAVIK_DBG("TestDbusService::RenameFinger(). tvfp_get_enroll_ids ret=%d.\n", ret);
    return renamed != LIBUSB_ERROR_NO_DEVICE;
}

} // namespace

void TestDbusService::RenameFinger(QString id, QString finger, QString newName)
{
    if (id.isEmpty() || refusesId("RenameFinger", id)) {
        return;
    }
    const QByteArray oldBytes = finger.toUtf8();
    const QByteArray newBytes = newName.toUtf8();
    TAVIK_INF("TestDbusService::RenameFinger(). finger=%s.\n", oldBytes.constData());
    TAVIK_INF("TestDbusService::RenameFinger(). newName=%s.\n", newBytes.constData());
    TAVIK_INF("TestDbusService::RenameFinger(). id=%s.\n", id.toUtf8().constData());
    // Refused before anything changes: the file would read a blank back as two
    // names, and the dongle would keep the old name while the file had the new.
    if (const char *why = newNameRefusal(newName)) {
        TAVIK_WRN("TestDbusService::RenameFinger() end, newName %s.\n", why);
        return;
    }
    if (!stopWorkers()) {
        TAVIK_WRN("TestDbusService::RenameFinger() end, a worker still holds the dongle.\n");
        return;
    }
    SensorUse use(kWorkerReleaseWait);
    if (!use.acquired()) {
        TAVIK_WRN("TestDbusService::RenameFinger() end, the sensor link is busy.\n");
        return;
    }
    if (fp_only_check_exist() != 0) {
        TAVIK_WRN("TestDbusService::RenameFinger() end for no device.\n");
        return;
    }
    if (!prepareDongle(kRenameTexts) || !settlePendingIntents()) {
        TAVIK_ERR("TestDbusService::RenameFinger() jsonMsg=%s.\n",
                  bodyOpenFailed().toUtf8().constData());
        return;
    }

    // A name is one template's: taken when the dongle holds it or another
    // user's file lists it (a name only in this user's own file may be given
    // again).
    if (dongleHolds(newBytes)) {
        return;
    }
    if (listedBy(readAllFingerFiles(), newBytes, id.toUtf8())) {
        TAVIK_WRN("TestDbusService::RenameFinger() end, another user lists newName.\n");
        return;
    }

    const FingerFile file = readFingerFile(id);
    if (file.state == FingerFileState::Missing) {
        warnNoFingerFile();
        return;
    }
    if (finger.isEmpty()) {
        return;
    }
    if (file.state == FingerFileState::Unusable) {
        TAVIK_ERR("TestDbusService::RenameFinger() end, the file is left alone.\n");
        return;
    }
    logEntries(1, file.entries);
    QByteArrayList renamed = file.entries;
    std::replace(renamed.begin(), renamed.end(), oldBytes, newBytes);
    logEntries(2, renamed);
    // Only a finger this user lists is renamed, on the dongle too: another
    // user's template of that name is not this request's to change.
    if (renamed == file.entries) {
        TAVIK_WRN("TestDbusService::RenameFinger() end, the user does not list finger.\n");
        return;
    }

    Intent intent;
    intent.kind = Intent::Kind::Rename;
    intent.id = id.toUtf8();
    intent.name = oldBytes;
    intent.newName = newBytes;
    intent.onDongle = true;
    const QByteArray handle = writeIntent(intent);
    if (handle.isEmpty()) {
        TAVIK_ERR("TestDbusService::RenameFinger() end, no record of the change.\n");
        return;
    }
    TAVIK_DBG("TestDbusService::RenameFinger(). fd=%s.\n", renamed.join(' ').constData());
    if (!renameFingerEntries(id, oldBytes, newBytes)) {
        removeIntent(handle);
        TAVIK_ERR("TestDbusService::RenameFinger() end, the file could not be changed.\n");
        return;
    }
    TAVIK_DBG("TestDbusService::RenameFinger() =================.\n");
    TAVIK_DBG("TestDbusService::RenameFinger() fd size=%d.\n",
              static_cast<int>(readFinger(id).size()));

    // An unplug leaves the record: the rename is completed at the next use.
    if (renameOnDongle(oldBytes, newBytes)) {
        removeIntent(handle);
    }
}
