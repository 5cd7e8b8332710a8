#pragma once

// Figures and numbers as the report's sections give them.

#include "bench_figures.h"

#include <string>
#include <vector>

namespace bench
{

std::string fixed(double v, int decimals = 0);
std::string mib(long kib);
// Figures as the report gives them; -1 when not measured.
double median(const std::vector<double> &v);
double mibOf(long kib);
// The finer of the two CPU readings: on-CPU time from schedstat.
double cpuPercent(const CpuFigure &c);
// A figure, or "—" when it was not measured (below zero).
std::string value(double v, int decimals);
// `of` divided by `to`, two decimals; "—" when either was not measured.
std::string ratio(double of, double to);

} // namespace bench
