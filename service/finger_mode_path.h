#pragma once

#include <QString>

// The mode directory holding one finger name file per user id.
extern const QString FingerModePath;
