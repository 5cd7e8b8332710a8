#pragma once

#include <QByteArrayList>
#include <QString>

// The name an enrollment stores: the requested one, or when that name is
// taken, its first two characters followed by the first free number from 1
// on. A name is taken when the dongle's enrolled-finger table holds it or a
// user's finger name file lists it (`listed`), so no two templates and no
// two users ever share a name.
QString chooseEnrollName(const QString &finger, const QByteArrayList &listed);
