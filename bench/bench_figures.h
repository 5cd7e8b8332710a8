#pragma once

// What one benchmark run found: filled in by the measurements, read by the
// report writer.

#include "bench_stats.h"
#include "proc_sample.h"

#include <string>
#include <utility>
#include <vector>

namespace bench
{

struct OpRun {
    double wallMs = 0;
    double floorMs = 0;
    int commands = 0;
    int teardowns = 0;
    int handshakeSleeps = 0;
    double stopWaitMs = 0;
};

struct OpResult {
    std::string name;
    std::string note;
    std::vector<OpRun> runs;
};

struct CpuFigure {
    std::string state;
    double seconds = 0;
    double ticksPercent = 0;
    double userPercent = 0;
    double schedPercent = 0;
    double pollsPerSecond = -1;
};

// A verification waiting for a finger with the service's standard error
// going somewhere: what is written and what the service spends per poll,
// beside a bare libusb client's CPU per exchange taken right after it.
struct WaitingLogFigure {
    std::string sink;
    bool target = false; // the service as systemd runs it: the 1.5x target applies
    CpuFigure cpu;
    double lines = 0; // written over the window
    double bytes = 0;
    double bareExchangeCpuMs = -1;
    double pacedExchangeCpuMs = -1; // the bare client with the protocol's pauses
};

// The side-by-side run: fprintd with libfprint's virtual device, the
// service's figures that only this run takes, and the do-nothing bus
// service's idle CPU.
struct PeerFigures {
    bool measured = false;
    std::string version;
    // Starts until the bus name is owned, taken in turns in the same rounds
    // so that the machine's load weighs on all three alike.
    std::vector<double> startMs;
    std::vector<double> serviceStartMs;
    std::vector<double> bareStartMs;
    Memory idle;
    Memory afterCycles;
    int cycles = 0;
    CpuFigure idleCpu;
    CpuFigure waitingCpu;
    Memory serviceAfterCycles;
    int serviceCycles = 0;
    CpuFigure bareIdleCpu;
};

// The service built with Qt 5 and with Qt 6, measured in turns in one run;
// index 0 is this build's program, 1 the other's (--qt6).
struct QtBuildFigures {
    bool measured = false;
    std::string qt[2];              // the QtCore each process mapped, e.g. "libQt6Core.so.6.4.2"
    std::vector<double> startMs[2]; // launch until the bus name is owned
    Memory afterStart[2];
    CpuFigure waiting[2]; // while a verification waits for a touch
};

struct Figures {
    std::vector<OpResult> ops;
    std::vector<CpuFigure> cpu;
    std::vector<std::pair<std::string, Memory>> memory;
    double simExchangeMs = -1;    // one exchange through the simulator, no pauses
    double simOpenCloseMs = -1;   // one open and close of the dongle through the simulator
    double simExchangeCpuMs = -1; // CPU a client spends on one exchange through the simulator
    std::vector<double> startMs;
    std::vector<double> launcherMs;
    std::vector<double> bareStartMs; // the do-nothing bus service, started the same way
    std::vector<std::pair<std::string, Summary>> propertyMs;
    std::vector<WaitingLogFigure> waitingLog;
    std::string processName;
    PeerFigures peer;
    QtBuildFigures qtBuilds;
    std::vector<std::string> problems;
};

Figures &figures();

// Notes a problem for the report and fails the running benchmark.
void problem(const std::string &text);
void record(const std::string &name, const std::string &note, std::vector<OpRun> runs);

} // namespace bench
