#include "finger_file.h"
#include "sensor_commands.h"
#include "tavik_log.h"
#include "test_dbus_service.h"

QStringList TestDbusService::ListFingers(QString id)
{
    if (refusesId("ListFingers", id)) {
        return {};
    }
    TAVIK_LOG("TestDbusService::ListFingers() start. id=%s\n", id.toUtf8().constData());
    fingerList.clear();
    // A caller that is not root lists without ending another uid's wait.
    if (!othersVerificationStays("ListFingers", caller())) {
        stopRunningVerification();
    }
    fingerList = readFinger(id);
    for (int i = 0; i < fingerList.size(); ++i) {
        TAVIK_LOG("TestDbusService::ListFingers(). i=%d\n", i);
    }
    TAVIK_LOG("TestDbusService::ListFingers() end.\n");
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
        TAVIK_LOG("TestDbusService::addFingerSlot() refused: finger of %d bytes.\n",
                  static_cast<int>(name.size()));
        return false;
    }
    TAVIK_LOG("TestDbusService::addFingerSlot(). id=%s.\n", id.toUtf8().constData());
    TAVIK_LOG("TestDbusService::addFingerSlot(). finger=%s.\n", name.constData());
    if (finger.isEmpty() || !isFingerFileId(id)) {
        return false;
    }
    // The blank separates names in the file; such a name would read back as
    // several entries that match nothing on the dongle.
    if (finger.contains(QLatin1Char(' '))) {
        TAVIK_LOG("TestDbusService::addFingerSlot(). finger name contains space.\n");
        return false;
    }
    const bool stored = appendFingerEntry(id, name);
    TAVIK_LOG("TestDbusService::addFingerSlot(). fd size=%d.\n",
              static_cast<int>(readFinger(id).size()));
    return stored;
}
