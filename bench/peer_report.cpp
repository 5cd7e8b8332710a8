/*
 * Builds the markdown section that compares the service with fprintd, from the figures the peer
 * benchmarks stored in the shared figures(). rows() pairs each service figure with fprintd's and
 * with a yardstick's. Service memory and CPU readings are found by the label they were stored
 * under. writePeer prints the table with two ratios per row, and prints nothing at all unless the
 * peer run set measured. Any value below zero prints as a dash, and so does any ratio that uses
 * it.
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

// One figure of the service beside the peer's and the yardstick's; a value
// below zero was not measured.
struct Row {
    std::string figure;
    double service;
    double peer;
    std::string yardstick;
    // Set to -1 when the yardstick has no figure for this row, as in the waiting-CPU row.
    double yardstickValue;
    // Decimal places used for all three values of the row; ratios always get two.
    int decimals;
};

// Returns the first CPU reading whose state equals the name exactly, or null. The pointer points
// into figures().cpu and stays valid only while that vector is unchanged.
const CpuFigure *serviceCpu(const std::string &state)
{
    for (const CpuFigure &c : figures().cpu) {
        if (c.state == state) {
            return &c;
        }
    }
    return nullptr;
}

// rfind(prefix, 0) == 0 tests whether the label starts with the prefix, and the first match wins.
// The trailing space in "bare " therefore requires a space right after "bare".
const Memory *memoryAt(const std::string &prefix)
{
    for (const auto &[when, m] : figures().memory) {
        if (when.rfind(prefix, 0) == 0) {
            return &m;
        }
    }
    return nullptr;
}

// CPU milliseconds per touch poll while the worker waits.
double cpuMsPerPoll(const CpuFigure *waiting)
{
    // No reading, or no polls counted, gives -1 rather than a division by zero.
    if (!waiting || waiting->pollsPerSecond <= 0) {
        return -1;
    }
    // A percent of one core times 10 is CPU milliseconds per second. For example, 0.5 % at 10
    // polls a second gives 0.5 × 10 / 10 = 0.5 ms per poll.
    return cpuPercent(*waiting) * 10.0 / waiting->pollsPerSecond;
}

std::vector<Row> rows()
{
    const PeerFigures &p = figures().peer;
    // A default Memory has every field at -1, so mibOf turns a missing reading into -1 and the
    // cell into a dash. The references stay valid because rows() copies the numbers into the Rows
    // before returning.
    const Memory none;
    const Memory &idle = memoryAt("after start") ? *memoryAt("after start") : none;
    const Memory &bare = memoryAt("bare ") ? *memoryAt("bare ") : none;
    // These state names must match the labels the service's CPU readings were stored under, or the
    // cells read as not measured.
    const CpuFigure *idleCpu = serviceCpu("idle after start");
    const CpuFigure *waiting = serviceCpu("worker waiting for a touch");
    const std::string bareService = "do-nothing QtCore/QtDBus service";
    const std::string bareIdle = bareService + " (idle: it cannot verify)";
    const std::string cycles = std::to_string(p.cycles) + " verify cycles";
    // fprintd's per-poll cell is -1 because it does not poll, and the waiting row has no
    // yardstick.
    return {
        {"Start until the bus name is owned, median ms", median(p.serviceStartMs),
         median(p.startMs), bareService, median(p.bareStartMs), 1},
        {"VmRSS idle after start, MiB", mibOf(idle.rssKiB), mibOf(p.idle.rssKiB), bareService,
         mibOf(bare.rssKiB), 2},
        {"RssAnon idle after start, MiB", mibOf(idle.anonKiB), mibOf(p.idle.anonKiB), bareService,
         mibOf(bare.anonKiB), 2},
        {"Pss idle after start, MiB", mibOf(idle.pssKiB), mibOf(p.idle.pssKiB), bareService,
         mibOf(bare.pssKiB), 2},
        {"VmRSS after " + cycles + ", MiB", mibOf(p.serviceAfterCycles.rssKiB),
         mibOf(p.afterCycles.rssKiB), bareIdle, mibOf(bare.rssKiB), 2},
        {"RssAnon after " + cycles + ", MiB", mibOf(p.serviceAfterCycles.anonKiB),
         mibOf(p.afterCycles.anonKiB), bareIdle, mibOf(bare.anonKiB), 2},
        {"Pss after " + cycles + ", MiB", mibOf(p.serviceAfterCycles.pssKiB),
         mibOf(p.afterCycles.pssKiB), bareIdle, mibOf(bare.pssKiB), 2},
        {"CPU idle, % of one core", idleCpu ? cpuPercent(*idleCpu) : -1, cpuPercent(p.idleCpu),
         bareService, cpuPercent(p.bareIdleCpu), 4},
        {"CPU while a verification waits for a finger, % of one core",
         waiting ? cpuPercent(*waiting) : -1, cpuPercent(p.waitingCpu), "none (see the next row)",
         -1, 4},
        {"CPU per touch poll while waiting, ms", cpuMsPerPoll(waiting), -1,
         "bare libusb client, one exchange through the simulator", figures().simExchangeCpuMs, 4},
    };
}

} // namespace

void writePeer(std::ostream &o)
{
    const PeerFigures &p = figures().peer;
    if (!p.measured) {
        return;
    }
    // startMs.size() counts the rounds, because each round pushes one time to each of the three
    // start lists.
    o << "\n### Side by side with fprintd\n\n"
         "The field's standard fingerprint daemon, measured in the same run: Debian's "
      << p.version
      << ", started through the same namespace launcher on the same kind of private "
         "system bus (the launcher's overlay of /var/lib keeps its prints), with "
         "libfprint's virtual device (FP_VIRTUAL_DEVICE names a socket in the "
         "benchmark's directory, through which the benchmark scans a finger) and a "
         "stand-in polkit authority that allows every request. Its verify cycle is "
         "VerifyStart, one scan, the match, VerifyStop, for an enrolled finger; the "
         "service's is Verify until VerifyStatus with the finger on the sensor. "
         "fprintd with the virtual device does not poll: it sleeps until a scan "
         "arrives, so it has no figure per poll. The three starts were taken in "
         "turns, "
      << p.startMs.size()
      << " rounds of service, do-nothing service and fprintd. CPU is the on-CPU time from "
         "schedstat over "
      << options().cpuWindowSeconds
      << " s windows. Each ratio is the service's figure divided by the other.\n\n";
    o << "| Figure | Service | fprintd | Service / fprintd | Yardstick | Yardstick's figure | "
         "Service / yardstick |\n";
    o << "|---|---|---|---|---|---|---|\n";
    for (const Row &r : rows()) {
        o << "| " << r.figure << " | " << value(r.service, r.decimals) << " | "
          << value(r.peer, r.decimals) << " | " << ratio(r.service, r.peer) << " | " << r.yardstick
          << " | " << value(r.yardstickValue, r.decimals) << " | "
          << ratio(r.service, r.yardstickValue) << " |\n";
    }
    // The "after N verify cycles" labels use fprintd's count, so a different service count is
    // stated below the table.
    if (p.serviceCycles != p.cycles) {
        o << "\nThe service ran " << p.serviceCycles << " verify cycles, fprintd " << p.cycles
          << ".\n";
    }
}

} // namespace bench
