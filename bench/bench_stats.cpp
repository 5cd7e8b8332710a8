/*
 * Computes quantiles and a Summary of min, max, median, quartiles and p99 over a set of
 * measurements; an empty set gives zeros with n 0.
 */
#include "bench_stats.h"

#include <algorithm>
#include <cmath>

namespace bench
{

// Takes the values by copy so sorting leaves the caller's order alone.
double quantile(std::vector<double> values, double q)
{
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    // Example: {1, 2, 3, 4} with q 0.5 gives rank 1.5, lo 1, hi 2, and 2 + (3 - 2) * 0.5 = 2.5.
    const double rank = q * static_cast<double>(values.size() - 1);
    const auto lo = static_cast<size_t>(std::floor(rank));
    const auto hi = static_cast<size_t>(std::ceil(rank));
    return values[lo] + (values[hi] - values[lo]) * (rank - static_cast<double>(lo));
}

Summary summarize(const std::vector<double> &values)
{
    Summary s;
    s.n = values.size();
    if (values.empty()) {
        return s;
    }
    s.median = quantile(values, 0.5);
    s.min = *std::min_element(values.begin(), values.end());
    s.max = *std::max_element(values.begin(), values.end());
    s.p25 = quantile(values, 0.25);
    s.p75 = quantile(values, 0.75);
    s.p99 = quantile(values, 0.99);
    return s;
}

} // namespace bench
