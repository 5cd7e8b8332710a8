#include "report_format.h"

#include <cstdio>

namespace bench
{

std::string fixed(double v, int decimals)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}

std::string mib(long kib)
{
    return fixed(static_cast<double>(kib) / 1024.0, 2);
}

} // namespace bench
