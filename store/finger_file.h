#pragma once

#include <QString>
#include <QStringList>

// True when the id can name a finger name file: non-empty, not "." or "..",
// no "/".
bool isFingerFileId(const QString &id);
// Path of the user's finger name file (only for ids that name a file).
QString fingerFilePath(const QString &id);
// The user's names in file order (split at every blank, empty pieces kept);
// empty for an id without a file.
QStringList readFinger(const QString &id);
// Replaces the file's content with the names joined by single blanks:
// written to a temporary file in the same directory, flushed and renamed
// over the old one, so a crash leaves the old or the new content.
bool writeFingerFile(const QString &id, const QStringList &names);
