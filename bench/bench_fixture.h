#pragma once

// The benchmark's test bed: the end-to-end fixture (private bus, simulated
// dongle, the real service in its namespace) with a second bus client that
// stamps each signal as it arrives, a timed record of every command frame the
// dongle received, and the helpers every measurement uses.

#include "bench_figures.h"
#include "bus_watcher.h"
#include "service_fixture.h"

#include <QDBusMessage>
#include <QString>

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace bench
{

using std::chrono::milliseconds;

double ms(Clock::duration d);
int countOf(const QString &text, const QString &needle);

// The user id the operations work on.
inline const QString kUser = QStringLiteral("u1");

// Every command frame the dongle received, with the moment it arrived.
struct FrameLog {
    std::mutex mutex;
    std::vector<std::pair<Clock::time_point, uint8_t>> frames;

    size_t size();
    std::vector<uint8_t> since(size_t from);
};

class Bench : public e2e::ServiceFixture
{
protected:
    void SetUp() override;
    void TearDown() override;

    pid_t pid() const { return static_cast<pid_t>(servicePid()); }
    // Starts the do-nothing bus service the way the service is started.
    void startBareService();

    // A point in the service's log and in the dongle's command record.
    struct Mark {
        int log = 0;
        size_t frames = 0;
        size_t seenCount = 0;
        Clock::time_point at;
    };
    Mark mark();

    // Wall time from `from` to `until`; the floor from the commands received
    // since `from` (up to and including the first `cutAfter` instruction when
    // given) and the pauses the service logged since then.
    OpRun measured(const Mark &from, Clock::time_point until, int cutAfter = -1);

    // The moment the first `member` signal since `from` arrived; a code other
    // than `code` is a problem.
    bool awaitStatus(const Mark &from, const QString &member, int code, Clock::time_point *at);
    // The moment the bus announced an owner of `name` since `from`; none in
    // time is a problem.
    bool awaitNameOwned(const Mark &from, const QString &name, Clock::time_point *at);
    // Waits until the dongle has received `count` more frames of `ins`.
    bool awaitFrames(size_t from, uint8_t ins, size_t count);
    bool awaitLogCount(const QString &text, int count);
    void idle(milliseconds span);
    bool replied(const QDBusMessage &reply, const char *what);
    // Verify with `finger` tapped on the sensor for the first poll, until its
    // match; false when the reply or the match did not come (a problem).
    bool verifyMatch(const QString &finger, const Mark &from, Clock::time_point *result);

    // The bare libusb client (vfp_bench_exchange_probe) through this
    // dongle, `rounds` opens of five exchanges each, with the protocol's
    // pauses when `paced`; false when it failed.
    struct ProbeFigures {
        double openCloseMs = -1;
        double exchangeMs = -1;
        double exchangeCpuMs = -1;
    };
    bool runExchangeProbe(int rounds, ProbeFigures *out, bool paced = false);

    // CPU the process `of` (default: the service) used over `span`, as a
    // percentage of one core; touch polls per second when the dongle saw any.
    CpuFigure cpuOver(const std::string &state, milliseconds span, pid_t of = 0);
    // Latency of `count` reads of the State property, one every 5 ms.
    Summary propertyReads(int count);

    std::unique_ptr<BusWatcher> m_watcher;
    std::shared_ptr<FrameLog> m_frames = std::make_shared<FrameLog>();
};

// A bench that starts the service (or another program) itself.
class BenchWithoutService : public Bench
{
protected:
    bool startServiceInSetUp() const override { return false; }
};

} // namespace bench
