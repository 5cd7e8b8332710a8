/*
 * Builds one markdown section from the collected figures and writes it either to standard output
 * or to the file given in the options. writeReport runs the section writers in a fixed order into
 * one string stream, so nothing is written until every section is assembled. Each writer only
 * reads figures() and options(), then appends a heading, a table header and one row per recorded
 * figure. A negative figure is shown as a dash rather than a number. The load average read before
 * the tests sits beside the one read when the report is written.
 */
#include "report_writer.h"

#include "bench_figures.h"
#include "bench_options.h"
#include "report_format.h"

#include <QByteArray>
#include <QString>

#include <cstdio>
#include <fstream>
#include <sstream>

namespace bench
{
namespace
{

// Describes the floor of the first run only. The caller passes op.runs.front(). Singular or plural
// follows the count: 1 teardown and 3 commands give "1 teardown, 3 commands". Handshake sleeps and
// the StopVerify wait are added only when nonzero.
std::string floorParts(const OpRun &r)
{
    std::ostringstream s;
    s << r.teardowns << " teardown" << (r.teardowns == 1 ? "" : "s") << ", " << r.commands
      << " command" << (r.commands == 1 ? "" : "s");
    if (r.handshakeSleeps) {
        s << ", " << r.handshakeSleeps << " handshake sleeps";
    }
    if (r.stopWaitMs > 0) {
        s << ", StopVerify wait " << fixed(r.stopWaitMs) << " ms";
    }
    return s.str();
}

// The report names no directory of the machine that ran it: paths inside the
// repository are given relative to it, the mips64el sysroot by its variable.
std::string withoutMachinePaths(const QByteArray &text)
{
    // The source directory is a compile-time string joined with its trailing slash, so
    // "<source>/build/x" becomes "build/x".
    QString s = QString::fromLocal8Bit(text);
    s.replace(QStringLiteral(VFP_BENCH_SOURCE_DIR "/"), QString());
    const QString sysroot = QString::fromLocal8Bit(qgetenv("VFP_MIPS_SYSROOT"));
    // When the variable is unset or empty, no replacement is made.
    if (!sysroot.isEmpty()) {
        s.replace(sysroot, QStringLiteral("$VFP_MIPS_SYSROOT"));
    }
    return s.toStdString();
}

// An unset VFP_SERVICE_BINARY means the service built with the benchmark. The emulator is named
// only when VFP_SERVICE_EMULATOR is set.
void writeHeading(std::ostream &o, const std::string &loadAtStart)
{
    const QByteArray binary = qgetenv("VFP_SERVICE_BINARY");
    const QByteArray emulator = qgetenv("VFP_SERVICE_EMULATOR");
    o << "## " << options().label << "\n\n";
    o << "- Service binary: `"
      << (binary.isEmpty() ? std::string("built with the benchmark") : withoutMachinePaths(binary))
      << "`";
    if (!emulator.isEmpty()) {
        o << ", run under emulation: `" << withoutMachinePaths(emulator) << "`";
    }
    o << "\n- Process as seen in /proc: `" << figures().processName << "`\n";
    o << "- Runs per operation: " << options().runs << (options().quick ? " (quick mode)" : "")
      << "; load average (1, 5, 15 min) at start " << loadAtStart << ", at end " << loadAverage()
      << "\n\n";
}

// Overhead is kept for every run. A ratio is kept only for runs with a positive floor, so runs
// without a floor never divide by zero.
void writeOperationRow(std::ostream &o, const OpResult &op, bool calibrated)
{
    std::vector<double> wall, floors, ratio, overhead;
    for (const OpRun &r : op.runs) {
        wall.push_back(r.wallMs);
        floors.push_back(r.floorMs);
        overhead.push_back(r.wallMs - r.floorMs);
        if (r.floorMs > 0) {
            ratio.push_back(r.wallMs / r.floorMs);
        }
    }
    const auto w = summarize(wall);
    const auto f = summarize(floors);
    // A floor that was the same in every run is shown as one number, with no range.
    const std::string floorText =
        f.min == f.max ? fixed(f.median)
                       : fixed(f.median) + " (" + fixed(f.min) + "–" + fixed(f.max) + ")";
    std::string parts = op.runs.empty() ? std::string() : floorParts(op.runs.front());
    if (!op.note.empty()) {
        parts += "; " + op.note;
    }
    // True only when at least one run had a positive floor. Without one, the ratio and "Within 5
    // %" cells show no number.
    const bool hasFloor = !ratio.empty();
    const double r = quantile(ratio, 0.5);
    // "Within 5 %" means a median ratio of at most 1.05. For example, 315 ms of wall time over a
    // 300 ms floor gives exactly 1.05, which counts as yes.
    o << "| " << op.name << " | " << w.n << " | " << fixed(w.median, 1) << " | " << fixed(w.min, 1)
      << "–" << fixed(w.max, 1) << " | " << fixed(w.p25, 1) << "–" << fixed(w.p75, 1) << " | "
      << floorText << " | " << parts << " | " << (hasFloor ? fixed(r, 3) : "—") << " | "
      << fixed(quantile(overhead, 0.5), 1) << " | "
      << (hasFloor ? (r <= 1.05 ? "yes" : "**no**") : "no floor") << " | ";
    // Each run's wall time is divided by its floor plus the simulator's measured cost for what
    // that run did. For example, 310 ms over 300 + 1 command × 0.5 + 1 teardown × 2 gives 310 /
    // 302.5 ≈ 1.025.
    if (calibrated && hasFloor && !op.runs.empty()) {
        std::vector<double> simRatio;
        for (const OpRun &run : op.runs) {
            simRatio.push_back(run.wallMs / (run.floorMs + run.commands * figures().simExchangeMs +
                                             run.teardowns * figures().simOpenCloseMs));
        }
        o << fixed(quantile(simRatio, 0.5), 3);
    } else {
        o << "—";
    }
    o << " |\n";
}

void writeOperations(std::ostream &o)
{
    o << "### Operations against the protocol's floor\n\n"
         "Wall time from the call until its reply, or for Enroll and Verify until the "
         "status signal named. The floor is the sum of the fixed pauses for what "
         "actually happened: 200 ms per teardown (presence check, fp_init), 100 ms "
         "per command the dongle received, 20 ms per handshake poll that slept, and "
         "the StopVerify wait (10 ms polls, 500 ms when nobody acknowledges).\n\n";
    // Negative simulator costs mean the simulator was not measured. In that case the explanatory
    // paragraph is left out and the last column shows a dash.
    const bool calibrated = figures().simExchangeMs >= 0 && figures().simOpenCloseMs >= 0;
    if (calibrated) {
        o << "The simulator's own cost, measured by a separate libusb client preloaded like "
             "the service (same exchange pattern, no pauses): "
          << fixed(figures().simExchangeMs, 2) << " ms per command exchange, "
          << fixed(figures().simOpenCloseMs, 2)
          << " ms per open and close of the dongle. The last column compares the wall "
             "time with the floor plus that cost.\n\n";
    }
    // The header and the separator must keep the same eleven columns that writeOperationRow emits
    // for each row.
    o << "| Operation | Runs | Median ms | Min–max ms | IQR ms | Floor ms | Floor made of | "
         "Median / floor | Overhead ms (median) | Within 5 % | Median / (floor + simulator) |\n";
    o << "|---|---|---|---|---|---|---|---|---|---|---|\n";
    for (const OpResult &op : figures().ops) {
        writeOperationRow(o, op, calibrated);
    }
}

void writeCpu(std::ostream &o)
{
    o << "\n### CPU of the service\n\n"
         "utime+stime from /proc/PID/stat (clock ticks; utime alone in brackets) and "
         "the on-CPU time of its threads from /proc/PID/task/*/schedstat "
         "(nanoseconds), per second of wall time, in percent of one core. The "
         "simulator's share is the CPU the separate libusb client spends on one "
         "exchange through the simulator, times the touch polls per second.\n\n";
    o << "| State | Window s | CPU % (stat) | CPU % (schedstat) | Touch polls/s | "
         "Simulator's share % | Target |\n";
    o << "|---|---|---|---|---|---|---|\n";
    for (const CpuFigure &c : figures().cpu) {
        // A row counts as waiting when the service polled for a touch. Waiting rows must stay
        // below 1 % by the larger of the two CPU measures. Idle rows must show zero ticks.
        const bool waiting = c.pollsPerSecond > 0;
        const double pct = std::max(c.ticksPercent, c.schedPercent);
        const std::string target = waiting ? (pct < 1.0 ? "< 1 %: yes" : "< 1 %: **no**")
                                           : (c.ticksPercent == 0 ? "none: yes" : "none: **no**");
        // One percent of one core is 10 ms of CPU per second. For example, 5 polls/s × 0.2 ms per
        // exchange = 1 ms per second, which shows as 0.1 %.
        const std::string simShare =
            waiting && figures().simExchangeCpuMs >= 0
                ? fixed(c.pollsPerSecond * figures().simExchangeCpuMs / 10.0, 3)
                : "—";
        o << "| " << c.state << " | " << fixed(c.seconds, 1) << " | " << fixed(c.ticksPercent, 3)
          << " (" << fixed(c.userPercent, 3) << ") | "
          << (c.schedPercent < 0 ? "—" : fixed(c.schedPercent, 4)) << " | "
          << (waiting ? fixed(c.pollsPerSecond, 1) : "0") << " | " << simShare << " | " << target
          << " |\n";
    }
}

void writeWaitingLog(std::ostream &o)
{
    // The whole section is left out when no waiting-log window was recorded.
    if (figures().waitingLog.empty()) {
        return;
    }
    o << "\n### Waiting for a finger: the log and the CPU per poll\n\n"
         "A verification waiting for a finger, with the service's standard error a file, "
         "the journal (a JOURNAL_STREAM naming that file, as systemd sets it for the "
         "journal's stream) and the journal with every line asked for. Lines and bytes the "
         "service wrote per second of the window; CPU from schedstat; the bare libusb client's "
         "CPU per exchange (the same exchange through the same simulator, no pauses, no log) "
         "taken right after each window, and the same client with the protocol's two 50 ms "
         "pauses in every exchange (paced). Target: under the journal at most 1.5 times the "
         "bare client per poll.\n\n";
    o << "| Standard error | Window s | Touch polls/s | Lines/s | Bytes/s | CPU % (schedstat) | "
         "CPU per poll ms | Bare client per exchange ms | Service / bare client | Target | "
         "Paced bare client ms | Service / paced client |\n";
    o << "|---|---|---|---|---|---|---|---|---|---|---|---|\n";
    for (const WaitingLogFigure &f : figures().waitingLog) {
        const CpuFigure &c = f.cpu;
        // CPU per poll needs a positive poll rate, a positive window and a schedstat reading.
        const bool polled = c.pollsPerSecond > 0 && c.seconds > 0 && c.schedPercent >= 0;
        // A percent of one core is 10 ms of CPU per second.
        const double perPoll = polled ? c.schedPercent * 10.0 / c.pollsPerSecond : -1;
        const bool compared = perPoll >= 0 && f.bareExchangeCpuMs > 0;
        const double ratio = compared ? perPoll / f.bareExchangeCpuMs : -1;
        std::string target = "no target";
        // Only rows flagged as targets are judged against 1.5 times the bare client. The others
        // read "no target".
        if (f.target) {
            target = compared ? (ratio <= 1.5 ? "≤ 1.5: yes" : "≤ 1.5: **no**") : "—";
        }
        o << "| " << f.sink << " | " << fixed(c.seconds, 1) << " | "
          << (polled ? fixed(c.pollsPerSecond, 1) : "0") << " | " << fixed(f.lines / c.seconds, 1)
          << " | " << fixed(f.bytes / c.seconds, 0) << " | "
          << (c.schedPercent < 0 ? "—" : fixed(c.schedPercent, 4)) << " | "
          << (perPoll < 0 ? "—" : fixed(perPoll, 4)) << " | "
          << (f.bareExchangeCpuMs < 0 ? "—" : fixed(f.bareExchangeCpuMs, 4)) << " | "
          << (compared ? fixed(ratio, 2) : "—") << " | " << target << " | "
          << (f.pacedExchangeCpuMs < 0 ? "—" : fixed(f.pacedExchangeCpuMs, 4)) << " | "
          << (perPoll >= 0 && f.pacedExchangeCpuMs > 0 ? fixed(perPoll / f.pacedExchangeCpuMs, 2)
                                                       : "—")
          << " |\n";
    }
}

void writeMemory(std::ostream &o)
{
    o << "\n### Resident memory\n\nVmRSS, split into RssAnon (the process's own pages) "
         "and RssFile (mapped files: the shared libraries), and Pss (shared pages counted "
         "by their share), from /proc/PID/status and smaps_rollup.\n\n"
         "| When | VmRSS MiB | RssAnon MiB | RssFile MiB | Pss MiB | VmRSS under 10 MiB |\n"
         "|---|---|---|---|---|---|\n";
    for (const auto &[when, m] : figures().memory) {
        // VmRSS is compared with 10 × 1024 KiB. The other columns are shown for information only.
        o << "| " << when << " | " << mib(m.rssKiB) << " | " << mib(m.anonKiB) << " | "
          << mib(m.fileKiB) << " | " << mib(m.pssKiB) << " | "
          << (m.rssKiB < 10 * 1024 ? "yes" : "**no**") << " |\n";
    }
}

void writeStart(std::ostream &o)
{
    // The service's own start is estimated as the difference between the two medians, not between
    // individual runs.
    const auto start = summarize(figures().startMs);
    const auto launcher = summarize(figures().launcherMs);
    o << "\n### Start until the bus name is owned\n\n"
         "From the fork of the namespace launcher (which execs the service in the same "
         "process) until the bus announces the name's new owner; the launcher alone, "
         "running /bin/true, for comparison.\n\n";
    o << "| Measure | Runs | Median ms | Min–max ms |\n|---|---|---|---|\n";
    o << "| launch until name owned | " << start.n << " | " << fixed(start.median, 1) << " | "
      << fixed(start.min, 1) << "–" << fixed(start.max, 1) << " |\n";
    o << "| launcher alone | " << launcher.n << " | " << fixed(launcher.median, 1) << " | "
      << fixed(launcher.min, 1) << "–" << fixed(launcher.max, 1) << " |\n";
    o << "| difference of the medians (the service's own start) | | "
      << fixed(start.median - launcher.median, 1) << " | |\n";
    // The do-nothing service row appears only when its starts were recorded.
    if (!figures().bareStartMs.empty()) {
        const auto bare = summarize(figures().bareStartMs);
        o << "| do-nothing QtCore/QtDBus service, launch until name owned | " << bare.n << " | "
          << fixed(bare.median, 1) << " | " << fixed(bare.min, 1) << "–" << fixed(bare.max, 1)
          << " |\n";
    }
}

void writePropertyReads(std::ostream &o)
{
    o << "\n### Property read latency (Get of State, one read every 5 ms)\n\n";
    o << "| While | Reads | Median ms | p99 ms | Max ms | Target: p99 under 5 ms while polling |\n"
         "|---|---|---|---|---|---|\n";
    for (const auto &[when, s] : figures().propertyMs) {
        // Every row except the one named "idle" is held to a p99 under 5 ms.
        const bool target = when != "idle";
        o << "| " << when << " | " << s.n << " | " << fixed(s.median, 3) << " | " << fixed(s.p99, 3)
          << " | " << fixed(s.max, 3) << " | "
          << (target ? (s.p99 < 5 ? "yes" : "**no**") : "no target (for comparison)") << " |\n";
    }
}

void writeProblems(std::ostream &o)
{
    // The heading appears only when at least one problem was recorded.
    if (!figures().problems.empty()) {
        o << "\n### Problems seen during the run\n\n";
        for (const auto &p : figures().problems) {
            o << "- " << p << "\n";
        }
    }
}

} // namespace

// Reads the first three fields of /proc/loadavg as text. If the file cannot be read, the fields
// stay empty.
std::string loadAverage()
{
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

void writeReport(const std::string &loadAtStart)
{
    // The order of these calls is the order of the sections in the report.
    std::ostringstream o;
    writeHeading(o, loadAtStart);
    writeOperations(o);
    writeCpu(o);
    writeWaitingLog(o);
    writeMemory(o);
    writeStart(o);
    writePropertyReads(o);
    writePeer(o);
    writeQtBuilds(o);
    writeProblems(o);
    o << "\n";

    const std::string text = o.str();
    // Without --out the section goes to standard output. Otherwise it goes to the file, and a
    // notice goes to standard error.
    if (options().out.empty()) {
        std::fputs(text.c_str(), stdout);
    } else {
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before the notice is printed.
        std::ofstream(options().out) << text;
        std::fprintf(stderr, "vfp_bench: report section written to %s\n", options().out.c_str());
    }
}
} // namespace bench
