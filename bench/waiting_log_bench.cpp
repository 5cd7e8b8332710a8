// What the log costs while a verification waits for a finger, with the
// service's standard error a file (every line, as in the tests and the
// demo), the journal (a JOURNAL_STREAM that names that file, as systemd sets
// it: polls that repeat the one before are left out), and the journal with
// every line asked for: lines and bytes written, and the service's CPU per
// poll beside a bare libusb client's CPU per exchange, without the protocol's
// pauses and with them, taken right after each window so that all see the
// same load.

#include "bench_fixture.h"
#include "bench_options.h"
#include "instructions.h"

#include <algorithm>
#include <string>
#include <vector>

namespace bench
{
namespace
{

using sim::ins::kTouchPoll;

enum class Sink { File, Journal, JournalEveryLine };

struct SinkRow {
    const char *name;
    Sink sink;
    bool target;
};

const SinkRow kSinks[] = {
    {"a file: every line, as before", Sink::File, false},
    {"the journal (JOURNAL_STREAM names it)", Sink::Journal, true},
    {"the journal, VFINGERPRINT_LOG_ALL=1", Sink::JournalEveryLine, false},
};

} // namespace

class WaitingLog : public BenchWithoutService
{
protected:
    std::vector<std::string> environmentFor(Sink sink)
    {
        std::vector<std::string> env;
        if (sink != Sink::File) {
            env.push_back("JOURNAL_STREAM=" + serviceLogStream());
        }
        if (sink == Sink::JournalEveryLine) {
            env.push_back("VFINGERPRINT_LOG_ALL=1");
        }
        return env;
    }

    // One window of a verification waiting for a finger; false on a problem.
    bool measure(const SinkRow &row, WaitingLogFigure *f)
    {
        setServiceEnvironment(environmentFor(row.sink));
        startService();
        if (HasFatalFailure()) {
            return false;
        }
        const size_t from = m_frames->size();
        if (!replied(call(QStringLiteral("Verify"), {QStringLiteral("w1")}), "Verify")) {
            return false;
        }
        // The first poll of the wait is written whole; the window begins after it.
        if (!awaitFrames(from, kTouchPoll, 3)) {
            problem("the verification worker does not poll");
            return false;
        }
        const QByteArray before = serviceLog().toUtf8();
        f->sink = row.name;
        f->target = row.target;
        f->cpu = cpuOver(row.name, milliseconds(options().cpuWindowSeconds * 1000));
        const QByteArray after = serviceLog().toUtf8();
        f->lines = after.count('\n') - before.count('\n');
        f->bytes = after.size() - before.size();
        call(QStringLiteral("StopVerify"));
        killService();
        // The probe is a host program: no yardstick for an emulated service.
        if (!qgetenv("VFP_SERVICE_EMULATOR").isEmpty()) {
            return true;
        }
        ProbeFigures bare;
        if (runExchangeProbe(std::max(5, options().runs), &bare)) {
            f->bareExchangeCpuMs = bare.exchangeCpuMs;
        }
        ProbeFigures paced;
        if (runExchangeProbe(options().quick ? 2 : 4, &paced, true)) {
            f->pacedExchangeCpuMs = paced.exchangeCpuMs;
        }
        return true;
    }
};

TEST_F(WaitingLog, LinesBytesAndCpuPerPoll)
{
    dongle().addTemplate(0, "w1");
    for (const SinkRow &row : kSinks) {
        WaitingLogFigure f;
        if (!measure(row, &f)) {
            return;
        }
        figures().waitingLog.push_back(f);
    }
}

} // namespace bench
