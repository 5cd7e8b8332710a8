/*
 * Implements the benchmark bed's helpers on top of the end-to-end service fixture. SetUp attaches
 * a bus watcher and a dongle observer that timestamps each command frame into a shared FrameLog.
 * mark() snapshots the log length, frame count and signal count, so the await helpers and
 * measured() look only at what came after it. measured() turns the frames and service log lines
 * since a mark into a floor of fixed protocol pauses to set beside the wall time. cpuOver and
 * propertyReads sample the service while the event loop keeps running, and runExchangeProbe runs
 * the bare libusb client against the same simulated dongle.
 */
#include "bench_fixture.h"

#include "bus_names.h"
#include "instructions.h"

#include <QCoreApplication>
#include <QRegularExpression>

#include <algorithm>
#include <cstdio>
#include <thread>

namespace bench
{
namespace
{

using sim::ins::kTouchPoll;

// The fixed pauses of the protocol.
constexpr double kTeardownMs = 200;    // every fp_exit, also inside fp_init and the presence check
constexpr double kExchangeMs = 100;    // two 50 ms pauses per command exchange
constexpr double kHandshakeMs = 20;    // each handshake poll that finds the reply not yet handled
constexpr double kStopPollMs = 10;     // each 10 ms poll of the StopVerify wait
constexpr double kStopTimeoutMs = 500; // a StopVerify nobody acknowledges

} // namespace

int countOf(const QString &text, const QString &needle)
{
    return text.count(needle);
}

double ms(Clock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

size_t FrameLog::size()
{
    std::lock_guard<std::mutex> lock(mutex);
    return frames.size();
}

// Returns only the instruction bytes from index `from` on, dropping the timestamps; a `from` at or
// past the end gives an empty vector.
std::vector<uint8_t> FrameLog::since(size_t from)
{
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<uint8_t> out;
    for (size_t i = from; i < frames.size(); ++i) {
        out.push_back(frames[i].second);
    }
    return out;
}

void Bench::SetUp()
{
    e2e::ServiceFixture::SetUp();
    if (HasFatalFailure() || IsSkipped()) {
        return;
    }
    // The watcher is a second client on the private bus, so signal arrival times are taken apart
    // from the fixture's own connection.
    m_watcher = std::make_unique<BusWatcher>(busAddress());
    ASSERT_TRUE(m_watcher->connected()) << "the watcher cannot listen on the bus";
    // The observer holds its own copy of the shared pointer, so the FrameLog stays alive as long
    // as the dongle keeps the callback; the mutex guards it because the callback and the readers
    // may run on different threads.
    auto frames = m_frames;
    dongle().setCommandObserver([frames](const sim::Frame &f) {
        std::lock_guard<std::mutex> lock(frames->mutex);
        frames->frames.emplace_back(Clock::now(), f.ins());
    });
    // The process name is taken once, from the first test that finds the service running.
    if (serviceRunning() && figures().processName.empty()) {
        figures().processName = processName(static_cast<pid_t>(servicePid()));
    }
}

void Bench::TearDown()
{
    m_watcher.reset();
    e2e::ServiceFixture::TearDown();
}

void Bench::startBareService()
{
    // The binary variable is swapped only around startService and then restored; a saved value
    // that was empty is unset rather than set back to an empty string.
    const QByteArray saved = qgetenv("VFP_SERVICE_BINARY");
    qputenv("VFP_SERVICE_BINARY", VFP_BENCH_BARE_SERVICE);
    startService();
    if (saved.isEmpty()) {
        qunsetenv("VFP_SERVICE_BINARY");
    } else {
        qputenv("VFP_SERVICE_BINARY", saved);
    }
}

Bench::Mark Bench::mark()
{
    Mark m;
    // The log position is the length of the service log so far, used with mid() to read only later
    // lines.
    m.log = serviceLog().size();
    m.frames = m_frames->size();
    m.seenCount = m_watcher->seen().size();
    m.at = Clock::now();
    return m;
}

OpRun Bench::measured(const Mark &from, Clock::time_point until, int cutAfter)
{
    OpRun r;
    r.wallMs = ms(until - from.at);
    std::vector<uint8_t> ins = m_frames->since(from.frames);
    // With cutAfter, frames after the first match of that instruction are dropped: received [A, B,
    // C, B] with cutAfter B counts 2 commands; no match keeps them all.
    if (cutAfter >= 0) {
        const auto cut = std::find(ins.begin(), ins.end(), static_cast<uint8_t>(cutAfter));
        if (cut != ins.end()) {
            ins.erase(cut + 1, ins.end());
        }
    }
    r.commands = static_cast<int>(ins.size());
    const QString log = serviceLog().mid(from.log);
    r.teardowns = countOf(log, QStringLiteral("fp_exit sleep 0.2s."));
    // Each start line is subtracted from the while lines to count only the polls that found the
    // reply not yet handled, clamped at zero.
    r.handshakeSleeps = std::max(0, countOf(log, QStringLiteral("tvfp_cmd while.")) -
                                        countOf(log, QStringLiteral("tvfp_cmd start.")));
    // Each unacknowledged StopVerify counts the full timeout, each acknowledged one 10 ms per
    // logged poll: polls=3 adds 30 ms.
    r.stopWaitMs = kStopTimeoutMs * countOf(log, QStringLiteral("StopVerify() not acknowledged"));
    static const QRegularExpression acked(
        QStringLiteral("StopVerify\\(\\) acknowledged\\. polls=(\\d+)"));
    for (auto it = acked.globalMatch(log); it.hasNext();) {
        r.stopWaitMs += kStopPollMs * it.next().captured(1).toInt();
    }
    // Example: 2 teardowns, 5 commands, 1 handshake sleep and no stop wait give 2*200 + 5*100 +
    // 1*20 = 920 ms.
    r.floorMs = r.teardowns * kTeardownMs + r.commands * kExchangeMs +
                r.handshakeSleeps * kHandshakeMs + r.stopWaitMs;
    return r;
}

bool Bench::verifyMatch(const QString &finger, const Mark &from, Clock::time_point *result)
{
    // The finger is tapped before Verify is called so that it is already on the sensor at the
    // first poll.
    dongle().tap(1, finger.toStdString());
    if (!replied(call(QStringLiteral("Verify"), {finger}), "Verify")) {
        return false;
    }
    return awaitStatus(from, QStringLiteral("VerifyStatus"), 0, result);
}

bool Bench::awaitStatus(const Mark &from, const QString &member, int code, Clock::time_point *at)
{
    // Waits until some `member` signal arrives after the mark, or the signal timeout passes.
    const bool seen = m_watcher->waitFor(
        [&](const std::vector<SeenSignal> &all) {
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
    // Only the first matching signal since the mark is judged; a wrong code there is reported even
    // if a later one would match.
    for (size_t i = from.seenCount; i < all.size(); ++i) {
        if (all[i].member != member) {
            continue;
        }
        if (all[i].code != code) {
            problem(member.toStdString() + " came with code " + std::to_string(all[i].code) + " " +
                    all[i].msg.toStdString());
            return false;
        }
        *at = all[i].at;
        return true;
    }
    return false;
}

bool Bench::awaitNameOwned(const Mark &from, const QString &name, Clock::time_point *at)
{
    const bool seen = m_watcher->waitFor(
        [&](const std::vector<SeenSignal> &all) {
            // The first NameOwnerChanged for `name` with code 1 since the mark sets *at from
            // inside the predicate, while the watcher is still waiting.
            for (size_t k = from.seenCount; k < all.size(); ++k) {
                if (all[k].member == QLatin1String("NameOwnerChanged") && all[k].msg == name &&
                    all[k].code == 1) {
                    *at = all[k].at;
                    return true;
                }
            }
            return false;
        },
        timeouts::kStart);
    if (!seen) {
        problem("no NameOwnerChanged for " + name.toStdString());
    }
    return seen;
}

// Polls every 2 ms, processing events, until `count` frames of `ins` have arrived since index
// `from`; a timeout returns false without noting a problem.
bool Bench::awaitFrames(size_t from, uint8_t ins, size_t count)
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

// Counts over the whole service log, not from a mark, so `count` must include earlier occurrences.
bool Bench::awaitLogCount(const QString &text, int count)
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

// Keeps the Qt event loop turning in 5 ms steps, so signals and replies are delivered while time
// passes.
void Bench::idle(milliseconds span)
{
    const auto until = Clock::now() + span;
    while (Clock::now() < until) {
        QCoreApplication::processEvents();
        std::this_thread::sleep_for(milliseconds(5));
    }
}

bool Bench::replied(const QDBusMessage &reply, const char *what)
{
    if (reply.type() != QDBusMessage::ReplyMessage) {
        problem(std::string(what) + " failed: " + reply.errorMessage().toStdString());
        return false;
    }
    return true;
}

bool Bench::runExchangeProbe(int rounds, ProbeFigures *out, bool paced)
{
    // The probe runs under umockdev's preload with this dongle's directory, so its libusb talks to
    // the same simulated device as the service.
    const std::string command = "LD_PRELOAD=libumockdev-preload.so.0 UMOCKDEV_DIR='" +
                                dongle().umockdevDir() + "' '" + VFP_BENCH_PROBE + "' " +
                                std::to_string(rounds) + (paced ? " --paced" : "");
    FILE *pipe = popen(command.c_str(), "r");
    if (!pipe) {
        return false;
    }
    char line[256];
    // Each output line is tried against all three formats; a figure whose line never appears keeps
    // its value from `out`.
    while (std::fgets(line, sizeof line, pipe)) {
        std::sscanf(line, "open_close_ms %lf", &out->openCloseMs);
        std::sscanf(line, "exchange_ms %lf", &out->exchangeMs);
        std::sscanf(line, "exchange_cpu_ms %lf", &out->exchangeCpuMs);
    }
    const int status = pclose(pipe);
    // A nonzero exit or no exchange_ms line is a problem; a failed popen returns false without
    // noting one.
    if (status != 0 || out->exchangeMs < 0) {
        problem("the exchange probe failed with status " + std::to_string(status));
        return false;
    }
    return true;
}

CpuFigure Bench::cpuOver(const std::string &state, milliseconds span, pid_t of)
{
    // A non-positive `of` means the service's own pid.
    const pid_t target = of > 0 ? of : pid();
    const size_t polls0 = m_frames->size();
    const auto before = sampleCpu(target);
    const auto t0 = Clock::now();
    idle(span);
    const auto after = sampleCpu(target);
    const double seconds = ms(Clock::now() - t0) / 1000.0;
    const auto frames = m_frames->since(polls0);
    CpuFigure f;
    f.state = state;
    f.seconds = seconds;
    // Ticks over the window divided by ticks per second and elapsed seconds: 50 ticks at 100 per
    // second over 10 s give 5%.
    f.ticksPercent =
        100.0 * static_cast<double>(after.ticks - before.ticks) / before.ticksPerSecond / seconds;
    f.userPercent = 100.0 * static_cast<double>(after.userTicks - before.userTicks) /
                    before.ticksPerSecond / seconds;
    // The scheduler figure is -1 when the run time read went backwards between the two samples.
    f.schedPercent =
        after.runNanos >= before.runNanos
            ? 100.0 * static_cast<double>(after.runNanos - before.runNanos) / 1e9 / seconds
            : -1;
    // Touch polls come from the dongle's frame record, so they describe the service's polling
    // whichever process `of` names.
    const auto polls = std::count(frames.begin(), frames.end(), kTouchPoll);
    f.pollsPerSecond = polls > 0 ? static_cast<double>(polls) / seconds : -1;
    return f;
}

Summary Bench::propertyReads(int count)
{
    std::vector<double> lat;
    for (int i = 0; i < count; ++i) {
        QDBusMessage get = QDBusMessage::createMethodCall(
            e2e::kService, e2e::kPath, QStringLiteral("org.freedesktop.DBus.Properties"),
            QStringLiteral("Get"));
        get << e2e::kInterface << QStringLiteral("State");
        const auto t0 = Clock::now();
        // Each read blocks on the call; its latency is recorded before the reply is checked, so a
        // failed read still counts in the summary and ends the loop.
        const QDBusMessage reply = bus().call(get, QDBus::Block, timeouts::kCall.count());
        lat.push_back(ms(Clock::now() - t0));
        if (!replied(reply, "property Get")) {
            break;
        }
        std::this_thread::sleep_for(milliseconds(5));
    }
    return summarize(lat);
}

} // namespace bench
