#pragma once

#include <QString>

// The name an enrollment stores: the requested one, or when the dongle's
// enrolled-finger table already holds it, its first two characters followed
// by the first free number from 1 to 10 (10 when all are taken).
QString chooseEnrollName(const QString &finger);
