#include "finger_file.h"
#include "sensor_commands.h"
#include "tavik_log.h"
#include "test_dbus_service.h"

QStringList TestDbusService::ListFingers(QString id)
{
    if (refusesId("ListFingers", id)) {
        return {};
    }
    TAVIK_INF("TestDbusService::ListFingers() start. id=%s\n", id.toUtf8().constData());
    fingerList.clear();
    // A caller that is not root lists without ending another uid's wait.
    if (!othersVerificationStays("ListFingers", caller())) {
        stopRunningVerification();
    }
    fingerList = readFinger(id);
    for (int i = 0; i < fingerList.size(); ++i) {
        TAVIK_DBG("TestDbusService::ListFingers(). i=%d\n", i);
    }
    TAVIK_INF("TestDbusService::ListFingers() end.\n");
    return fingerList;
}

void TestDbusService::addFingerSlot(QString id, QString finger)
{
    appendFinger(id, finger);
}

bool TestDbusService::appendFinger(const QString &id, const QString &finger)
{
    const QByteArray name = finger.toUtf8();
    if (refusesId("addFingerSlot", id)) {
        return false;
    }
    // The dongle holds at most a 32-byte name: a longer one can name no
    // template, and is not echoed into the log either.
    if (name.size() > NAME_FIELD_SIZE) {
        TAVIK_WRN("TestDbusService::addFingerSlot() refused: finger of %d bytes.\n",
                  static_cast<int>(name.size()));
        return false;
    }
    TAVIK_INF("TestDbusService::addFingerSlot(). id=%s.\n", id.toUtf8().constData());
    TAVIK_INF("TestDbusService::addFingerSlot(). finger=%s.\n", name.constData());
    if (finger.isEmpty() || !isFingerFileId(id)) {
        return false;
    }
    // The blank separates names in the file; such a name would read back as
    // several entries that match nothing on the dongle.
    if (finger.contains(QLatin1Char(' '))) {
        TAVIK_WRN("TestDbusService::addFingerSlot(). finger name contains space.\n");
        return false;
    }
    const bool stored = appendFingerEntry(id, name);
    TAVIK_DBG("TestDbusService::addFingerSlot(). fd size=%d.\n",
              static_cast<int>(readFinger(id).size()));
    return stored;
}
