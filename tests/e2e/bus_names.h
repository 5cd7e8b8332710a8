#pragma once

#include "service_names.h"

#include <QString>

namespace e2e
{

// The service's names on the bus.
inline const QString kService = QString::fromLatin1(vfp::kService);
inline const QString kPath = QString::fromLatin1(vfp::kPath);
inline const QString kInterface = QString::fromLatin1(vfp::kInterface);

} // namespace e2e
