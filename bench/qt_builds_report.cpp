/*
 * Prints the section comparing the Qt 6 build with the Qt 5 build, from figures().qtBuilds, and
 * prints nothing unless that run set measured. Index 0 of each array is the build made here and
 * index 1 is the --qt6 program. Each row's ratio is the Qt 6 figure divided by the Qt 5 one, with
 * unmeasured values shown as dashes.
 */
#include "bench_figures.h"
#include "bench_options.h"
#include "report_format.h"
#include "report_writer.h"

#include <algorithm>
#include <string>

namespace bench
{
namespace
{

// An empty name means no QtCore file was recorded for that build.
std::string libraryOf(const std::string &mapped)
{
    return mapped.empty() ? std::string("QtCore not seen") : "`" + mapped + "`";
}

} // namespace

void writeQtBuilds(std::ostream &o)
{
    const QtBuildFigures &f = figures().qtBuilds;
    if (!f.measured) {
        return;
    }
    o << "\n### The Qt 6 build beside the Qt 5 build\n\n"
         "The same sources built with Qt 6 (`-DVFP_QT_MAJOR=6`, the same build type), "
         "measured in the same run on the same bus and dongle as the service built here: "
      << f.startMs[0].size()
      << " starts of each in turns, the first of a round alternating; memory one second "
         "after a start; CPU (on-CPU time from schedstat) over "
      << options().cpuWindowSeconds
      << " s while a verification waits for a touch. Each ratio is the Qt 6 build's "
         "figure divided by the Qt 5 build's.\n\n";
    o << "| Figure | Qt 5 build (" << libraryOf(f.qt[0]) << ") | Qt 6 build (" << libraryOf(f.qt[1])
      << ") | Qt 6 / Qt 5 |\n|---|---|---|---|\n";
    // Each row holds a figure's label, both builds' values and the number of decimals used for
    // both.
    const struct {
        std::string figure;
        double qt5, qt6;
        int decimals;
    } rows[] = {
        {"Start until the bus name is owned, median ms", median(f.startMs[0]), median(f.startMs[1]),
         1},
        {"RssAnon after start, MiB", mibOf(f.afterStart[0].anonKiB), mibOf(f.afterStart[1].anonKiB),
         2},
        {"VmRSS after start, MiB", mibOf(f.afterStart[0].rssKiB), mibOf(f.afterStart[1].rssKiB), 2},
        {"CPU while a verification waits for a touch, % of one core", cpuPercent(f.waiting[0]),
         cpuPercent(f.waiting[1]), 4},
    };
    for (const auto &r : rows) {
        // The order ratio(qt6, qt5) means 1.10 reads as the Qt 6 build needing 10 % more.
        o << "| " << r.figure << " | " << value(r.qt5, r.decimals) << " | "
          << value(r.qt6, r.decimals) << " | " << ratio(r.qt6, r.qt5) << " |\n";
    }
}

} // namespace bench
