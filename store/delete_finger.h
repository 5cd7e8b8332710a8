#pragma once

#include <QString>

// The file half of a delete: removes every entry equal to `finger` from the
// user's finger name file; an empty `finger` removes the whole file. True
// when the file is as asked or there is none; false when it could not be
// changed, and then it is as it was.
bool deleteFinger(const QString &id, const QString &finger);

// The Qt warning of a delete or rename that finds no finger name file.
void warnNoFingerFile();
