/*
 * Formats numbers for the report sections, where any value below zero means "not measured" and
 * prints as a dash instead of a number.
 */
#include "report_format.h"

#include <algorithm>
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

double median(const std::vector<double> &v)
{
    return v.empty() ? -1 : summarize(v).median;
}

double mibOf(long kib)
{
    return kib < 0 ? -1 : static_cast<double>(kib) / 1024.0;
}

double cpuPercent(const CpuFigure &c)
{
    // A window of zero seconds counts as unmeasured, and a negative schedstat percentage is shown
    // as 0.
    return c.seconds > 0 ? std::max(c.schedPercent, 0.0) : -1;
}

std::string value(double v, int decimals)
{
    return v < 0 ? std::string("—") : fixed(v, decimals);
}

std::string ratio(double of, double to)
{
    if (of < 0 || to < 0) {
        return "—";
    }
    // A zero divisor is spelled out in words instead of dividing by it.
    if (to == 0) {
        return of == 0 ? "both 0" : "— (other is 0)";
    }
    return fixed(of / to, 2);
}

} // namespace bench
