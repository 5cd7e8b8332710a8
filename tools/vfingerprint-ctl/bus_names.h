#pragma once

#include <QLatin1String>

// Where the fingerprint service lives on the system bus.
namespace bus_names
{

const QLatin1String kService("com.nimbra.test.VFingerprint");
const QLatin1String kPath("/com/nimbra/test/VFingerprint");
const QLatin1String kInterface("com.nimbra.test.VFingerprint");

} // namespace bus_names
