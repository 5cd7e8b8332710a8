#pragma once

// The markdown section one benchmark run writes (to --out, or to standard
// output): scripts/bench.sh puts it into docs/BENCHMARKS.md.

#include <ostream>
#include <string>

namespace bench
{

std::string loadAverage();
void writeReport(const std::string &loadAtStart);
// The side-by-side section with fprintd; nothing when it was not measured.
void writePeer(std::ostream &o);
// The Qt 6 build beside this one; nothing when it was not measured.
void writeQtBuilds(std::ostream &o);

} // namespace bench
