#pragma once

#include <QString>

// The service's own state, out of the mode directory: the records of changes
// that span a finger name file and the dongle.
extern const QString StatePath;
