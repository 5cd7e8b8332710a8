#pragma once

#include <QString>

// Removes every entry equal to `finger` from the user's finger name file; an
// empty `finger` removes the whole file. The dongle is not touched.
void deleteFinger(const QString &id, const QString &finger);

// The Qt warning of a delete or rename that finds no finger name file.
void warnNoFingerFile();
