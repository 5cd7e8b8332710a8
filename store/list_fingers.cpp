#include "finger_file.h"
#include "tavik_log.h"
#include "test_dbus_service.h"

#include <QFile>

QStringList TestDbusService::ListFingers(QString id)
{
    TAVIK_LOG("TestDbusService::ListFingers() start. id=%s\n", id.toUtf8().constData());
    fingerList.clear();
    StopVerify();
    fingerList = readFinger(id);
    for (int i = 0; i < fingerList.size(); ++i) {
        TAVIK_LOG("TestDbusService::ListFingers(). i=%d\n", i);
    }
    TAVIK_LOG("TestDbusService::ListFingers() end.\n");
    return fingerList;
}

namespace
{

// Appends a blank and the name to an existing file; the old content stays as
// it is, so a failed append never loses the names already listed.
void appendFingerName(const QString &id, const QString &finger)
{
    QFile file(fingerFilePath(id));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append)) {
        TAVIK_LOG("TestDbusService::addFingerSlot() open failed. id=%s\n", id.toUtf8().constData());
        return;
    }
    file.write(QByteArray(" ") + finger.toUtf8());
    file.close();
}

} // namespace

void TestDbusService::addFingerSlot(QString id, QString finger)
{
    TAVIK_LOG("TestDbusService::addFingerSlot(). id=%s.\n", id.toUtf8().constData());
    TAVIK_LOG("TestDbusService::addFingerSlot(). finger=%s.\n", finger.toUtf8().constData());
    if (finger.isEmpty() || !isFingerFileId(id)) {
        return;
    }
    // The blank separates names in the file; such a name would read back as
    // several entries that match nothing on the dongle.
    if (finger.contains(QLatin1Char(' '))) {
        TAVIK_LOG("TestDbusService::addFingerSlot(). finger name contains space.\n");
        return;
    }

    if (QFile::exists(fingerFilePath(id))) {
        appendFingerName(id, finger);
    } else {
        writeFingerFile(id, QStringList{finger});
    }
    TAVIK_LOG("TestDbusService::addFingerSlot(). fd size=%d.\n",
              static_cast<int>(readFinger(id).size()));
}
