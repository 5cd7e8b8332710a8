// Benchmark of the service against the simulated dongle on a private bus:
// wall time of each operation against the floor that the protocol's fixed
// pauses set for the commands the dongle actually received, CPU while waiting
// and idle, resident memory, start time and property-read latency; with
// --peer also fprintd beside it. Writes a markdown section (--out);
// scripts/bench.sh puts it into docs/BENCHMARKS.md.
//
//   vfp_bench [--quick] [--peer] [--qt6 SERVICE] [--runs N] [--ops N] [--out FILE]
//             [--label TEXT] [gtest flags, e.g. --gtest_filter=Bench.Verify*]
//
// Needs root, as the end-to-end tests do. VFP_SERVICE_BINARY and
// VFP_SERVICE_EMULATOR select another build of the service (mips64el under
// qemu). Timings are what they are: nothing here asserts on them.
//
// Where each measurement lives: start_bench.cpp (start until the bus name is
// owned), yardstick_bench.cpp (the bare libusb client and the do-nothing bus
// service), operation_bench.cpp (operations against the floor),
// waiting_and_memory_bench.cpp (CPU, property reads, memory), waiting_log_bench.cpp
// (the log and the CPU per poll while a finger is awaited), peer_bench.cpp
// (fprintd side by side), qt_builds_bench.cpp (the Qt 6 build beside this
// one, --qt6); report_writer.cpp, peer_report.cpp and qt_builds_report.cpp
// write them.

#include "bench_options.h"
#include "report_writer.h"

#include <QCoreApplication>
#include <gtest/gtest.h>

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    if (!bench::parseOptions(argc, argv)) {
        return 2;
    }
    QCoreApplication app(argc, argv);
    const std::string loadAtStart = bench::loadAverage();
    const int ret = RUN_ALL_TESTS();
    bench::writeReport(loadAtStart);
    return ret;
}
