#include "delete_finger.h"

#include "finger_file.h"
#include "sensor_commands.h"
#include "sensor_lock.h"
#include "tavik_log.h"
#include "test_dbus_service.h"
#include "usb_device.h"
#include "worker_timeouts.h"

#include <QFile>
#include <QFileInfo>
#include <QStringList>
#include <QtGlobal>

void warnNoFingerFile()
{
    qWarning("tavik Delete Finger Error: finger file does not exists!");
}

void deleteFinger(const QString &id, const QString &finger)
{
    TAVIK_LOG("deleteFinger.\n");
    if (!isFingerFileId(id))
        return;
    const QString path = fingerFilePath(id);
    if (!QFileInfo::exists(path)) {
        warnNoFingerFile();
        return;
    }
    if (finger.isEmpty()) {
        QFile::remove(path);
        return;
    }
    QStringList names = readFinger(id);
    TAVIK_LOG("deleteFinger before fd size=%d.\n", names.size());
    names.removeAll(finger);
    TAVIK_LOG("deleteFinger after fd size=%d.\n", names.size());
    if (names.isEmpty()) {
        // An emptied list never stays behind as an empty file.
        TAVIK_LOG("deleteFinger remove start.\n");
        const bool removed = QFile::remove(path);
        TAVIK_LOG("deleteFinger remove ret=%d.\n", removed ? 1 : 0);
        return;
    }
    writeFingerFile(id, names);
}

void TestDbusService::DeleteFinger(QString id, QString finger)
{
    TAVIK_LOG("TestDbusService::DeleteFinger(). id=%s.\n", id.toUtf8().constData());
    // One user of the dongle at a time: the workers are asked to stop (the
    // enrollment flag cleared, StopVerify) and have ended before the presence
    // check tears the USB context down.
    if (!stopWorkers()) {
        TAVIK_LOG("TestDbusService::DeleteFinger() end, a worker still holds the dongle.\n");
        return;
    }
    SensorUse use(kWorkerReleaseWait);
    if (!use.acquired()) {
        TAVIK_LOG("TestDbusService::DeleteFinger() end, the sensor link is busy.\n");
        return;
    }
    if (fp_only_check_exist() != 0) {
        TAVIK_LOG("TestDbusService::DeleteFinger() end for no device.\n");
        return;
    }
    deleteFinger(id, finger);
    if (fp_init() != 0) {
        TAVIK_LOG("TestDbusService::DeleteFinger() end. \n");
        return;
    }
    int ret = tvfp_reset();
    TAVIK_LOG("TestDbusService::DeleteFinger(). tvfp_reset ret=%d.\n", ret);
    ret = tvfp_get_sensor_info();
    TAVIK_LOG("TestDbusService::DeleteFinger(). tvfp_get_sensor_info ret=%d.\n", ret);
    ret = tvfp_get_enroll_ids();
    TAVIK_LOG("TestDbusService::DeleteFinger(). tvfp_get_enroll_ids ret=%d.\n", ret);
    ret = tvfp_del_finger(finger.toUtf8().constData());
    TAVIK_LOG("TestDbusService::DeleteFinger(). tvfp_del_finger ret=%d.\n", ret);
    ret = tvfp_get_enroll_ids();
    TAVIK_LOG("TestDbusService::DeleteFinger(). tvfp_get_enroll_ids ret=%d.\n", ret);
    TAVIK_LOG("TestDbusService::DeleteFinger() end. \n");
}

void TestDbusService::DeleteAllFingers(QString id)
{
    TAVIK_LOG("TestDbusService::DeleteAllFingers(). id=%s\n", id.toUtf8().constData());
    // The names that stand in the file are the user's templates on the dongle;
    // they go too, so a removed user leaves no template and no finger id behind.
    const QStringList names = readFinger(id);
    if (names.isEmpty()) {
        deleteFinger(id, QString());
        return;
    }
    if (!stopWorkers()) {
        TAVIK_LOG("TestDbusService::DeleteAllFingers() end, a worker still holds the dongle.\n");
        return;
    }
    SensorUse use(kWorkerReleaseWait);
    if (!use.acquired()) {
        TAVIK_LOG("TestDbusService::DeleteAllFingers() end, the sensor link is busy.\n");
        return;
    }
    deleteFinger(id, QString());
    if (fp_only_check_exist() != 0) {
        TAVIK_LOG("TestDbusService::DeleteAllFingers() end for no device.\n");
        return;
    }
    if (fp_init() != 0) {
        TAVIK_LOG("TestDbusService::DeleteAllFingers() end. \n");
        return;
    }
    int ret = tvfp_reset();
    TAVIK_LOG("TestDbusService::DeleteAllFingers(). tvfp_reset ret=%d.\n", ret);
    ret = tvfp_get_sensor_info();
    TAVIK_LOG("TestDbusService::DeleteAllFingers(). tvfp_get_sensor_info ret=%d.\n", ret);
    ret = tvfp_get_enroll_ids();
    TAVIK_LOG("TestDbusService::DeleteAllFingers(). tvfp_get_enroll_ids ret=%d.\n", ret);
    for (const QString &name : names) {
        ret = tvfp_del_finger(name.toUtf8().constData());
        TAVIK_LOG("TestDbusService::DeleteAllFingers(). finger=%s tvfp_del_finger ret=%d.\n",
                  name.toUtf8().constData(), ret);
        if (ret != 0)
            continue;
        // The deleted template is still in the table; a name listed twice
        // must find the next template of that name, not the deleted one.
        ret = tvfp_get_enroll_ids();
        TAVIK_LOG("TestDbusService::DeleteAllFingers(). tvfp_get_enroll_ids ret=%d.\n", ret);
    }
    TAVIK_LOG("TestDbusService::DeleteAllFingers() end. \n");
}
