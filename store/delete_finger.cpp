#include "delete_finger.h"

#include "dongle_preparation.h"
#include "finger_file.h"
#include "intent_record.h"
#include "intent_recovery.h"
#include "sensor_commands.h"
#include "sensor_lock.h"
#include "tavik_log.h"
#include "test_dbus_service.h"
#include "usb_device.h"
#include "worker_timeouts.h"

#include <QtGlobal>

namespace
{

const PreparationTexts kDeleteTexts{
    nullptr,
    "TestDbusService::DeleteFinger(). tvfp_reset ret=%d.\n",
    "TestDbusService::DeleteFinger(). tvfp_get_sensor_info ret=%d.\n",
    "TestDbusService::DeleteFinger(). tvfp_get_enroll_ids ret=%d.\n",
    false,
};

const PreparationTexts kDeleteAllTexts{
    nullptr,
    "TestDbusService::DeleteAllFingers(). tvfp_reset ret=%d.\n",
    "TestDbusService::DeleteAllFingers(). tvfp_get_sensor_info ret=%d.\n",
    "TestDbusService::DeleteAllFingers(). tvfp_get_enroll_ids ret=%d.\n",
    false,
};

// Whether a delete for `id` may take the template too: for a user, only when
// no other user's file lists the name (the user's own finger, or an orphan
// nobody can see otherwise); without a user, any name: the operator's way to
// remove a template.
bool deletesOnDongle(const QString &id, const QByteArray &name)
{
    return id.isEmpty() || !listedBy(readAllFingerFiles(), name, id.toUtf8());
}

// The names of a removed user whose templates go too: those no other user's
// file lists.
QByteArrayList ownTemplates(const QString &id, const QByteArrayList &entries)
{
    const QList<UserEntries> all = readAllFingerFiles();
    QByteArrayList own;
    for (const QByteArray &name : entries) {
        if (!name.isEmpty() && !listedBy(all, name, id.toUtf8())) {
            own.append(name);
        }
    }
    return own;
}

} // namespace

void warnNoFingerFile()
{
    qWarning("tavik Delete Finger Error: finger file does not exists!");
}

bool deleteFinger(const QString &id, const QString &finger)
{
    TAVIK_DBG("deleteFinger.\n");
    if (!isFingerFileId(id)) {
        return true;
    }
    const FingerFileState state = readFingerFile(id).state;
    if (state == FingerFileState::Missing) {
        warnNoFingerFile();
        return true;
    }
    if (finger.isEmpty()) {
        return removeFingerFile(id);
    }
    if (state == FingerFileState::Unusable) {
        return false;
    }
    return removeFingerEntries(id, {finger.toUtf8()});
}

void TestDbusService::DeleteFinger(QString id, QString finger)
{
    if (refusesId("DeleteFinger", id)) {
        return;
    }
    TAVIK_INF("TestDbusService::DeleteFinger(). id=%s.\n", id.toUtf8().constData());
    // One user of the dongle at a time: the workers are asked to stop and have
    // ended, and what they reported is in, before the dongle is used.
    if (!stopWorkers()) {
        TAVIK_WRN("TestDbusService::DeleteFinger() end, a worker still holds the dongle.\n");
        return;
    }
    SensorUse use(kWorkerReleaseWait);
    if (!use.acquired()) {
        TAVIK_WRN("TestDbusService::DeleteFinger() end, the sensor link is busy.\n");
        return;
    }
    if (fp_only_check_exist() != 0) {
        TAVIK_WRN("TestDbusService::DeleteFinger() end for no device.\n");
        return;
    }
    // The dongle is opened before the file changes, so a dongle that cannot
    // be opened leaves both as they were.
    if (!prepareDongle(kDeleteTexts) || !settlePendingIntents()) {
        TAVIK_ERR("TestDbusService::DeleteFinger() end. \n");
        return;
    }

    const QByteArray name = finger.toUtf8();
    const FingerFile file = readFingerFile(id);
    if (file.state == FingerFileState::Unusable) {
        TAVIK_ERR("TestDbusService::DeleteFinger() end, the file is left alone.\n");
        return;
    }
    Intent intent;
    intent.kind = Intent::Kind::Delete;
    intent.id = isFingerFileId(id) ? id.toUtf8() : QByteArray();
    if (file.state == FingerFileState::Listed) {
        intent.fileNames = finger.isEmpty() ? file.entries : QByteArrayList{name};
    }
    if (deletesOnDongle(id, name)) {
        intent.dongleNames = {name};
    }
    const QByteArray handle = writeIntent(intent);
    if (handle.isEmpty()) {
        TAVIK_ERR("TestDbusService::DeleteFinger() end, no record of the change.\n");
        return;
    }
    // File first, dongle second: a file that cannot be changed keeps the
    // template too.
    if (!deleteFinger(id, finger)) {
        removeIntent(handle);
        TAVIK_ERR("TestDbusService::DeleteFinger() end, the file could not be changed.\n");
        return;
    }
    bool dongleDone = true;
    if (!intent.dongleNames.isEmpty()) {
        int ret = tvfp_del_finger(name.constData());
        TAVIK_DBG("TestDbusService::DeleteFinger(). tvfp_del_finger ret=%d.\n", ret);
        dongleDone = ret != LIBUSB_ERROR_NO_DEVICE;
        ret = tvfp_get_enroll_ids();
        TAVIK_DBG("TestDbusService::DeleteFinger(). tvfp_get_enroll_ids ret=%d.\n", ret);
    }
    // An unplug leaves the record: the delete is completed at the next use.
    if (dongleDone) {
        removeIntent(handle);
    }
    TAVIK_INF("TestDbusService::DeleteFinger() end. \n");
}

void TestDbusService::DeleteAllFingers(QString id)
{
    if (refusesId("DeleteAllFingers", id)) {
        return;
    }
    TAVIK_INF("TestDbusService::DeleteAllFingers(). id=%s\n", id.toUtf8().constData());
    if (!stopWorkers()) {
        TAVIK_WRN("TestDbusService::DeleteAllFingers() end, a worker still holds the dongle.\n");
        return;
    }
    // Read after the workers ended: a finished enrollment's name is in.
    const FingerFile file = readFingerFile(id);
    const QByteArrayList own =
        file.state == FingerFileState::Listed ? ownTemplates(id, file.entries) : QByteArrayList();
    if (own.isEmpty()) {
        deleteFinger(id, QString());
        return;
    }
    SensorUse use(kWorkerReleaseWait);
    if (!use.acquired()) {
        TAVIK_WRN("TestDbusService::DeleteAllFingers() end, the sensor link is busy.\n");
        return;
    }
    // Without a dongle that answers, the user's list still goes now: the
    // record takes the templates at the next use of the dongle.
    const bool usable =
        fp_only_check_exist() == 0 && prepareDongle(kDeleteAllTexts) && settlePendingIntents();
    Intent intent;
    intent.kind = Intent::Kind::Delete;
    intent.id = id.toUtf8();
    intent.fileNames = file.entries;
    intent.dongleNames = own;
    const QByteArray handle = writeIntent(intent);
    if (handle.isEmpty() || !deleteFinger(id, QString())) {
        if (!handle.isEmpty()) {
            removeIntent(handle);
        }
        TAVIK_ERR("TestDbusService::DeleteAllFingers() end, nothing changed.\n");
        return;
    }
    if (!usable) {
        TAVIK_WRN("TestDbusService::DeleteAllFingers() end, the templates go later.\n");
        return;
    }
    bool dongleDone = true;
    for (const QByteArray &name : own) {
        int ret = tvfp_del_finger(name.constData());
        TAVIK_DBG("TestDbusService::DeleteAllFingers(). finger=%s tvfp_del_finger ret=%d.\n",
                  name.constData(), ret);
        if (ret == LIBUSB_ERROR_NO_DEVICE) {
            dongleDone = false;
            break;
        }
        if (ret != 0) {
            continue;
        }
        // The deleted template is still in the table; a name listed twice
        // must find the next template of that name, not the deleted one.
        ret = tvfp_get_enroll_ids();
        TAVIK_DBG("TestDbusService::DeleteAllFingers(). tvfp_get_enroll_ids ret=%d.\n", ret);
    }
    if (dongleDone) {
        removeIntent(handle);
    }
    TAVIK_INF("TestDbusService::DeleteAllFingers() end. \n");
}
