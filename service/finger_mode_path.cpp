/*
 * An absolute directory path ending in a slash, for finger name files.
 */
#include "finger_mode_path.h"

const QString FingerModePath =
    QStringLiteral("/usr/share/nimbra-authentication/modes/VFingerPrint/");
