#pragma once

// Order statistics of a set of measurements.

#include <cstddef>
#include <vector>

namespace bench
{

struct Summary {
    size_t n = 0;
    double median = 0;
    double min = 0;
    double max = 0;
    double p25 = 0;
    double p75 = 0;
    double p99 = 0;
};

// Quantile q (0..1) with linear interpolation between neighbouring ranks.
double quantile(std::vector<double> values, double q);
Summary summarize(const std::vector<double> &values);

} // namespace bench
