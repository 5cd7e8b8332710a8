// Benchmark of the service against the simulated dongle on a private bus:
// wall time of each operation against the floor that the protocol's fixed
// pauses set for the commands the dongle actually received, CPU while waiting
// and idle, resident memory, start time and property-read latency. Writes a
// markdown section (--out); scripts/bench.sh puts it into docs/BENCHMARKS.md.
//
//   vfp_bench [--quick] [--runs N] [--ops N] [--out FILE] [--label TEXT]
//             [gtest flags, e.g. --gtest_filter=Bench.Verify*]
//
// Needs root, as the end-to-end tests do. VFP_SERVICE_BINARY and
// VFP_SERVICE_EMULATOR select another build of the service (mips64el under
// qemu). Timings are what they are: nothing here asserts on them.

#include "bench_stats.h"
#include "bus_names.h"
#include "bus_watcher.h"
#include "proc_sample.h"
#include "service_fixture.h"

#include <QCoreApplication>
#include <QDBusMessage>
#include <QDir>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

extern char **environ;

namespace
{

using bench::Clock;
using std::chrono::milliseconds;

// The fixed pauses of the protocol.
constexpr double kTeardownMs = 200;    // every fp_exit, also inside fp_init and the presence check
constexpr double kExchangeMs = 100;    // two 50 ms pauses per command exchange
constexpr double kHandshakeMs = 20;    // each handshake poll that finds the reply not yet handled
constexpr double kStopPollMs = 10;     // each 10 ms poll of the StopVerify wait
constexpr double kStopTimeoutMs = 500; // a StopVerify nobody acknowledges

constexpr uint8_t kEnrollStep = 0x70;
constexpr uint8_t kTouchPoll = 0x75;

struct Options {
    bool quick = false;
    int runs = 10;
    int ops = 1000;
    int cpuWindowSeconds = 10;
    int propertyReads = 1000;
    std::string out;
    std::string label = "x86-64";
};
Options g_options;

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

struct Figures {
    std::vector<OpResult> ops;
    std::vector<CpuFigure> cpu;
    std::vector<std::pair<std::string, bench::Memory>> memory;
    double simExchangeMs = -1;    // one exchange through the simulator, no pauses
    double simOpenCloseMs = -1;   // one open and close of the dongle through the simulator
    double simExchangeCpuMs = -1; // CPU a client spends on one exchange through the simulator
    std::vector<double> startMs;
    std::vector<double> launcherMs;
    std::vector<std::pair<std::string, bench::Summary>> propertyMs;
    std::string processName;
    std::vector<std::string> problems;
};
Figures g_figures;

void problem(const std::string &text)
{
    g_figures.problems.push_back(text);
    ADD_FAILURE() << text;
}

double ms(Clock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

int countOf(const QString &text, const QString &needle)
{
    return text.count(needle);
}

// Every command frame the dongle received, with the moment it arrived.
struct FrameLog {
    std::mutex mutex;
    std::vector<std::pair<Clock::time_point, uint8_t>> frames;

    size_t size()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return frames.size();
    }
    std::vector<uint8_t> since(size_t from)
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<uint8_t> out;
        for (size_t i = from; i < frames.size(); ++i) {
            out.push_back(frames[i].second);
        }
        return out;
    }
};

class Bench : public e2e::ServiceFixture
{
protected:
    void SetUp() override
    {
        e2e::ServiceFixture::SetUp();
        if (HasFatalFailure() || IsSkipped()) {
            return;
        }
        m_watcher = std::make_unique<bench::BusWatcher>(busAddress());
        ASSERT_TRUE(m_watcher->connected()) << "the watcher cannot listen on the bus";
        auto frames = m_frames;
        dongle().setCommandObserver([frames](const sim::Frame &f) {
            std::lock_guard<std::mutex> lock(frames->mutex);
            frames->frames.emplace_back(Clock::now(), f.ins());
        });
        if (serviceRunning() && g_figures.processName.empty()) {
            g_figures.processName = bench::processName(static_cast<pid_t>(servicePid()));
        }
    }

    void TearDown() override
    {
        m_watcher.reset();
        e2e::ServiceFixture::TearDown();
    }

    pid_t pid() const { return static_cast<pid_t>(servicePid()); }

    // A point in the service's log and in the dongle's command record.
    struct Mark {
        int log = 0;
        size_t frames = 0;
        size_t seenCount = 0;
        Clock::time_point at;
    };
    Mark mark()
    {
        Mark m;
        m.log = serviceLog().size();
        m.frames = m_frames->size();
        m.seenCount = m_watcher->seen().size();
        m.at = Clock::now();
        return m;
    }

    // Wall time from `from` to `until`; the floor from the commands received
    // since `from` (up to and including the first `cutAfter` instruction when
    // given) and the pauses the service logged since then.
    OpRun measured(const Mark &from, Clock::time_point until, int cutAfter = -1)
    {
        OpRun r;
        r.wallMs = ms(until - from.at);
        std::vector<uint8_t> ins = m_frames->since(from.frames);
        if (cutAfter >= 0) {
            const auto cut = std::find(ins.begin(), ins.end(), static_cast<uint8_t>(cutAfter));
            if (cut != ins.end()) {
                ins.erase(cut + 1, ins.end());
            }
        }
        r.commands = static_cast<int>(ins.size());
        const QString log = serviceLog().mid(from.log);
        r.teardowns = countOf(log, QStringLiteral("fp_exit sleep 0.2s."));
        r.handshakeSleeps = std::max(0, countOf(log, QStringLiteral("tvfp_cmd while.")) -
                                            countOf(log, QStringLiteral("tvfp_cmd start.")));
        r.stopWaitMs =
            kStopTimeoutMs * countOf(log, QStringLiteral("StopVerify() not acknowledged"));
        static const QRegularExpression acked(
            QStringLiteral("StopVerify\\(\\) acknowledged\\. polls=(\\d+)"));
        for (auto it = acked.globalMatch(log); it.hasNext();) {
            r.stopWaitMs += kStopPollMs * it.next().captured(1).toInt();
        }
        r.floorMs = r.teardowns * kTeardownMs + r.commands * kExchangeMs +
                    r.handshakeSleeps * kHandshakeMs + r.stopWaitMs;
        return r;
    }

    // The moment the first `member` signal since `from` arrived; a code other
    // than `code` is a problem.
    bool awaitStatus(const Mark &from, const QString &member, int code, Clock::time_point *at)
    {
        const bool seen = m_watcher->waitFor(
            [&](const std::vector<bench::SeenSignal> &all) {
                for (size_t i = from.seenCount; i < all.size(); ++i) {
                    if (all[i].member == member) {
                        return true;
                    }
                }
                return false;
            },
            timeouts::kSignal);
        if (!seen) {
            problem(member.toStdString() + " did not arrive");
            return false;
        }
        const auto all = m_watcher->seen();
        for (size_t i = from.seenCount; i < all.size(); ++i) {
            if (all[i].member != member) {
                continue;
            }
            if (all[i].code != code) {
                problem(member.toStdString() + " came with code " + std::to_string(all[i].code) +
                        " " + all[i].msg.toStdString());
                return false;
            }
            *at = all[i].at;
            return true;
        }
        return false;
    }

    // Waits until the dongle has received `count` more frames of `ins`.
    bool awaitFrames(size_t from, uint8_t ins, size_t count)
    {
        const auto deadline = Clock::now() + timeouts::kSignal;
        while (Clock::now() < deadline) {
            const auto seen = m_frames->since(from);
            if (static_cast<size_t>(std::count(seen.begin(), seen.end(), ins)) >= count) {
                return true;
            }
            QCoreApplication::processEvents();
            std::this_thread::sleep_for(milliseconds(2));
        }
        return false;
    }

    bool awaitLogCount(const QString &text, int count)
    {
        const auto deadline = Clock::now() + timeouts::kSignal;
        while (Clock::now() < deadline) {
            if (countOf(serviceLog(), text) >= count) {
                return true;
            }
            QCoreApplication::processEvents();
            std::this_thread::sleep_for(milliseconds(2));
        }
        return false;
    }

    void idle(milliseconds span)
    {
        const auto until = Clock::now() + span;
        while (Clock::now() < until) {
            QCoreApplication::processEvents();
            std::this_thread::sleep_for(milliseconds(5));
        }
    }

    bool replied(const QDBusMessage &reply, const char *what)
    {
        if (reply.type() != QDBusMessage::ReplyMessage) {
            problem(std::string(what) + " failed: " + reply.errorMessage().toStdString());
            return false;
        }
        return true;
    }

    // CPU the service used over `span`, as a percentage of one core.
    CpuFigure cpuOver(const std::string &state, milliseconds span)
    {
        const size_t polls0 = m_frames->size();
        const auto before = bench::sampleCpu(pid());
        const auto t0 = Clock::now();
        idle(span);
        const auto after = bench::sampleCpu(pid());
        const double seconds = ms(Clock::now() - t0) / 1000.0;
        const auto frames = m_frames->since(polls0);
        CpuFigure f;
        f.state = state;
        f.seconds = seconds;
        f.ticksPercent = 100.0 * static_cast<double>(after.ticks - before.ticks) /
                         before.ticksPerSecond / seconds;
        f.schedPercent =
            after.runNanos >= before.runNanos
                ? 100.0 * static_cast<double>(after.runNanos - before.runNanos) / 1e9 / seconds
                : -1;
        const auto polls = std::count(frames.begin(), frames.end(), kTouchPoll);
        f.pollsPerSecond = polls > 0 ? static_cast<double>(polls) / seconds : -1;
        return f;
    }

    // Latency of `count` reads of the State property, one every 5 ms.
    bench::Summary propertyReads(int count)
    {
        std::vector<double> lat;
        for (int i = 0; i < count; ++i) {
            QDBusMessage get = QDBusMessage::createMethodCall(
                e2e::kService, e2e::kPath, QStringLiteral("org.freedesktop.DBus.Properties"),
                QStringLiteral("Get"));
            get << e2e::kInterface << QStringLiteral("State");
            const auto t0 = Clock::now();
            const QDBusMessage reply = bus().call(get, QDBus::Block, timeouts::kCall.count());
            lat.push_back(ms(Clock::now() - t0));
            if (!replied(reply, "property Get")) {
                break;
            }
            std::this_thread::sleep_for(milliseconds(5));
        }
        return bench::summarize(lat);
    }

    std::unique_ptr<bench::BusWatcher> m_watcher;
    std::shared_ptr<FrameLog> m_frames = std::make_shared<FrameLog>();
};

const QString kUser = QStringLiteral("u1");

void record(const std::string &name, const std::string &note, std::vector<OpRun> runs)
{
    g_figures.ops.push_back({name, note, std::move(runs)});
}

class BenchStart : public Bench
{
protected:
    bool startServiceInSetUp() const override { return false; }
};

// Launch (the namespace launcher, then the service) until the bus announces
// the name's owner; then the launcher alone running /bin/true.
TEST_F(BenchStart, ProcessStartToBusName)
{
    for (int i = 0; i < g_options.runs; ++i) {
        const Mark m = mark();
        startService();
        if (HasFatalFailure()) {
            return;
        }
        Clock::time_point owned;
        const bool seen = m_watcher->waitFor(
            [&](const std::vector<bench::SeenSignal> &all) {
                for (size_t k = m.seenCount; k < all.size(); ++k) {
                    if (all[k].member == QLatin1String("NameOwnerChanged") &&
                        all[k].msg == e2e::kService && all[k].code == 1) {
                        owned = all[k].at;
                        return true;
                    }
                }
                return false;
            },
            timeouts::kStart);
        if (!seen) {
            problem("no NameOwnerChanged for the service's name");
            return;
        }
        g_figures.startMs.push_back(ms(owned - m.at));
        if (g_figures.processName.empty()) {
            g_figures.processName = bench::processName(pid());
        }
        killService();
    }

    QTemporaryDir scratch(QDir::tempPath() + QStringLiteral("/vfp-bench-XXXXXX"));
    ASSERT_TRUE(scratch.isValid());
    ASSERT_TRUE(QDir().mkpath(scratch.filePath(QStringLiteral("host"))));
    for (int i = 0; i < g_options.runs; ++i) {
        const std::string ns = scratch.filePath(QStringLiteral("ns-%1").arg(i)).toStdString();
        const std::string host = scratch.filePath(QStringLiteral("host")).toStdString();
        const char *argv[] = {VFP_BENCH_NS_LAUNCHER, ns.c_str(),
                              host.c_str(),          "/usr/share/nimbra-authentication/modes",
                              "/bin/true",           nullptr};
        const auto t0 = Clock::now();
        pid_t child = -1;
        if (posix_spawn(&child, argv[0], nullptr, nullptr, const_cast<char **>(argv), environ) !=
            0) {
            problem("cannot run the namespace launcher");
            return;
        }
        int status = 0;
        waitpid(child, &status, 0);
        g_figures.launcherMs.push_back(ms(Clock::now() - t0));
    }
}

// The simulator's own cost: a separate libusb client preloaded like the
// service runs exchanges without pauses.
TEST_F(Bench, SimulatorCost)
{
    const std::string command = "LD_PRELOAD=libumockdev-preload.so.0 UMOCKDEV_DIR='" +
                                dongle().umockdevDir() + "' '" + VFP_BENCH_PROBE + "' " +
                                std::to_string(std::max(5, g_options.runs));
    FILE *out = popen(command.c_str(), "r");
    ASSERT_NE(out, nullptr);
    char line[256];
    while (std::fgets(line, sizeof line, out)) {
        std::sscanf(line, "open_close_ms %lf", &g_figures.simOpenCloseMs);
        std::sscanf(line, "exchange_ms %lf", &g_figures.simExchangeMs);
        std::sscanf(line, "exchange_cpu_ms %lf", &g_figures.simExchangeCpuMs);
    }
    const int status = pclose(out);
    if (status != 0 || g_figures.simExchangeMs < 0) {
        problem("the exchange probe failed with status " + std::to_string(status));
    }
}

class BenchBare : public Bench
{
protected:
    bool startServiceInSetUp() const override { return false; }
};

// The memory of a bus service that does nothing, started the same way; only
// for the native build (the probe is a host program).
TEST_F(BenchBare, PlatformShareOfMemory)
{
    if (!qgetenv("VFP_SERVICE_EMULATOR").isEmpty()) {
        GTEST_SKIP() << "no bare service for the emulated build";
    }
    const QByteArray saved = qgetenv("VFP_SERVICE_BINARY");
    qputenv("VFP_SERVICE_BINARY", VFP_BENCH_BARE_SERVICE);
    startService();
    if (saved.isEmpty()) {
        qunsetenv("VFP_SERVICE_BINARY");
    } else {
        qputenv("VFP_SERVICE_BINARY", saved);
    }
    if (HasFatalFailure()) {
        return;
    }
    idle(milliseconds(1000));
    g_figures.memory.emplace_back("bare QtCore/QtDBus service for comparison (not the service)",
                                  bench::memory(pid()));
}

TEST_F(Bench, ListFingers)
{
    plantFile(kUser, "a1 a2 a3");
    std::vector<OpRun> runs;
    for (int i = 0; i < std::max(30, 3 * g_options.runs); ++i) {
        const Mark m = mark();
        const QDBusMessage reply = call(QStringLiteral("ListFingers"), {kUser});
        const auto t1 = Clock::now();
        if (!replied(reply, "ListFingers")) {
            return;
        }
        runs.push_back(measured(m, t1));
    }
    record("ListFingers", "no verification running: no pause applies", runs);
}

TEST_F(Bench, DeleteFinger)
{
    std::vector<OpRun> runs;
    for (int i = 0; i < g_options.runs; ++i) {
        dongle().addTemplate(0, "d1");
        plantFile(kUser, "d1 k1");
        const Mark m = mark();
        const QDBusMessage reply =
            call(QStringLiteral("DeleteFinger"), {kUser, QStringLiteral("d1")});
        const auto t1 = Clock::now();
        if (!replied(reply, "DeleteFinger")) {
            return;
        }
        runs.push_back(measured(m, t1));
        if (!dongle().templates().empty() || fileBytes(kUser) != "k1") {
            problem("DeleteFinger did not delete");
            return;
        }
    }
    record("DeleteFinger", "finger on the dongle and in the file", runs);
}

TEST_F(Bench, RenameFinger)
{
    dongle().addTemplate(0, "r1");
    plantFile(kUser, "r1");
    std::vector<OpRun> runs;
    for (int i = 0; i < g_options.runs; ++i) {
        const QString from = i % 2 ? QStringLiteral("r2") : QStringLiteral("r1");
        const QString to = i % 2 ? QStringLiteral("r1") : QStringLiteral("r2");
        const Mark m = mark();
        const QDBusMessage reply = call(QStringLiteral("RenameFinger"), {kUser, from, to});
        const auto t1 = Clock::now();
        if (!replied(reply, "RenameFinger")) {
            return;
        }
        runs.push_back(measured(m, t1));
        if (fileBytes(kUser) != to.toUtf8()) {
            problem("RenameFinger did not rename");
            return;
        }
    }
    record("RenameFinger", "", runs);
}

// From the call until the first progress report; the touch is waiting on the
// sensor. StopEnroll afterwards, outside the measurement.
TEST_F(Bench, EnrollUntilFirstProgress)
{
    std::vector<OpRun> runs;
    const QString ended = QStringLiteral("EnrollThread::run() end.");
    for (int i = 0; i < g_options.runs; ++i) {
        const int endsBefore = countOf(serviceLog(), ended);
        dongle().tap(1);
        const Mark m = mark();
        if (!replied(call(QStringLiteral("Enroll"), {kUser, QStringLiteral("e1")}), "Enroll")) {
            return;
        }
        Clock::time_point progress;
        if (!awaitStatus(m, QStringLiteral("EnrollStatus"), 2, &progress)) {
            return;
        }
        call(QStringLiteral("StopEnroll"));
        if (!awaitLogCount(ended, endsBefore + 1)) {
            problem("the enrollment worker did not end after StopEnroll");
            return;
        }
        runs.push_back(measured(m, progress, kEnrollStep));
    }
    record("Enroll until first progress", "touch waiting on the sensor", runs);
}

// A whole enrollment of 8 touches, each touch there when polled; the finger
// is deleted again afterwards, outside the measurement.
TEST_F(Bench, WholeEnrollment)
{
    std::vector<OpRun> runs;
    for (int i = 0; i < g_options.runs; ++i) {
        dongle().tap(8);
        const Mark m = mark();
        if (!replied(call(QStringLiteral("Enroll"), {kUser, QStringLiteral("w1")}), "Enroll")) {
            return;
        }
        Clock::time_point done;
        int code = -1;
        const bool ended = m_watcher->waitFor(
            [&](const std::vector<bench::SeenSignal> &all) {
                for (size_t k = m.seenCount; k < all.size(); ++k) {
                    if (all[k].member == QLatin1String("EnrollStatus") && all[k].code != 2) {
                        done = all[k].at;
                        code = all[k].code;
                        return true;
                    }
                }
                return false;
            },
            timeouts::kSignal);
        if (!ended || code != 0) {
            problem("the enrollment did not complete");
            return;
        }
        runs.push_back(measured(m, done));
        call(QStringLiteral("DeleteFinger"), {kUser, QStringLiteral("w1")});
        if (!dongle().templates().empty()) {
            problem("the enrolled finger was not deleted");
            return;
        }
    }
    record("Whole enrollment, 8 touches", "every touch there when polled", runs);
}

// Verify until its result, the finger on the sensor; then ListFingers, which
// finds the ended verification's flag and waits out the stop handshake.
TEST_F(Bench, Verify)
{
    dongle().addTemplate(0, "v1");
    std::vector<OpRun> verifies;
    std::vector<OpRun> lists;
    for (int i = 0; i < g_options.runs; ++i) {
        dongle().tap(1, "v1");
        const Mark m = mark();
        if (!replied(call(QStringLiteral("Verify"), {QStringLiteral("v1")}), "Verify")) {
            return;
        }
        Clock::time_point result;
        if (!awaitStatus(m, QStringLiteral("VerifyStatus"), 0, &result)) {
            return;
        }
        verifies.push_back(measured(m, result));

        const Mark l = mark();
        const QDBusMessage reply = call(QStringLiteral("ListFingers"), {kUser});
        const auto t1 = Clock::now();
        if (!replied(reply, "ListFingers")) {
            return;
        }
        lists.push_back(measured(l, t1));
    }
    record("Verify until result", "finger on the sensor at the first poll", verifies);
    record("ListFingers after a verification ended", "the unacknowledged 0.5 s StopVerify wait",
           lists);
}

// CPU and property reads while idle, while the verification worker polls for
// a touch that does not come, and idle again after StopVerify.
TEST_F(Bench, WaitingAndIdle)
{
    const milliseconds window(g_options.cpuWindowSeconds * 1000);
    idle(milliseconds(1000));
    g_figures.memory.emplace_back("after start", bench::memory(pid()));
    g_figures.cpu.push_back(cpuOver("idle after start", window));
    g_figures.propertyMs.emplace_back("idle", propertyReads(g_options.propertyReads));

    dongle().addTemplate(0, "v1");
    const size_t from = m_frames->size();
    if (!replied(call(QStringLiteral("Verify"), {QStringLiteral("v1")}), "Verify")) {
        return;
    }
    if (!awaitFrames(from, kTouchPoll, 3)) {
        problem("the verification worker does not poll");
        return;
    }
    g_figures.cpu.push_back(cpuOver("worker waiting for a touch", window));
    g_figures.propertyMs.emplace_back("worker polling for a touch",
                                      propertyReads(g_options.propertyReads));
    call(QStringLiteral("StopVerify"));
    idle(milliseconds(1000));
    g_figures.cpu.push_back(cpuOver("idle after StopVerify", window));
}

// Resident memory after start and after a number of operations: mostly bus
// calls that do not use the dongle, and every tenth one a DeleteFinger, a
// Verify or a StopVerify, which do.
TEST_F(Bench, MemoryAfterOperations)
{
    dongle().addTemplate(0, "m1");
    idle(milliseconds(1000));
    g_figures.memory.emplace_back("after start (memory run)", bench::memory(pid()));
    int done = 0;
    for (int i = 0; i < g_options.ops; ++i) {
        QDBusMessage reply;
        switch (i % 10) {
        case 0:
            switch ((i / 10) % 3) {
            case 0:
                reply = call(QStringLiteral("DeleteFinger"), {kUser, QStringLiteral("none")});
                break;
            case 1:
                reply = call(QStringLiteral("Verify"), {QStringLiteral("m1")});
                break;
            default:
                reply = call(QStringLiteral("StopVerify"));
                break;
            }
            break;
        case 1:
        case 5:
            reply = call(QStringLiteral("ListFingers"), {kUser});
            break;
        case 2:
            reply = call(QStringLiteral("Claim"), {kUser, true});
            break;
        case 3:
            reply = call(QStringLiteral("addFingerSlot"),
                         {QStringLiteral("u2"), QStringLiteral("f%1").arg(i)});
            break;
        case 4:
            reply = call(QStringLiteral("DeleteAllFingers"), {QStringLiteral("u2")});
            break;
        case 6:
        case 8: {
            QDBusMessage get = QDBusMessage::createMethodCall(
                e2e::kService, e2e::kPath, QStringLiteral("org.freedesktop.DBus.Properties"),
                QStringLiteral("GetAll"));
            get << e2e::kInterface;
            reply = bus().call(get, QDBus::Block, timeouts::kCall.count());
            break;
        }
        case 7:
            reply = call(QStringLiteral("SendMessage"), {2, 0, QStringLiteral("bench")});
            break;
        default:
            reply = call(QStringLiteral("StopEnroll"));
            break;
        }
        if (!replied(reply, "an operation of the memory run")) {
            return;
        }
        ++done;
        QCoreApplication::processEvents();
    }
    call(QStringLiteral("StopVerify"));
    idle(milliseconds(1000));
    g_figures.memory.emplace_back("after " + std::to_string(done) + " operations",
                                  bench::memory(pid()));
}

// ---- Report --------------------------------------------------------------

std::string fixed(double v, int decimals = 0)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}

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

std::string loadAverage()
{
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

std::string g_loadAtStart;

void writeReport()
{
    std::ostringstream o;
    const QByteArray binary = qgetenv("VFP_SERVICE_BINARY");
    const QByteArray emulator = qgetenv("VFP_SERVICE_EMULATOR");
    o << "## " << g_options.label << "\n\n";
    o << "- Service binary: `"
      << (binary.isEmpty() ? std::string("built with the benchmark") : binary.toStdString()) << "`";
    if (!emulator.isEmpty()) {
        o << ", run under emulation: `" << emulator.toStdString() << "`";
    }
    o << "\n- Process as seen in /proc: `" << g_figures.processName << "`\n";
    o << "- Runs per operation: " << g_options.runs << (g_options.quick ? " (quick mode)" : "")
      << "; load average (1, 5, 15 min) at start " << g_loadAtStart << ", at end " << loadAverage()
      << "\n\n";

    o << "### Operations against the protocol's floor\n\n"
         "Wall time from the call until its reply, or for Enroll and Verify until the "
         "status signal named. The floor is the sum of the fixed pauses for what "
         "actually happened: 200 ms per teardown (presence check, fp_init), 100 ms "
         "per command the dongle received, 20 ms per handshake poll that slept, and "
         "the StopVerify wait (10 ms polls, 500 ms when nobody acknowledges).\n\n";
    const bool calibrated = g_figures.simExchangeMs >= 0 && g_figures.simOpenCloseMs >= 0;
    if (calibrated) {
        o << "The simulator's own cost, measured by a separate libusb client preloaded like "
             "the service (same exchange pattern, no pauses): "
          << fixed(g_figures.simExchangeMs, 2) << " ms per command exchange, "
          << fixed(g_figures.simOpenCloseMs, 2)
          << " ms per open and close of the dongle. The last column compares the wall "
             "time with the floor plus that cost.\n\n";
    }
    o << "| Operation | Runs | Median ms | Min–max ms | IQR ms | Floor ms | Floor made of | "
         "Median / floor | Overhead ms (median) | Within 5 % | Median / (floor + simulator) |\n";
    o << "|---|---|---|---|---|---|---|---|---|---|---|\n";
    for (const OpResult &op : g_figures.ops) {
        std::vector<double> wall, floors, ratio, overhead;
        for (const OpRun &r : op.runs) {
            wall.push_back(r.wallMs);
            floors.push_back(r.floorMs);
            overhead.push_back(r.wallMs - r.floorMs);
            if (r.floorMs > 0) {
                ratio.push_back(r.wallMs / r.floorMs);
            }
        }
        const auto w = bench::summarize(wall);
        const auto f = bench::summarize(floors);
        const std::string floorText =
            f.min == f.max ? fixed(f.median)
                           : fixed(f.median) + " (" + fixed(f.min) + "–" + fixed(f.max) + ")";
        std::string parts = op.runs.empty() ? std::string() : floorParts(op.runs.front());
        if (!op.note.empty()) {
            parts += "; " + op.note;
        }
        const bool hasFloor = !ratio.empty();
        const double r = bench::quantile(ratio, 0.5);
        o << "| " << op.name << " | " << w.n << " | " << fixed(w.median, 1) << " | "
          << fixed(w.min, 1) << "–" << fixed(w.max, 1) << " | " << fixed(w.p25, 1) << "–"
          << fixed(w.p75, 1) << " | " << floorText << " | " << parts << " | "
          << (hasFloor ? fixed(r, 3) : "—") << " | " << fixed(bench::quantile(overhead, 0.5), 1)
          << " | " << (hasFloor ? (r <= 1.05 ? "yes" : "**no**") : "no floor") << " | ";
        if (calibrated && hasFloor && !op.runs.empty()) {
            std::vector<double> simRatio;
            for (const OpRun &run : op.runs) {
                simRatio.push_back(run.wallMs /
                                   (run.floorMs + run.commands * g_figures.simExchangeMs +
                                    run.teardowns * g_figures.simOpenCloseMs));
            }
            o << fixed(bench::quantile(simRatio, 0.5), 3);
        } else {
            o << "—";
        }
        o << " |\n";
    }

    o << "\n### CPU of the service\n\n"
         "utime+stime from /proc/PID/stat (clock ticks; utime alone in brackets) and "
         "the on-CPU time of its threads from /proc/PID/task/*/schedstat "
         "(nanoseconds), per second of wall time, in percent of one core. The "
         "simulator's share is the CPU the separate libusb client spends on one "
         "exchange through the simulator, times the touch polls per second.\n\n";
    o << "| State | Window s | CPU % (stat) | CPU % (schedstat) | Touch polls/s | "
         "Simulator's share % | Target |\n";
    o << "|---|---|---|---|---|---|---|\n";
    for (const CpuFigure &c : g_figures.cpu) {
        const bool waiting = c.pollsPerSecond > 0;
        const double pct = std::max(c.ticksPercent, c.schedPercent);
        const std::string target = waiting ? (pct < 1.0 ? "< 1 %: yes" : "< 1 %: **no**")
                                           : (c.ticksPercent == 0 ? "none: yes" : "none: **no**");
        const std::string simShare =
            waiting && g_figures.simExchangeCpuMs >= 0
                ? fixed(c.pollsPerSecond * g_figures.simExchangeCpuMs / 10.0, 3)
                : "—";
        o << "| " << c.state << " | " << fixed(c.seconds, 1) << " | " << fixed(c.ticksPercent, 3)
          << " (" << fixed(c.userPercent, 3) << ") | "
          << (c.schedPercent < 0 ? "—" : fixed(c.schedPercent, 4)) << " | "
          << (waiting ? fixed(c.pollsPerSecond, 1) : "0") << " | " << simShare << " | " << target
          << " |\n";
    }

    o << "\n### Resident memory\n\nVmRSS, split into RssAnon (the process's own pages) "
         "and RssFile (mapped files: the shared libraries), and Pss (shared pages counted "
         "by their share), from /proc/PID/status and smaps_rollup.\n\n"
         "| When | VmRSS MiB | RssAnon MiB | RssFile MiB | Pss MiB | VmRSS under 10 MiB |\n"
         "|---|---|---|---|---|---|\n";
    const auto mib = [](long kib) { return fixed(static_cast<double>(kib) / 1024.0, 2); };
    for (const auto &[when, m] : g_figures.memory) {
        o << "| " << when << " | " << mib(m.rssKiB) << " | " << mib(m.anonKiB) << " | "
          << mib(m.fileKiB) << " | " << mib(m.pssKiB) << " | "
          << (m.rssKiB < 10 * 1024 ? "yes" : "**no**") << " |\n";
    }

    const auto start = bench::summarize(g_figures.startMs);
    const auto launcher = bench::summarize(g_figures.launcherMs);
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

    o << "\n### Property read latency (Get of State, one read every 5 ms)\n\n";
    o << "| While | Reads | Median ms | p99 ms | Max ms | Target: p99 under 5 ms while polling |\n"
         "|---|---|---|---|---|---|\n";
    for (const auto &[when, s] : g_figures.propertyMs) {
        const bool target = when != "idle";
        o << "| " << when << " | " << s.n << " | " << fixed(s.median, 3) << " | " << fixed(s.p99, 3)
          << " | " << fixed(s.max, 3) << " | "
          << (target ? (s.p99 < 5 ? "yes" : "**no**") : "no target (for comparison)") << " |\n";
    }
    if (!g_figures.problems.empty()) {
        o << "\n### Problems seen during the run\n\n";
        for (const auto &p : g_figures.problems) {
            o << "- " << p << "\n";
        }
    }
    o << "\n";

    const std::string text = o.str();
    if (g_options.out.empty()) {
        std::fputs(text.c_str(), stdout);
    } else {
        std::ofstream(g_options.out) << text;
        std::fprintf(stderr, "vfp_bench: report section written to %s\n", g_options.out.c_str());
    }
}

bool parseOptions(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (a == "--quick") {
            g_options.quick = true;
            g_options.runs = 3;
            g_options.ops = 100;
            g_options.cpuWindowSeconds = 3;
            g_options.propertyReads = 200;
        } else if (a == "--runs") {
            g_options.runs = std::max(1, std::atoi(value().c_str()));
        } else if (a == "--ops") {
            g_options.ops = std::max(1, std::atoi(value().c_str()));
        } else if (a == "--out") {
            g_options.out = value();
        } else if (a == "--label") {
            g_options.label = value();
        } else {
            std::fprintf(stderr,
                         "usage: %s [--quick] [--runs N] [--ops N] [--out FILE] [--label TEXT] "
                         "[gtest flags]\n",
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
    if (!parseOptions(argc, argv)) {
        return 2;
    }
    QCoreApplication app(argc, argv);
    g_loadAtStart = loadAverage();
    const int ret = RUN_ALL_TESTS();
    writeReport();
    return ret;
}
