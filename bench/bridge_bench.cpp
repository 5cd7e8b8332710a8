// Benchmark of the fprint bridge: what it adds per call and per verification
// against calling the service directly, how long pam_fprintd takes to skip
// when the dongle is out, and the bridge's memory beside the service's and
// fprintd's. The bridge, the service, polkitd and the simulated dongle run as
// the bridge's tests run them (tests/bridge/bridge_fixture.h). Writes a
// markdown section to standard output or --out; nothing here asserts on a
// time.
//
//   bridge_bench [--quick] [--runs N] [--out FILE] [--label TEXT] [gtest flags]
//
// Needs root, as the tests do. VFP_BRIDGE_BINARY and VFP_BRIDGE_EMULATOR
// select another build of the bridge, VFP_SERVICE_BINARY and
// VFP_SERVICE_EMULATOR of the service.

#include "bench_stats.h"
#include "bridge_fixture.h"
#include "fprintd_peer.h"
#include "proc_sample.h"

#include <QCoreApplication>
#include <QDBusConnectionInterface>
#include <QDeadlineTimer>
#include <QTemporaryDir>

#include <security/pam_appl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace
{

using Clock = std::chrono::steady_clock;
using namespace bridgetest;

// The benchmark's own options; verifications is derived from runs by --runs and lowered by
// --quick.
struct Options {
    int runs = 40;
    int verifications = 8;
    std::string out;
    std::string label = "x86-64";
};
Options g_options;

// One table row: a label, its samples in milliseconds and a note printed beside them.
struct Row {
    std::string what;
    std::vector<double> ms;
    std::string note;
};
// Filled by the tests and read by writeReport after all tests have run.
std::vector<Row> g_calls;
std::vector<Row> g_verifications;
std::vector<Row> g_skips;
struct MemoryRow {
    std::string what;
    bench::Memory memory;
    std::string note;
};
std::vector<MemoryRow> g_memory;
std::vector<std::string> g_problems;

double ms(Clock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

// Any reply other than a method return is recorded as a problem with its error name.
bool answered(const QDBusMessage &reply, const std::string &what)
{
    if (reply.type() == QDBusMessage::ReplyMessage) {
        return true;
    }
    g_problems.push_back(what + ": " + reply.errorName().toStdString());
    return false;
}

// Fails the conversation as soon as any message asks for input, so a module that prompts cannot
// block; informational messages pass with no responses.
int silentConversation(int count, const pam_message **messages, pam_response **responses, void *)
{
    for (int i = 0; i < count; ++i) {
        if (messages[i]->msg_style == PAM_PROMPT_ECHO_OFF ||
            messages[i]->msg_style == PAM_PROMPT_ECHO_ON) {
            return PAM_CONV_ERR;
        }
    }
    *responses = nullptr;
    return PAM_SUCCESS;
}

class BridgeBench : public BridgeFixture
{
protected:
    // Times `runs` calls of `call`, after one that is not counted.
    template <typename Call> Row timed(const std::string &what, Call call)
    {
        Row row{what, {}, {}};
        // The first call is a warm-up and is not timed; a failing call ends the row early, so it
        // may hold fewer than runs samples.
        call();
        for (int i = 0; i < g_options.runs; ++i) {
            const Clock::time_point start = Clock::now();
            if (!call()) {
                break;
            }
            row.ms.push_back(ms(Clock::now() - start));
        }
        return row;
    }

    QDBusMessage serviceCall(const QString &method, const QList<QVariant> &args)
    {
        return call(method, args);
    }

    // The moment the service's VerifyStatus with `code` arrived on the test
    // bed's connection, since `seen` signals.
    bool awaitServiceStatus(size_t seen, int code, Clock::time_point *at)
    {
        // Scans the bed's recorded signals from index `seen` on, processing events for at most 1
        // ms per pass until the signal timeout.
        QDeadlineTimer deadline(timeouts::kSignal.count());
        while (!deadline.hasExpired()) {
            const std::vector<e2e::BusSignal> all = busSignals();
            for (size_t i = seen; i < all.size(); ++i) {
                if (all[i].member == QLatin1String("VerifyStatus")) {
                    *at = Clock::now();
                    return all[i].code == code;
                }
            }
            QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
        }
        return false;
    }
};

// Round trips a client makes: the bridge's own answer (GetDevices), a
// listing through the bridge for root and for a user polkit is asked about,
// and the service's listing asked directly.
TEST_F(BridgeBench, PerCall)
{
    const QString alice = QString::fromLatin1(pamtest::kAlice.name);
    auto locker = connect(&pamtest::kLocker);
    // The direct call is the first row, which writeTimes uses as the baseline for the "added"
    // column.
    Row direct = timed("service `ListFingers`, called directly", [&] {
        return answered(serviceCall(QStringLiteral("ListFingers"), {alice}), "ListFingers");
    });
    Row devices = timed("bridge `GetDevices` (the bridge alone)", [&] {
        return answered(root().manager(QStringLiteral("GetDevices")), "GetDevices");
    });
    Row rootList = timed("bridge `ListEnrolledFingers`, root", [&] {
        return answered(root().device(QStringLiteral("ListEnrolledFingers"), {alice}),
                        "ListEnrolledFingers");
    });
    rootList.note = "the bridge asks the service's `ListFingers` and the bus for the caller's uid";
    Row userList = timed("bridge `ListEnrolledFingers`, a user (polkit asked)", [&] {
        // The locker asks with an empty user name.
        return answered(locker->device(QStringLiteral("ListEnrolledFingers"), {QString()}),
                        "ListEnrolledFingers as a user");
    });
    userList.note = "and polkitd's `CheckAuthorization` for the verify action";
    g_calls = {direct, devices, rootList, userList};
}

// One verification with the enrolled finger already on the sensor: from the
// call that starts it to the match, through the service directly
// (Claim + Verify) and through the bridge (VerifyStart, already claimed).
TEST_F(BridgeBench, PerVerification)
{
    const QString alice = QString::fromLatin1(pamtest::kAlice.name);
    Row direct{"service `Claim` + `Verify` until `VerifyStatus` 0", {}, ""};
    for (int i = 0; i < g_options.verifications; ++i) {
        // The signal count is taken before the tap and the calls so only this round's VerifyStatus
        // is looked at.
        const size_t seen = busSignals().size();
        dongle().tap(1, pamtest::kAliceFinger);
        const Clock::time_point start = Clock::now();
        // The Claim and Verify replies are not checked; a failure shows up as no status and ends
        // the loop.
        serviceCall(QStringLiteral("Claim"), {alice, true});
        serviceCall(QStringLiteral("Verify"), {QString()});
        Clock::time_point at;
        if (!awaitServiceStatus(seen, 0, &at)) {
            g_problems.push_back("no match through the service");
            break;
        }
        direct.ms.push_back(ms(at - start));
    }
    Row bridged{"bridge `VerifyStart` until `verify-match`", {}, ""};
    bridged.note = "the bridge lists the user's fingers, claims the id and calls `Verify`";
    // The bridge claims once for all rounds and releases after them, so each timed round is only
    // VerifyStart until its status.
    if (answered(root().device(QStringLiteral("Claim"), {alice}), "Claim")) {
        for (int i = 0; i < g_options.verifications; ++i) {
            root().clearEvents();
            dongle().tap(1, pamtest::kAliceFinger);
            const Clock::time_point start = Clock::now();
            if (!answered(root().device(QStringLiteral("VerifyStart"), {QStringLiteral("any")}),
                          "VerifyStart")) {
                break;
            }
            const DeviceEvent end = root().waitForDone(QStringLiteral("VerifyStatus"));
            // The end time is stamped before VerifyStop, so stopping is not counted.
            const Clock::time_point at = Clock::now();
            root().device(QStringLiteral("VerifyStop"));
            if (end.text != QLatin1String("verify-match")) {
                g_problems.push_back("no match through the bridge");
                break;
            }
            bridged.ms.push_back(ms(at - start));
        }
        root().device(QStringLiteral("Release"));
    }
    g_verifications = {direct, bridged};
}

// Debian's pam_fprintd loaded by libpam in this process, with the profile's
// arguments, while the dongle is out: GetDevices is empty and it returns.
TEST_F(BridgeBench, PamFprintdSkipsWithoutTheDongle)
{
    // The module path is built from the multiarch directory given at build time.
    const std::string module =
        "/usr/lib/" + std::string(VFP_BENCH_MULTIARCH) + "/security/pam_fprintd.so";
    QTemporaryDir confdir;
    ASSERT_TRUE(confdir.isValid());
    // A one-line PAM service file in a temporary config directory, read through pam_start_confdir,
    // so the system's PAM configuration is not touched.
    std::ofstream(confdir.filePath(QStringLiteral("vfp-bench")).toStdString())
        << "auth required " << module << " max-tries=1 timeout=10\n";
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", busAddress().toUtf8().constData(), 1);
    // The environment points the module's system bus at the private bus; the dongle is removed and
    // the test waits until the service reports no device.
    dongle().unplug();
    ASSERT_TRUE(waitForDevices(false));
    Row skip{"pam_fprintd, dongle unplugged: `pam_authenticate`", {}, ""};
    int result = PAM_SUCCESS;
    // runs + 1 rounds: the extra first round is discarded below.
    for (int i = 0; i <= g_options.runs; ++i) {
        const pam_conv conv{silentConversation, nullptr};
        pam_handle_t *pamh = nullptr;
        if (pam_start_confdir("vfp-bench", "root", &conv, confdir.path().toLocal8Bit().constData(),
                              &pamh) != PAM_SUCCESS) {
            g_problems.push_back("pam_start_confdir failed");
            break;
        }
        const Clock::time_point start = Clock::now();
        result = pam_authenticate(pamh, 0);
        const double took = ms(Clock::now() - start);
        pam_end(pamh, result);
        if (i > 0) { // the first loads the module and libsystemd from disk
            skip.ms.push_back(took);
        }
    }
    // The note reports the result of the last round only.
    skip.note = result == PAM_AUTHINFO_UNAVAIL ? "PAM_AUTHINFO_UNAVAIL"
                                               : "unexpected result " + std::to_string(result);
    g_skips = {skip};
}

// Resident memory: the bridge idle and after verifications (its process
// runs under umockdev's preload, as the service's does, to see the
// simulated dongle), the bridge without that preload, the service, and
// fprintd with libfprint's virtual device on the same bus.
TEST_F(BridgeBench, Memory)
{
    const QString alice = QString::fromLatin1(pamtest::kAlice.name);
    // One GetDevices call first, so the idle figure is taken after the bridge has answered.
    root().manager(QStringLiteral("GetDevices"));
    g_memory.push_back({"bridge, idle", bench::memory(bridgePid()), "under umockdev's preload"});
    ASSERT_TRUE(answered(root().device(QStringLiteral("Claim"), {alice}), "Claim"));
    for (int i = 0; i < g_options.verifications; ++i) {
        root().clearEvents();
        dongle().tap(1, pamtest::kAliceFinger);
        root().device(QStringLiteral("VerifyStart"), {QStringLiteral("any")});
        root().waitForDone(QStringLiteral("VerifyStatus"));
        root().device(QStringLiteral("VerifyStop"));
    }
    root().device(QStringLiteral("Release"));
    g_memory.push_back(
        {"bridge, after " + std::to_string(g_options.verifications) + " verifications",
         bench::memory(bridgePid()), "under umockdev's preload"});
    // The service is measured after the bridge's verifications, which went through it.
    g_memory.push_back({"service, after the same verifications",
                        bench::memory(static_cast<pid_t>(servicePid())),
                        "under umockdev's preload"});

    // The bridge is restarted with startBridge(false), which the row's note describes as running
    // without the preload, and killed after its figure.
    killBridge();
    startBridge(false);
    root().manager(QStringLiteral("GetDevices"));
    g_memory.push_back({"bridge, idle, without the preload", bench::memory(bridgePid()),
                        "it sees no dongle then"});
    killBridge();

    // Without fprintd the test records a problem and returns without failing.
    if (!bench::FprintdPeer::installed()) {
        g_problems.push_back("fprintd is not installed: no figure for it");
        return;
    }
    QTemporaryDir dir;
    bench::FprintdPeer fprintd(bus(), busAddress(), dir.path(), VFP_BENCH_NS_LAUNCHER);
    ASSERT_TRUE(fprintd.start());
    ASSERT_TRUE(waitForName(bench::kPeerService));
    // The fprintd log is printed when Claim fails.
    ASSERT_TRUE(fprintd.claim()) << fprintd.log().toStdString();
    g_memory.push_back({"fprintd, idle (claimed)", bench::memory(fprintd.pid()),
                        bench::FprintdPeer::versions() + ", virtual device"});
    ASSERT_TRUE(fprintd.enroll(QStringLiteral("bench-print")));
    for (int i = 0; i < g_options.verifications; ++i) {
        ASSERT_TRUE(fprintd.verifyOnce(QStringLiteral("bench-print")));
    }
    g_memory.push_back({"fprintd, after an enrollment and " +
                            std::to_string(g_options.verifications) + " verifications",
                        bench::memory(fprintd.pid()), ""});
    fprintd.stop();
}

std::string cell(double v)
{
    // Two decimals below 10, none from 10 up: 3.14159 prints "3.14", 42.6 prints "43".
    char buf[32];
    std::snprintf(buf, sizeof buf, v < 10 ? "%.2f" : "%.0f", v);
    return buf;
}

std::string kib(long v)
{
    // A negative figure means it could not be read and prints as "?".
    return v < 0 ? std::string("?") : std::to_string(v);
}

void writeTimes(std::ostringstream &o, const std::vector<Row> &rows, const Row *baseline)
{
    o << "| What | median | p75 | p99 | max | added to the service's median | runs | Note |\n"
      << "|---|---|---|---|---|---|---|---|\n";
    for (const Row &r : rows) {
        const bench::Summary s = bench::summarize(r.ms);
        std::string added;
        // The added column is the row's median minus the baseline's; it stays blank for the
        // baseline itself, without a baseline, or when the baseline has no samples, and may be
        // negative.
        if (baseline && &r != baseline && !baseline->ms.empty()) {
            added = cell(s.median - bench::summarize(baseline->ms).median);
        }
        o << "| " << r.what << " | " << cell(s.median) << " | " << cell(s.p75) << " | "
          << cell(s.p99) << " | " << cell(s.max) << " | " << added << " | " << s.n << " | "
          << r.note << " |\n";
    }
    o << "\n";
}

void writeReport()
{
    std::ostringstream o;
    o << "### Fprint bridge (" << g_options.label << ")\n\n"
      << "`bench/bridge_bench`: `vfingerprint-fprint-bridge` in front of the service, as its "
         "tests run them (private bus with the installed policies, the real `polkitd`, the "
         "simulated dongle). Times in ms, from the call to its answer (or to the status "
         "signal).\n\n"
      << "Per call:\n\n";
    // Each table's first row is its baseline; the skip table has none.
    writeTimes(o, g_calls, g_calls.empty() ? nullptr : &g_calls.front());
    o << "Per verification, the enrolled finger on the sensor from the start:\n\n";
    writeTimes(o, g_verifications, g_verifications.empty() ? nullptr : &g_verifications.front());
    o << "`pam_fprintd` with Debian's profile arguments (`max-tries=1 timeout=10`), loaded by "
         "libpam in the benchmark's process; target: a skip within 50 ms:\n\n";
    writeTimes(o, g_skips, nullptr);
    o << "Memory (KiB; `VmRSS`, `RssAnon` the process's own pages, `Pss`):\n\n"
      << "| Process | VmRSS | RssAnon | Pss | Note |\n|---|---|---|---|---|\n";
    for (const MemoryRow &m : g_memory) {
        o << "| " << m.what << " | " << kib(m.memory.rssKiB) << " | " << kib(m.memory.anonKiB)
          << " | " << kib(m.memory.pssKiB) << " | " << m.note << " |\n";
    }
    o << "\n";
    for (const std::string &p : g_problems) {
        o << "- Problem: " << p << "\n";
    }
    if (!g_problems.empty()) {
        o << "\n";
    }
    // Without --out the report goes to standard output; otherwise the file is overwritten.
    if (g_options.out.empty()) {
        std::fputs(o.str().c_str(), stdout);
    } else {
        std::ofstream(g_options.out) << o.str();
    }
}

bool parseOptions(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        // Arguments are applied in order: --quick after --runs resets both counts, and --runs
        // after --quick replaces them.
        if (a == "--quick") {
            g_options.runs = 10;
            g_options.verifications = 3;
        } else if (a == "--runs") {
            g_options.runs = std::max(1, std::atoi(value().c_str()));
            // Verifications follow runs at one fifth, at least 1: --runs 12 gives 2, --runs 3
            // gives 1.
            g_options.verifications = std::max(1, g_options.runs / 5);
        } else if (a == "--out") {
            g_options.out = value();
        } else if (a == "--label") {
            g_options.label = value();
        } else {
            std::fprintf(stderr, "usage: %s [--quick] [--runs N] [--out FILE] [--label TEXT]\n",
                         argv[0]);
            return false;
        }
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    // InitGoogleTest has already removed the flags gtest knows, so only the benchmark's own
    // arguments remain; an unknown one exits with 2 before any test runs.
    if (!parseOptions(argc, argv)) {
        return 2;
    }
    QCoreApplication app(argc, argv);
    const int ret = RUN_ALL_TESTS();
    // The report is written even when tests failed, and the exit status is gtest's.
    writeReport();
    return ret;
}
