#pragma once

#include <QString>

// Status codes of EnrollStatus and VerifyStatus.
enum StatusCode : int {
    STATUS_OK = 0,
    STATUS_FAILED = 1,
    STATUS_PROGRESS = 2,
    STATUS_NO_DEVICE = 4,
};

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
