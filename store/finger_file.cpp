// placeholder: replaced by the finger name store implementation
#include "finger_file.h"
bool isFingerFileId(const QString &) { return false; }
QString fingerFilePath(const QString &) { return {}; }
QStringList readFinger(const QString &) { return {}; }
bool writeFingerFile(const QString &, const QStringList &) { return false; }
