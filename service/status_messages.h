#pragma once

#include <QString>

#include "status_codes.h"

// Fixed status bodies, sent byte for byte (they are not produced by a JSON writer).
inline QString bodyOpenFailed()
{
    return QStringLiteral("{\"subcode\":3}");
}
inline QString bodyDeviceLost()
{
    return QStringLiteral("{ \"subcode\":3}");
}
inline QString bodyNoFreeId()
{
    return QStringLiteral("{\"subcode\":4}");
}
inline QString bodyProgress(int percent)
{
    return QStringLiteral("{ \"progress\":%1}").arg(percent);
}
