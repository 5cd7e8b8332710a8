// Enrollment as a client sees it: EnrollStatus signals (id, code, body, order),
// the user's finger name file, and what the dongle received and holds.

#include "instructions.h"
#include "service_fixture.h"

#include <QDir>
#include <QStringList>

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace
{

using namespace sim::ins;

const QString kOpenFailed = QStringLiteral("{\"subcode\":3}");
const QString kDeviceLost = QStringLiteral("{ \"subcode\":3}");
const QString kNoFreeId = QStringLiteral("{\"subcode\":4}");

QString progress(int percent)
{
    return QStringLiteral("{ \"progress\":") + QString::number(percent) + QStringLiteral("}");
}

// One line per signal, so a mismatch shows the whole sequence.
QStringList describe(const std::vector<e2e::BusSignal> &seen)
{
    QStringList out;
    for (const e2e::BusSignal &s : seen) {
        out << QStringLiteral("%1(%2, %3, %4)").arg(s.member, s.id).arg(s.code).arg(s.msg);
    }
    return out;
}

QString enrollStatus(const QString &id, int code, const QString &msg)
{
    return QStringLiteral("EnrollStatus(%1, %2, %3)").arg(id).arg(code).arg(msg);
}

// The progress reports of one enrollment followed by its completion.
QStringList completedRun(const QString &id, const std::vector<int> &percents)
{
    QStringList out;
    for (int p : percents) {
        out << enrollStatus(id, 2, progress(p));
    }
    out << enrollStatus(id, 0, QString());
    return out;
}

size_t countOf(const std::vector<sim::Frame> &frames, uint8_t ins)
{
    return static_cast<size_t>(std::count_if(
        frames.begin(), frames.end(), [ins](const sim::Frame &f) { return f.ins() == ins; }));
}

std::vector<uint8_t> instructionsOf(const std::vector<sim::Frame> &frames)
{
    std::vector<uint8_t> out;
    for (const sim::Frame &f : frames) {
        out.push_back(f.ins());
    }
    return out;
}

// The 108-byte payload of an enroll step: the name field, then zeros.
std::vector<uint8_t> enrollPayload(const std::string &name)
{
    std::vector<uint8_t> out(108, 0);
    std::copy(name.begin(), name.end(), out.begin());
    return out;
}

std::vector<uint8_t> payloadOf(const sim::Frame &f)
{
    return std::vector<uint8_t>(f.bytes.begin() + 16, f.bytes.begin() + 16 + 108);
}

class EnrollTest : public e2e::ServiceFixture
{
protected:
    void enroll(const QString &id, const QString &finger)
    {
        call(QStringLiteral("Enroll"), {id, finger});
    }

    // Waits for `count` signals, then lets the bus settle so that any extra
    // signal shows up too.
    QStringList signalsAfter(size_t count)
    {
        EXPECT_TRUE(waitForSignals(count));
        return describe(settle());
    }

    // Waits until the dongle has seen `count` touch polls after the first
    // slot clear, i.e. the worker is polling for a touch.
    bool waitForTouchPolls(size_t count)
    {
        return dongle().waitFor(
            [count](const std::vector<sim::Frame> &frames) {
                const auto clear =
                    std::find_if(frames.begin(), frames.end(),
                                 [](const sim::Frame &f) { return f.ins() == kCancelEnroll; });
                return clear != frames.end() &&
                       countOf(std::vector<sim::Frame>(clear, frames.end()), kTouchPoll) >= count;
            },
            timeouts::kSignal);
    }

    // Waits until the worker has polled `count` times since its last enroll
    // step (or, before the first step, since it cleared its slot).
    bool waitForPollsSinceLastStep(size_t count)
    {
        return dongle().waitFor(
            [count](const std::vector<sim::Frame> &frames) {
                const auto last =
                    std::find_if(frames.rbegin(), frames.rend(), [](const sim::Frame &f) {
                        return f.ins() == kEnrollStep || f.ins() == kCancelEnroll;
                    });
                return last != frames.rend() && static_cast<size_t>(std::count_if(
                                                    frames.rbegin(), last, [](const sim::Frame &f) {
                                                        return f.ins() == kTouchPoll;
                                                    })) >= count;
            },
            timeouts::kSignal);
    }

    bool waitForCommand(uint8_t ins, size_t count)
    {
        return dongle().waitFor(
            [ins, count](const std::vector<sim::Frame> &frames) {
                return countOf(frames, ins) >= count;
            },
            timeouts::kSignal);
    }

    // The current id, as SendMessage tags its VerifyStatus with it. The
    // probe's signal stays in the list.
    QString currentId()
    {
        const size_t before = busSignals().size();
        call(QStringLiteral("SendMessage"), {1, 0, QString()});
        EXPECT_TRUE(waitForSignals(before + 1));
        const auto seen = busSignals();
        return seen.size() > before ? seen.back().id : QStringLiteral("<none>");
    }
};

// --- A whole enrollment, for several touch counts ---------------------------

struct TouchCase {
    const char *label;
    int touches;
    std::vector<int> percents;
    std::string name; // UTF-8
};

void PrintTo(const TouchCase &c, std::ostream *os)
{
    *os << c.label;
}

class EnrollTouches : public EnrollTest, public ::testing::WithParamInterface<TouchCase>
{
};

TEST_P(EnrollTouches, ProgressThenCompletionAndTheFingerIsStored)
{
    const TouchCase &c = GetParam();
    const QString name = QString::fromStdString(c.name);
    dongle().addTemplate(0, "Index");
    dongle().setTouchesPerEnroll(c.touches);
    dongle().tap(c.touches);

    enroll("alice", name);

    // The name is in the user's file by the time the completion arrives.
    ASSERT_TRUE(waitForSignals(c.percents.size() + 1));
    EXPECT_EQ(fileBytes("alice"), QByteArray::fromStdString(c.name));
    EXPECT_EQ(describe(settle()), completedRun("alice", c.percents));
    EXPECT_EQ(dongle().templates(), (std::vector<sim::Template>{{0, "Index"}, {1, c.name}}));

    // Preparation on the request, then the worker's own, then the steps.
    const auto frames = dongle().commands();
    const std::vector<uint8_t> ins = instructionsOf(frames);
    ASSERT_GE(ins.size(), 7u);
    EXPECT_EQ(std::vector<uint8_t>(ins.begin(), ins.begin() + 7),
              (std::vector<uint8_t>{kReset, kSensorInfo, kTableRead, kReset, kSensorInfo,
                                    kTableRead, kCancelEnroll}));
    EXPECT_EQ(frames[6].p1(), 1);
    EXPECT_EQ(countOf(frames, kEnrollStep), static_cast<size_t>(c.touches));
    EXPECT_EQ(countOf(frames, kCancelEnroll), 1u);
    EXPECT_EQ(ins.back(), kTableRead); // the refresh after completion
    for (const sim::Frame &f : frames) {
        if (f.ins() == kEnrollStep) {
            EXPECT_EQ(f.p1(), 1);
            EXPECT_EQ(f.p2(), 2);
            EXPECT_EQ(payloadOf(f), enrollPayload(c.name));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Counts, EnrollTouches,
    ::testing::Values(TouchCase{"Eight", 8, {12, 24, 36, 48, 60, 72, 84, 96}, "Thumb"},
                      TouchCase{"Ten", 10, {10, 20, 30, 40, 50, 60, 70, 80, 90, 100}, "Ring"},
                      TouchCase{"Six", 6, {16, 32, 48, 64, 80, 96}, "Little"},
                      // 16 two-byte characters fill the name field exactly.
                      TouchCase{"ThreeFullField", 3, {33, 66, 99}, "ääääääääääääääää"}),
    [](const ::testing::TestParamInfo<TouchCase> &info) { return std::string(info.param.label); });

// --- Names --------------------------------------------------------------------

// A name is taken when the dongle holds it or a file lists it, so no two
// templates and no two users ever share a name.
TEST_F(EnrollTest, NameOnTheDongleOrInAFileIsNumbered)
{
    dongle().addTemplate(0, "Thumb");
    plantFile("alice", "Index");

    dongle().tap(8);
    enroll("alice", "Thumb");
    EXPECT_EQ(signalsAfter(9), completedRun("alice", {12, 24, 36, 48, 60, 72, 84, 96}));
    EXPECT_EQ(fileBytes("alice"), QByteArray("Index Th1"));

    clearSignals();
    dongle().tap(8);
    enroll("alice", "Index");
    EXPECT_EQ(signalsAfter(9), completedRun("alice", {12, 24, 36, 48, 60, 72, 84, 96}));
    EXPECT_EQ(fileBytes("alice"), QByteArray("Index Th1 In1"));
    EXPECT_EQ(dongle().templates(),
              (std::vector<sim::Template>{{0, "Thumb"}, {1, "Th1"}, {2, "In1"}}));
}

TEST_F(EnrollTest, RefusesIdsAndNamesTheStoreCannotHold)
{
    struct Case {
        QString id;
        QString finger;
    };
    const std::vector<Case> cases = {
        {"", "Thumb"},
        {".", "Thumb"},
        {"..", "Thumb"},
        {"a/b", "Thumb"},
        {"alice", ""},
        {"alice", "two words"},
        {"alice", " Thumb"},
        {"alice", QString(33, QLatin1Char('x'))},
        {"alice", QString(17, QChar(0x00E4))}, // 17 characters, 34 bytes
    };
    dongle().tap(-1);
    for (const Case &c : cases) {
        SCOPED_TRACE(("id=" + c.id + " finger=" + c.finger).toStdString());
        clearSignals();
        enroll(c.id, c.finger);
        EXPECT_EQ(describe(settle()), QStringList{enrollStatus(c.id, 1, kOpenFailed)});
    }
    EXPECT_TRUE(dongle().commands().empty());
    EXPECT_TRUE(QDir(modeDir())
                    .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden)
                    .isEmpty());
}

// --- Failures before the worker starts ------------------------------------------

TEST_F(EnrollTest, NoDongleGivesOneCodeFour)
{
    dongle().unplug();
    enroll("alice", "Thumb");
    EXPECT_EQ(describe(settle()), QStringList{enrollStatus("alice", 4, QString())});
    EXPECT_TRUE(dongle().commands().empty());
    EXPECT_FALSE(fileExists("alice"));
}

TEST_F(EnrollTest, ClaimRefusedGivesOneOpenFailureAndNoWorker)
{
    dongle().setClaimBusy(true);
    enroll("alice", "Thumb");
    EXPECT_EQ(describe(settle()), QStringList{enrollStatus("alice", 1, kOpenFailed)});
    EXPECT_TRUE(dongle().commands().empty());
    EXPECT_FALSE(fileExists("alice"));
}

// --- The worker -------------------------------------------------------------

TEST_F(EnrollTest, AllTenIdsInUse)
{
    for (int fid = 0; fid < 10; ++fid) {
        dongle().addTemplate(fid, "f" + std::to_string(fid));
    }
    dongle().tap(-1);
    enroll("alice", "Thumb");
    EXPECT_EQ(signalsAfter(1), QStringList{enrollStatus("alice", 1, kNoFreeId)});
    const auto frames = dongle().commands();
    EXPECT_EQ(countOf(frames, kEnrollStep), 0u);
    EXPECT_EQ(countOf(frames, kCancelEnroll), 0u);
    EXPECT_EQ(dongle().templates().size(), 10u);
    EXPECT_FALSE(fileExists("alice"));
}

TEST_F(EnrollTest, WorkerThatCannotOpenTheDongleReports)
{
    // Gone after the request's own preparation: the worker's open fails.
    dongle().unplugAfterCommands(3);
    enroll("alice", "Thumb");
    EXPECT_EQ(signalsAfter(1), QStringList{enrollStatus("alice", 1, kOpenFailed)});
    EXPECT_EQ(instructionsOf(dongle().commands()),
              (std::vector<uint8_t>{kReset, kSensorInfo, kTableRead}));
    EXPECT_FALSE(fileExists("alice"));
}

TEST_F(EnrollTest, WorkerTableReadWithoutReplyTouchesNoSlot)
{
    // A silent table read decodes as an empty table; taking slot 0 from it
    // would wipe another user's template.
    dongle().addTemplate(0, "Index");
    dongle().tap(-1);
    dongle().dropReplyAt(5);
    enroll("alice", "Thumb");
    EXPECT_EQ(signalsAfter(1), QStringList{enrollStatus("alice", 1, kOpenFailed)});
    EXPECT_EQ(
        instructionsOf(dongle().commands()),
        (std::vector<uint8_t>{kReset, kSensorInfo, kTableRead, kReset, kSensorInfo, kTableRead}));
    EXPECT_EQ(dongle().templates(), (std::vector<sim::Template>{{0, "Index"}}));
    EXPECT_FALSE(fileExists("alice"));
}

TEST_F(EnrollTest, SensorWithoutTouchesEndsWithoutATemplate)
{
    dongle().setTouchesPerEnroll(0);
    dongle().tap(-1);
    enroll("alice", "Thumb");
    EXPECT_EQ(signalsAfter(1), QStringList{enrollStatus("alice", 1, kOpenFailed)});
    const auto frames = dongle().commands();
    EXPECT_EQ(countOf(frames, kEnrollStep), 0u);
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.back().ins(), kCancelEnroll);
    EXPECT_TRUE(dongle().templates().empty());
    EXPECT_FALSE(fileExists("alice"));
}

TEST_F(EnrollTest, TouchAgainRepeatsTheSameStep)
{
    dongle().setTouchesPerEnroll(3);
    dongle().setOneOffEnrollStatus(0x7006);
    dongle().tap(4);
    enroll("alice", "Thumb");
    EXPECT_EQ(signalsAfter(4), completedRun("alice", {33, 66, 99}));
    EXPECT_EQ(countOf(dongle().commands(), kEnrollStep), 4u);
    EXPECT_EQ(dongle().templates(), (std::vector<sim::Template>{{0, "Thumb"}}));
    EXPECT_EQ(fileBytes("alice"), QByteArray("Thumb"));
}

TEST_F(EnrollTest, FingerThatStaysDownIsNotTakenTwice)
{
    dongle().setTouchesPerEnroll(2);
    dongle().putFinger();
    enroll("alice", "Thumb");
    ASSERT_TRUE(waitForSignals(1));
    // The worker keeps polling for the lift; no second step meanwhile.
    ASSERT_TRUE(waitForCommand(kTouchPoll, 5));
    EXPECT_EQ(countOf(dongle().commands(), kEnrollStep), 1u);
    EXPECT_EQ(describe(busSignals()), QStringList{enrollStatus("alice", 2, progress(50))});

    dongle().liftFinger();
    // A poll that starts after the lift ends the wait; only then the next touch.
    ASSERT_TRUE(waitForCommand(kTouchPoll, countOf(dongle().commands(), kTouchPoll) + 1));
    dongle().tap(1);
    EXPECT_EQ(signalsAfter(2), completedRun("alice", {50, 100}));
    EXPECT_EQ(countOf(dongle().commands(), kEnrollStep), 2u);
}

// --- Stopping -------------------------------------------------------------------

TEST_F(EnrollTest, StopWhileWaitingForATouchCancelsSilently)
{
    dongle().addTemplate(0, "Index");
    plantFile("alice", "Index");
    enroll("alice", "Thumb");
    ASSERT_TRUE(waitForTouchPolls(2));
    EXPECT_EQ(currentId(), QStringLiteral("alice"));

    call(QStringLiteral("StopEnroll"));
    ASSERT_TRUE(waitForCommand(kCancelEnroll, 2));
    EXPECT_EQ(currentId(), QString());
    // Only the two probes: the stopped run reports nothing.
    EXPECT_EQ(describe(settle()), (QStringList{QStringLiteral("VerifyStatus(alice, 0, )"),
                                               QStringLiteral("VerifyStatus(, 0, )")}));

    const auto frames = dongle().commands();
    const std::vector<uint8_t> ins = instructionsOf(frames);
    // The poll under way, one lift poll, then the cancel of the slot in use.
    ASSERT_GE(ins.size(), 3u);
    EXPECT_EQ(std::vector<uint8_t>(ins.end() - 3, ins.end()),
              (std::vector<uint8_t>{kTouchPoll, kTouchPoll, kCancelEnroll}));
    EXPECT_EQ(frames.back().p1(), 1);
    EXPECT_EQ(countOf(frames, kEnrollStep), 0u);
    EXPECT_EQ(fileBytes("alice"), QByteArray("Index"));
    EXPECT_EQ(dongle().templates(), (std::vector<sim::Template>{{0, "Index"}}));
}

TEST_F(EnrollTest, StopWithTheFingerDownStillTakesThatStep)
{
    dongle().setTouchesPerEnroll(3);
    enroll("alice", "Thumb");
    ASSERT_TRUE(waitForTouchPolls(1));
    dongle().putFinger();
    // A poll that starts now sees the finger; a stop cannot undo that touch.
    const size_t polls = countOf(dongle().commands(), kTouchPoll);
    ASSERT_TRUE(waitForCommand(kTouchPoll, polls + 1));
    call(QStringLiteral("StopEnroll"));

    ASSERT_TRUE(waitForCommand(kCancelEnroll, 2));
    EXPECT_EQ(describe(settle()), QStringList{enrollStatus("alice", 2, progress(33))});
    const auto frames = dongle().commands();
    const std::vector<uint8_t> ins = instructionsOf(frames);
    EXPECT_EQ(countOf(frames, kEnrollStep), 1u);
    // The cancel comes after the step and a lift poll.
    const auto step = std::find(ins.begin(), ins.end(), kEnrollStep);
    ASSERT_NE(step, ins.end());
    EXPECT_EQ(std::vector<uint8_t>(step + 1, ins.end()).back(), kCancelEnroll);
    EXPECT_EQ(*(step + 1), kTouchPoll);
    EXPECT_TRUE(dongle().templates().empty());
    EXPECT_FALSE(fileExists("alice"));
}

TEST_F(EnrollTest, EnrollRightAfterStopEnroll)
{
    enroll("alice", "Thumb");
    ASSERT_TRUE(waitForTouchPolls(1));
    call(QStringLiteral("StopEnroll"));
    dongle().setTouchesPerEnroll(3);
    enroll("alice", "Index");
    dongle().tap(3);

    EXPECT_EQ(signalsAfter(4), completedRun("alice", {33, 66, 99}));
    EXPECT_EQ(fileBytes("alice"), QByteArray("Index"));
    EXPECT_EQ(dongle().templates(), (std::vector<sim::Template>{{0, "Index"}}));
    // Both runs used slot 0: the first one's cancel precedes the second's steps.
    const auto frames = dongle().commands();
    const std::vector<uint8_t> ins = instructionsOf(frames);
    const auto firstStep = std::find(ins.begin(), ins.end(), kEnrollStep);
    EXPECT_EQ(std::count(ins.begin(), firstStep, kCancelEnroll), 3);
}

TEST_F(EnrollTest, NewestEnrollCancelsTheRunningOne)
{
    dongle().setTouchesPerEnroll(4);
    dongle().tap(2);
    enroll("alice", "Thumb");
    EXPECT_TRUE(waitForSignals(2));
    ASSERT_TRUE(waitForCommand(kTouchPoll, countOf(dongle().commands(), kTouchPoll) + 2));
    dongle().clearCommands();

    enroll("bob", "Index");
    dongle().tap(4);

    QStringList expected = {enrollStatus("alice", 2, progress(25)),
                            enrollStatus("alice", 2, progress(50))};
    expected << completedRun("bob", {25, 50, 75, 100});
    EXPECT_EQ(signalsAfter(7), expected);
    EXPECT_FALSE(fileExists("alice"));
    EXPECT_EQ(fileBytes("bob"), QByteArray("Index"));
    EXPECT_EQ(dongle().templates(), (std::vector<sim::Template>{{0, "Index"}}));

    // The old run's lift poll and cancel come before the new request's reset.
    const auto frames = dongle().commands();
    const std::vector<uint8_t> ins = instructionsOf(frames);
    const auto reset = std::find(ins.begin(), ins.end(), kReset);
    ASSERT_NE(reset, ins.end());
    ASSERT_NE(reset, ins.begin());
    EXPECT_EQ(*(reset - 1), kCancelEnroll);
    EXPECT_EQ(frames[static_cast<size_t>(reset - ins.begin()) - 1].p1(), 0);
    EXPECT_EQ(std::count(ins.begin(), reset, kEnrollStep), 0);
}

TEST_F(EnrollTest, EnrollEndsARunningVerificationFirst)
{
    dongle().addTemplate(0, "Index");
    dongle().setTouchesPerEnroll(2);
    call(QStringLiteral("Verify"), {QStringLiteral("Index")});
    ASSERT_TRUE(waitForCommand(kTouchPoll, 2));

    enroll("alice", "Thumb");
    dongle().tap(2);
    // The verification ends silently; no match command reaches the dongle.
    EXPECT_EQ(signalsAfter(3), completedRun("alice", {50, 100}));
    EXPECT_EQ(countOf(dongle().commands(), 0x71), 0u);
    EXPECT_EQ(dongle().templates(), (std::vector<sim::Template>{{0, "Index"}, {1, "Thumb"}}));
}

// --- Unplugging -------------------------------------------------------------------

TEST_F(EnrollTest, UnplugWhileWaitingForATouch)
{
    enroll("alice", "Thumb");
    ASSERT_TRUE(waitForTouchPolls(1));
    dongle().unplug();
    EXPECT_EQ(signalsAfter(1), QStringList{enrollStatus("alice", 1, kDeviceLost)});
    EXPECT_EQ(countOf(dongle().commands(), kEnrollStep), 0u);
    EXPECT_FALSE(fileExists("alice"));
}

TEST_F(EnrollTest, UnplugAtAnEnrollStep)
{
    // Request: reset, sensor information, table; worker: the same, the slot
    // clear and the poll that sees the finger. The step finds the dongle gone.
    dongle().putFinger();
    dongle().unplugAfterCommands(8);
    enroll("alice", "Thumb");
    EXPECT_EQ(signalsAfter(1), QStringList{enrollStatus("alice", 1, kDeviceLost)});
    EXPECT_EQ(instructionsOf(dongle().commands()),
              (std::vector<uint8_t>{kReset, kSensorInfo, kTableRead, kReset, kSensorInfo,
                                    kTableRead, kCancelEnroll, kTouchPoll}));
    EXPECT_FALSE(fileExists("alice"));
}

TEST_F(EnrollTest, UnplugWhileWaitingForTheLift)
{
    dongle().setTouchesPerEnroll(3);
    dongle().putFinger();
    enroll("alice", "Thumb");
    ASSERT_TRUE(waitForSignals(1));
    dongle().unplug();
    EXPECT_EQ(signalsAfter(2), (QStringList{enrollStatus("alice", 2, progress(33)),
                                            enrollStatus("alice", 1, kDeviceLost)}));
    EXPECT_EQ(countOf(dongle().commands(), kEnrollStep), 1u);
    EXPECT_FALSE(fileExists("alice"));
}

// --- The final step ---------------------------------------------------------------

enum class FinalStepFault {
    CarriedOutThenUnplug, // the dongle made the template and left before answering
    ReplyLostThenUnplug,  // the step's reply never came, then the dongle left
    ReplyLostThenTouch,   // the step's reply never came, and the finger touches again
};

struct FinalStepCase {
    const char *name;
    int touches;
    FinalStepFault fault;
    bool completes;
};

void PrintTo(const FinalStepCase &c, std::ostream *os)
{
    *os << c.name;
}

class FinalStep : public EnrollTest, public ::testing::WithParamInterface<FinalStepCase>
{
};

// Whatever became of the final step, code 0 goes out only for a step the
// dongle answered, and a template the client was not told of, complete on
// the dongle and listed by nobody, is gone once the dongle is used again.
TEST_P(FinalStep, CompletionOnlyForAnAnsweredStep)
{
    const FinalStepCase &c = GetParam();
    const int stepSize = 100 / c.touches;
    dongle().setTouchesPerEnroll(c.touches);
    if (c.touches > 1) {
        dongle().tap(c.touches - 1);
    }
    enroll("alice", "Thumb");
    QStringList want;
    for (int step = 1; step < c.touches; ++step) {
        want << enrollStatus("alice", 2, progress(step * stepSize));
    }
    ASSERT_TRUE(waitForSignals(want.size()));
    ASSERT_TRUE(waitForPollsSinceLastStep(2)) << "the worker waits for the final touch";

    switch (c.fault) {
    case FinalStepFault::CarriedOutThenUnplug:
        dongle().unplugAfterCarryingOut(kEnrollStep);
        dongle().tap(1);
        break;
    case FinalStepFault::ReplyLostThenUnplug:
        dongle().holdNext(kEnrollStep, true);
        dongle().tap(1);
        ASSERT_TRUE(waitForCommand(kEnrollStep, c.touches));
        // Past the reply's timeout the worker polls again for a touch.
        ASSERT_TRUE(waitForPollsSinceLastStep(2));
        dongle().unplug();
        break;
    case FinalStepFault::ReplyLostThenTouch:
        dongle().holdNext(kEnrollStep, true);
        dongle().tap(2);
        break;
    }
    if (c.completes) {
        want << enrollStatus("alice", 2, progress(c.touches * stepSize));
        // The step sent again finds the template complete and only names it
        // again: the finger stays down until it is lifted.
        ASSERT_TRUE(waitForSignals(want.size()));
        dongle().liftFinger();
        want << enrollStatus("alice", 0, QString());
    } else {
        want << enrollStatus("alice", 1, kDeviceLost);
    }
    EXPECT_EQ(signalsAfter(want.size()), want);
    EXPECT_EQ(fileExists("alice"), c.completes);

    // The next use of the dongle settles the run's record before it replies.
    if (!dongle().plugged()) {
        dongle().replug();
    }
    call(QStringLiteral("Verify"), {QString()});
    call(QStringLiteral("StopVerify"));
    std::vector<sim::Template> kept;
    if (c.completes) {
        kept.push_back({0, "Thumb"});
    }
    EXPECT_EQ(dongle().templates(), kept);
    EXPECT_TRUE(QDir(stateDir()).entryList(QDir::Files).isEmpty()) << "a record is left";
}

INSTANTIATE_TEST_SUITE_P(
    Faults, FinalStep,
    ::testing::Values(
        FinalStepCase{"OneTouchCarriedOutThenUnplug", 1, FinalStepFault::CarriedOutThenUnplug,
                      false},
        FinalStepCase{"ThreeTouchesCarriedOutThenUnplug", 3, FinalStepFault::CarriedOutThenUnplug,
                      false},
        FinalStepCase{"ReplyLostThenUnplug", 2, FinalStepFault::ReplyLostThenUnplug, false},
        FinalStepCase{"ReplyLostThenTouchAgain", 2, FinalStepFault::ReplyLostThenTouch, true}),
    [](const ::testing::TestParamInfo<FinalStepCase> &info) {
        return std::string(info.param.name);
    });

} // namespace
