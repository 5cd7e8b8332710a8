#include "delete_finger.h"
#include "finger_file.h"
#include "sensor_commands.h"
#include "sensor_lock.h"
#include "status_messages.h"
#include "tavik_log.h"
#include "test_dbus_service.h"
#include "usb_device.h"
#include "worker_timeouts.h"

#include <QByteArray>
#include <QFileInfo>
#include <QStringList>

#include <cstring>

namespace
{

// Why the file or the dongle could not hold the new name, or nullptr.
const char *newNameRefusal(const QString &newName)
{
    if (newName.contains(QLatin1Char(' ')))
        return "contains a blank";
    if (newName.toUtf8().size() > NAME_FIELD_SIZE)
        return "is longer than 32 bytes";
    return nullptr;
}

} // namespace

void TestDbusService::RenameFinger(QString id, QString finger, QString newName)
{
    if (id.isEmpty())
        return;
    const QByteArray oldBytes = finger.toUtf8();
    const QByteArray newBytes = newName.toUtf8();
    TAVIK_LOG("TestDbusService::RenameFinger(). finger=%s.\n", oldBytes.constData());
    TAVIK_LOG("TestDbusService::RenameFinger(). newName=%s.\n", newBytes.constData());
    TAVIK_LOG("TestDbusService::RenameFinger(). id=%s.\n", id.toUtf8().constData());
    // Refused before anything changes: the file would read a blank back as two
    // names, and the dongle would keep the old name while the file had the new.
    if (const char *why = newNameRefusal(newName)) {
        TAVIK_LOG("TestDbusService::RenameFinger() end, newName %s.\n", why);
        return;
    }
    if (!stopWorkers()) {
        TAVIK_LOG("TestDbusService::RenameFinger() end, a worker still holds the dongle.\n");
        return;
    }
    SensorUse use(kWorkerReleaseWait);
    if (!use.acquired()) {
        TAVIK_LOG("TestDbusService::RenameFinger() end, the sensor link is busy.\n");
        return;
    }
    if (fp_only_check_exist() != 0) {
        TAVIK_LOG("TestDbusService::RenameFinger() end for no device.\n");
        return;
    }

    int ret = fp_init();
    TAVIK_LOG("TestDbusService::RenameFinger() fp_init() ret=%d.\n", ret);
    if (ret == 0) {
        ret = tvfp_reset();
        TAVIK_LOG("TestDbusService::RenameFinger() tvfp_reset() ret=%d.\n", ret);
    }
    if (ret == 0) {
        ret = tvfp_get_enroll_ids();
        TAVIK_LOG("TestDbusService::RenameFinger() tvfp_get_enroll_ids() ret=%d.\n", ret);
    }
    if (ret != 0) {
        TAVIK_LOG("TestDbusService::RenameFinger() jsonMsg=%s.\n",
                  bodyOpenFailed().toUtf8().constData());
        return;
    }

    // Only the dongle's names count: a name that stands only in the file may
    // be taken again.
    for (int i = 0; i < g_enrolled_cnt; ++i) {
        const std::string fpName = name_field_text(g_enrolled_finger_names[i]);
        TAVIK_LOG("TestDbusService::RenameFinger() fpName[%d]=%s newName=%s\n", i, fpName.c_str(),
                  newBytes.constData());
        const int nCmp = std::strcmp(fpName.c_str(), newBytes.constData());
        TAVIK_LOG("TestDbusService::RenameFinger() nCmp=%d\n", nCmp);
        if (nCmp == 0) {
            TAVIK_LOG("TestDbusService::RenameFinger() update UI 1522 fingerlist\n");
            return;
        }
    }

    if (!isFingerFileId(id) || !QFileInfo::exists(fingerFilePath(id))) {
        warnNoFingerFile();
        return;
    }
    if (finger.isEmpty())
        return;

    QStringList names = readFinger(id);
    for (int i = 0; i < names.size(); ++i)
        TAVIK_LOG("TestDbusService::RenameFinger(). 1 i=%d data=%s.\n", i,
                  names.at(i).toUtf8().constData());
    for (QString &name : names) {
        if (name == finger)
            name = newName;
    }
    for (int i = 0; i < names.size(); ++i)
        TAVIK_LOG("TestDbusService::RenameFinger(). 2 i=%d data=%s.\n", i,
                  names.at(i).toUtf8().constData());
    TAVIK_LOG("TestDbusService::RenameFinger(). fd=%s.\n",
              names.join(QLatin1Char(' ')).toUtf8().constData());
    writeFingerFile(id, names);
    TAVIK_LOG("TestDbusService::RenameFinger() =================.\n");
    TAVIK_LOG("TestDbusService::RenameFinger() fd size=%d.\n", readFinger(id).size());

    // The file keeps the new name whatever the dongle answers.
    ret = tvfp_reset();
    TAVIK_LOG("TestDbusService::RenameFinger(). tvfp_reset ret=%d.\n", ret);
    ret = tvfp_get_sensor_info();
    TAVIK_LOG("TestDbusService::RenameFinger(). tvfp_get_sensor_info ret=%d.\n", ret);
    ret = tvfp_get_enroll_ids();
    TAVIK_LOG("TestDbusService::RenameFinger(). tvfp_get_enroll_ids ret=%d.\n", ret);
    ret = tvfp_rename(oldBytes.constData(), newBytes.constData());
    TAVIK_LOG("TestDbusService::RenameFinger(). tvfp_rename ret=%d.\n", ret);
    ret = tvfp_get_enroll_ids();
    TAVIK_LOG("TestDbusService::RenameFinger(). tvfp_get_enroll_ids ret=%d.\n", ret);
}
