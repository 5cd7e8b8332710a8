#include "finger_file.h"

#include "finger_mode_path.h"
#include "tavik_log.h"

#include <QFile>
#include <QSaveFile>

bool isFingerFileId(const QString &id)
{
    // Anything else would name the mode directory, its parent or a path
    // outside it.
    return !id.isEmpty() && id != QLatin1String(".") && id != QLatin1String("..") &&
           !id.contains(QLatin1Char('/'));
}

QString fingerFilePath(const QString &id)
{
    return FingerModePath + id;
}

QStringList readFinger(const QString &id)
{
    TAVIK_LOG("TestDbusService::readFinger(). id=%s.\n", id.toUtf8().constData());
    if (!isFingerFileId(id) || !QFile::exists(fingerFilePath(id))) {
        return {};
    }

    // A file that cannot be opened reads as an empty text, i.e. one empty entry.
    QFile file(fingerFilePath(id));
    QByteArray content;
    if (file.open(QIODevice::ReadOnly)) {
        content = file.readAll();
        file.close();
    }
    const QString fingerData = QString::fromUtf8(content);
    TAVIK_LOG("TestDbusService::readFinger(). fingerData=%s\n", fingerData.toUtf8().constData());
    return fingerData.split(QLatin1Char(' '), Qt::KeepEmptyParts);
}

bool writeFingerFile(const QString &id, const QStringList &names)
{
    if (!isFingerFileId(id)) {
        return false;
    }
    // QSaveFile writes a temporary file beside the target and renames it over
    // the target on commit, so readers see the old or the new content only.
    QSaveFile file(fingerFilePath(id));
    if (!file.open(QIODevice::WriteOnly)) {
        TAVIK_LOG("writeFingerFile open failed. id=%s\n", id.toUtf8().constData());
        return false;
    }
    const QByteArray content = names.join(QLatin1Char(' ')).toUtf8();
    if (file.write(content) != content.size()) {
        file.cancelWriting();
    }
    const bool written = file.commit();
    TAVIK_LOG("writeFingerFile id=%s written=%d\n", id.toUtf8().constData(), written ? 1 : 0);
    return written;
}
