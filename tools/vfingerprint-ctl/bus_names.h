#pragma once

#include "service_names.h"

#include <QLatin1String>

// Where the fingerprint service lives on the system bus.
namespace bus_names
{

const QLatin1String kService(vfp::kService);
const QLatin1String kPath(vfp::kPath);
const QLatin1String kInterface(vfp::kInterface);

} // namespace bus_names
