/*
 * An absolute directory path ending in a slash, for the service's records.
 */
#include "state_path.h"

const QString StatePath = QStringLiteral("/var/lib/vfingerprint-service/");
