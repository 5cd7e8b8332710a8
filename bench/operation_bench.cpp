// Wall time of each operation against the floor the protocol's fixed pauses
// set for what actually happened.

#include "bench_fixture.h"
#include "bench_options.h"
#include "instructions.h"

namespace bench
{

using sim::ins::kEnrollStep;

TEST_F(Bench, ListFingers)
{
    plantFile(kUser, "a1 a2 a3");
    std::vector<OpRun> runs;
    // At least 30 runs, or three times options().runs when that is more; e.g. 40 runs give 120
    // calls.
    for (int i = 0; i < std::max(30, 3 * options().runs); ++i) {
        const Mark m = mark();
        const QDBusMessage reply = call(QStringLiteral("ListFingers"), {kUser});
        const auto t1 = Clock::now();
        // A failed reply returns at once, so record() is never reached and no partial series is
        // written.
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
    for (int i = 0; i < options().runs; ++i) {
        // The previous run deleted d1, so it is put back on the dongle and in the file before each
        // run.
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
        // The dongle must hold no template and the file only k1, showing the finger left both
        // places.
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
    for (int i = 0; i < options().runs; ++i) {
        // Names alternate so each run renames what the previous one left: run 0 turns r1 into r2,
        // run 1 turns it back.
        const QString from = i % 2 ? QStringLiteral("r2") : QStringLiteral("r1");
        const QString to = i % 2 ? QStringLiteral("r1") : QStringLiteral("r2");
        const Mark m = mark();
        const QDBusMessage reply = call(QStringLiteral("RenameFinger"), {kUser, from, to});
        const auto t1 = Clock::now();
        if (!replied(reply, "RenameFinger")) {
            return;
        }
        runs.push_back(measured(m, t1));
        // The file must then hold exactly the new name and nothing else.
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
    for (int i = 0; i < options().runs; ++i) {
        // Worker ends are counted before the run, so the wait below needs exactly one more, not an
        // end line from an earlier run.
        const int endsBefore = countOf(serviceLog(), ended);
        dongle().tap(1);
        const Mark m = mark();
        if (!replied(call(QStringLiteral("Enroll"), {kUser, QStringLiteral("e1")}), "Enroll")) {
            return;
        }
        Clock::time_point progress;
        // Code 2 is awaited here, the same value WholeEnrollment treats as not yet finished.
        if (!awaitStatus(m, QStringLiteral("EnrollStatus"), 2, &progress)) {
            return;
        }
        // StopEnroll lies outside the measured span, because progress was already stamped.
        call(QStringLiteral("StopEnroll"));
        if (!awaitLogCount(ended, endsBefore + 1)) {
            problem("the enrollment worker did not end after StopEnroll");
            return;
        }
        // kEnrollStep is passed as the floor for this span from call to first progress.
        runs.push_back(measured(m, progress, kEnrollStep));
    }
    record("Enroll until first progress", "touch waiting on the sensor", runs);
}

// A whole enrollment of 8 touches, each touch there when polled; the finger
// is deleted again afterwards, outside the measurement.
TEST_F(Bench, WholeEnrollment)
{
    std::vector<OpRun> runs;
    for (int i = 0; i < options().runs; ++i) {
        dongle().tap(8);
        const Mark m = mark();
        if (!replied(call(QStringLiteral("Enroll"), {kUser, QStringLiteral("w1")}), "Enroll")) {
            return;
        }
        Clock::time_point done;
        // code stays -1 when no ending signal arrives before the timeout.
        int code = -1;
        const bool ended = m_watcher->waitFor(
            [&](const std::vector<SeenSignal> &all) {
                // Starting at m.seenCount skips signals recorded before this run's mark, so an
                // earlier run's final EnrollStatus can't end this wait.
                for (size_t k = m.seenCount; k < all.size(); ++k) {
                    // The first EnrollStatus whose code isn't 2 ends the enrollment; only code 0
                    // counts as completion below.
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
        // Deleting w1 after the measurement leaves the dongle empty, so every run enrolls onto the
        // same state.
        call(QStringLiteral("DeleteFinger"), {kUser, QStringLiteral("w1")});
        if (!dongle().templates().empty()) {
            problem("the enrolled finger was not deleted");
            return;
        }
    }
    record("Whole enrollment, 8 touches", "every touch there when polled", runs);
}

// Verify until its result, the finger on the sensor; then ListFingers, which
// must not wait for a stop handshake once the verification has ended.
TEST_F(Bench, Verify)
{
    // The template is added once; the loop never removes it, so every run verifies against v1.
    dongle().addTemplate(0, "v1");
    std::vector<OpRun> verifies;
    std::vector<OpRun> lists;
    for (int i = 0; i < options().runs; ++i) {
        const Mark m = mark();
        Clock::time_point result;
        if (!verifyMatch(QStringLiteral("v1"), m, &result)) {
            return;
        }
        verifies.push_back(measured(m, result));

        // A fresh mark after the verify result lets ListFingers be timed alone.
        const Mark l = mark();
        const QDBusMessage reply = call(QStringLiteral("ListFingers"), {kUser});
        const auto t1 = Clock::now();
        if (!replied(reply, "ListFingers")) {
            return;
        }
        lists.push_back(measured(l, t1));
    }
    record("Verify until result", "finger on the sensor at the first poll", verifies);
    record("ListFingers after a verification ended", "no verification running: no stop handshake",
           lists);
}

// CPU and property reads while idle, while the verification worker polls for

} // namespace bench
