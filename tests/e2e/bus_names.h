#pragma once

#include <QString>

namespace e2e
{

// The service's names on the bus.
inline const QString kService = QStringLiteral("com.nimbra.test.VFingerprint");
inline const QString kPath = QStringLiteral("/com/nimbra/test/VFingerprint");
inline const QString kInterface = QStringLiteral("com.nimbra.test.VFingerprint");

} // namespace e2e
