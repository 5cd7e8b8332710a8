#pragma once

// Number formatting shared by the report's sections.

#include <string>

namespace bench
{

std::string fixed(double v, int decimals = 0);
std::string mib(long kib);

} // namespace bench
