// vfingerprint-ctl as a person or a script uses it: its output and exit
// status against the real service and the simulated dongle.

#include "instructions.h"
#include "service_fixture.h"

#include <QDeadlineTimer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QThread>

#include <csignal>
#include <functional>
#include <string>

namespace
{

using namespace sim::ins;

// The tool's own wait bound, in whole seconds, within the test's bounds.
QString ctlTimeout()
{
    // Truncated to whole seconds, with at least 1: 2500 ms gives "2" and 800 ms gives "1".
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeouts::kSignal);
    return QString::number(std::max<long long>(1, seconds.count()));
}

// exit stays -1 when the tool did not end in time or was ended by a signal.
struct CtlResult {
    int exit = -1;
    QString out;
    QString err;
};

// One run of the tool on the test's bus.
class Ctl
{
public:
    // The tool reaches the service through DBUS_SYSTEM_BUS_ADDRESS, set here to the test's bus;
    // the rest of the environment is inherited.
    explicit Ctl(const QString &busAddress)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), busAddress);
        process_.setProcessEnvironment(env);
    }

    // A tool still running when its Ctl is destroyed, e.g. after a failed ASSERT, is killed and
    // reaped so it does not outlive the test.
    ~Ctl()
    {
        if (process_.state() != QProcess::NotRunning) {
            process_.kill();
            process_.waitForFinished();
        }
    }

    // --timeout always comes first, before the subcommand and its arguments.
    void start(const QStringList &args, const QString &timeout = ctlTimeout())
    {
        process_.start(QStringLiteral(VFP_CTL_BINARY),
                       QStringList{QStringLiteral("--timeout"), timeout} + args);
        ASSERT_TRUE(process_.waitForStarted(static_cast<int>(timeouts::kStart.count())));
    }

    // Waits until standard output holds `text`.
    bool waitForOutput(const QString &text)
    {
        // Output read while waiting accumulates in out_, so finish returns it together with
        // anything read later.
        const QDeadlineTimer deadline(timeouts::kSignal);
        while (!out_.contains(text) && !deadline.hasExpired()) {
            process_.waitForReadyRead(50);
            out_ += QString::fromUtf8(process_.readAllStandardOutput());
        }
        return out_.contains(text);
    }

    // Sends SIGINT, as Ctrl-C in a terminal would.
    void interrupt() { ::kill(static_cast<pid_t>(process_.processId()), SIGINT); }

    CtlResult finish()
    {
        // The bound allows one call plus one signal wait before the tool is declared stuck.
        const auto bound = timeouts::kCall + timeouts::kSignal;
        if (!process_.waitForFinished(static_cast<int>(bound.count()))) {
            ADD_FAILURE() << "vfingerprint-ctl did not end";
            return {};
        }
        out_ += QString::fromUtf8(process_.readAllStandardOutput());
        // A crash counts as -1, so it never matches an expected exit status.
        const int exit = process_.exitStatus() == QProcess::NormalExit ? process_.exitCode() : -1;
        return {exit, out_, QString::fromUtf8(process_.readAllStandardError())};
    }

private:
    QProcess process_;
    QString out_;
};

class CtlTest : public e2e::ServiceFixture
{
protected:
    CtlResult run(const QStringList &args)
    {
        // A one-shot run, for commands that need nothing done while they are running.
        Ctl ctl(busAddress());
        ctl.start(args);
        return ctl.finish();
    }

    bool waitForTouchPolls(size_t count)
    {
        return dongle().waitForCount(kTouchPoll, count, timeouts::kSignal);
    }

    // Waits until the service has logged `text` after the first `mark`
    // characters of its log.
    bool waitForLogAfter(int mark, const QString &text)
    {
        // Only the log after the first mark characters counts, so lines written before the test
        // acted cannot satisfy the wait.
        const QDeadlineTimer deadline(timeouts::kSignal);
        while (!serviceLog().mid(mark).contains(text) && !deadline.hasExpired())
            QThread::msleep(20);
        return serviceLog().mid(mark).contains(text);
    }
};

TEST_F(CtlTest, StatusShowsTheProperties)
{
    const CtlResult r = run({QStringLiteral("status")});
    EXPECT_EQ(r.exit, 0) << r.err.toStdString();
    EXPECT_EQ(r.out, QStringLiteral("Service:    com.nimbra.test.VFingerprint (running)\n"
                                    "Name:       tavik_k47_dongle\n"
                                    "State:      1\n"
                                    "Type:       2\n"
                                    "Capability: 1\n"));
}

TEST_F(CtlTest, ListPrintsTheNamesInFileOrderOneALine)
{
    // The names are planted in the user's file in this order, and the output must list them in the
    // same order.
    plantFile(QStringLiteral("u1"), "thumb index pinky");
    CtlResult r = run({QStringLiteral("list"), QStringLiteral("u1")});
    EXPECT_EQ(r.exit, 0);
    EXPECT_EQ(r.out, QStringLiteral("thumb\nindex\npinky\n"));

    // A user without a file prints nothing on stdout and a note on stderr, and the exit status is
    // still 0.
    r = run({QStringLiteral("list"), QStringLiteral("nobody")});
    EXPECT_EQ(r.exit, 0);
    EXPECT_EQ(r.out, QString());
    EXPECT_EQ(r.err, QStringLiteral("No fingers are listed for nobody.\n"));
}

TEST_F(CtlTest, EnrollShowsEachStepAndTheNameTheFingerIsListedUnder)
{
    dongle().setTouchesPerEnroll(4);
    dongle().tap(4);
    const CtlResult r =
        run({QStringLiteral("enroll"), QStringLiteral("u1"), QStringLiteral("thumb")});
    EXPECT_EQ(r.exit, 0) << r.err.toStdString();
    // Each bar has 40 cells: 25% fills 10, 50% fills 20, 75% fills 30 and 100% fills all 40. The
    // percentage is right-aligned in four columns.
    const QString bar25 = QStringLiteral("[##########------------------------------]  25%\n");
    const QString bar50 = QStringLiteral("[####################--------------------]  50%\n");
    const QString bar75 = QStringLiteral("[##############################----------]  75%\n");
    const QString bar100 = QStringLiteral("[########################################] 100%\n");
    // endsWith leaves room for output printed before the first bar. After the bars come the
    // completion line and the name the finger is listed under.
    EXPECT_TRUE(r.out.endsWith(bar25 + bar50 + bar75 + bar100 + "Enrollment complete.\n" +
                               "Listed for u1 as \"thumb\".\n"))
        << r.out.toStdString();
    EXPECT_EQ(fileBytes(QStringLiteral("u1")), QByteArray("thumb"));
}

TEST_F(CtlTest, EnrollTellsTheNumberedNameWhenTheDongleHoldsTheRequestedOne)
{
    // The dongle already holds "thumb", so the tool must report the name it was actually listed
    // under, "th1", not the requested one.
    dongle().addTemplate(0, "thumb");
    dongle().setTouchesPerEnroll(2);
    dongle().tap(2);
    const CtlResult r =
        run({QStringLiteral("enroll"), QStringLiteral("u1"), QStringLiteral("thumb")});
    EXPECT_EQ(r.exit, 0) << r.err.toStdString();
    EXPECT_TRUE(r.out.endsWith(QStringLiteral("Listed for u1 as \"th1\".\n")))
        << r.out.toStdString();
}

// before prepares the dongle. unplugWhileTouching unplugs once the service polls for a touch. exit
// and text are the expected status and last output line.
struct FailureCase {
    const char *name;
    std::function<void(sim::SimulatedDongle &)> before;
    bool unplugWhileTouching;
    int exit;
    const char *text;
};

class CtlEnrollFailure : public CtlTest, public ::testing::WithParamInterface<FailureCase>
{
};

TEST_P(CtlEnrollFailure, OutcomeInWordsAndExitStatus)
{
    GetParam().before(dongle());
    Ctl ctl(busAddress());
    ctl.start({QStringLiteral("enroll"), QStringLiteral("u1"), QStringLiteral("thumb")});
    // Unplugging only after the first touch poll makes the loss happen mid-enrollment rather than
    // during preparation.
    if (GetParam().unplugWhileTouching) {
        ASSERT_TRUE(waitForTouchPolls(1));
        dongle().unplug();
    }
    const CtlResult r = ctl.finish();
    EXPECT_EQ(r.exit, GetParam().exit);
    EXPECT_TRUE(r.out.endsWith(QString::fromUtf8(GetParam().text) + "\n")) << r.out.toStdString();
    // None of the failures may leave a finger listed for the user.
    EXPECT_FALSE(fileExists(QStringLiteral("u1")));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CtlEnrollFailure,
    ::testing::Values(
        FailureCase{"NoDongle", [](sim::SimulatedDongle &d) { d.unplug(); }, false, 4,
                    "Enrollment not started: no dongle is plugged in."},
        FailureCase{"AllSlotsInUse",
                    [](sim::SimulatedDongle &d) {
                        // Ten templates, named f0 to f9, fill all ten slots.
                        for (int fid = 0; fid < 10; ++fid)
                            d.addTemplate(fid, "f" + std::to_string(fid));
                    },
                    false, 1,
                    "Enrollment failed: the dongle has no free finger slot (all ten are in use)."},
        FailureCase{"PreparationFails", [](sim::SimulatedDongle &d) { d.setClaimBusy(true); },
                    false, 1,
                    "Enrollment failed: the service refused the request or could not open and "
                    "prepare the dongle."},
        FailureCase{"DongleLostWhileTouching", [](sim::SimulatedDongle &) {}, true, 1,
                    "Enrollment failed: the dongle was lost while taking touches."}),
    [](const ::testing::TestParamInfo<FailureCase> &info) { return info.param.name; });

struct VerifyCase {
    const char *name;
    std::function<void(sim::SimulatedDongle &)> before;
    int exit;
    const char *text;
};

class CtlVerify : public CtlTest, public ::testing::WithParamInterface<VerifyCase>
{
};

TEST_P(CtlVerify, OutcomeInWordsAndExitStatus)
{
    // Each case starts with the user's file and the dongle agreeing on "thumb".
    dongle().addTemplate(0, "thumb");
    plantFile(QStringLiteral("u1"), "thumb");
    GetParam().before(dongle());
    const CtlResult r = run({QStringLiteral("verify"), QStringLiteral("u1")});
    EXPECT_EQ(r.exit, GetParam().exit) << r.err.toStdString();
    // The whole of stdout is compared: the prompt line, then exactly one outcome line.
    EXPECT_EQ(r.out, QStringLiteral("Verifying for u1: lay a finger on the sensor.\n") +
                         QString::fromUtf8(GetParam().text) + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CtlVerify,
    ::testing::Values(
        VerifyCase{"RightFinger", [](sim::SimulatedDongle &d) { d.putFinger("thumb"); }, 0,
                   "Match: the finger matches one of the user's enrolled fingers."},
        VerifyCase{"Stranger", [](sim::SimulatedDongle &d) { d.putFinger(); }, 1,
                   "No match: the finger did not match the user's fingers in three attempts."},
        VerifyCase{"NoDongle", [](sim::SimulatedDongle &d) { d.unplug(); }, 4,
                   "Verification ended: no dongle is plugged in, or it was removed."}),
    [](const ::testing::TestParamInfo<VerifyCase> &info) { return info.param.name; });

TEST_F(CtlTest, VerifyWaitsForTheClaimedIdOnlyAndNamesAnUnknownCode)
{
    // Nothing enrolled: the service's worker ends without a word, so only
    // the statuses sent here reach the tool.
    Ctl ctl(busAddress());
    ctl.start({QStringLiteral("verify"), QStringLiteral("u1")});
    ASSERT_TRUE(ctl.waitForOutput(QStringLiteral("lay a finger")));
    // The status sent while "other" is claimed carries that id, and the tool must ignore it. Only
    // the second status, with u1, ends the tool, and its unknown code 7 becomes the exit status.
    call(QStringLiteral("Claim"), {QStringLiteral("other"), true});
    call(QStringLiteral("SendMessage"), {1, 0, QString()});
    call(QStringLiteral("Claim"), {QStringLiteral("u1"), true});
    call(QStringLiteral("SendMessage"), {1, 7, QStringLiteral("abc")});
    const CtlResult r = ctl.finish();
    EXPECT_EQ(r.exit, 7);
    EXPECT_TRUE(r.out.endsWith(
        QStringLiteral("The service reported status code 7 (\"abc\"), unknown to this tool.\n")))
        << r.out.toStdString();
}

TEST_F(CtlTest, CtrlCDuringEnrollStopsTheEnrollment)
{
    Ctl ctl(busAddress());
    ctl.start({QStringLiteral("enroll"), QStringLiteral("u1"), QStringLiteral("thumb")});
    ASSERT_TRUE(ctl.waitForOutput(QStringLiteral("Enrolling")));
    ASSERT_TRUE(waitForTouchPolls(1));
    // Clearing the recorded commands makes the cancel found below one that was sent after the
    // interrupt.
    dongle().clearCommands();
    const int mark = serviceLog().size();
    ctl.interrupt();
    const CtlResult r = ctl.finish();
    // The test requires 130 for an interrupted run.
    EXPECT_EQ(r.exit, 130);
    EXPECT_TRUE(r.out.endsWith(QStringLiteral("Interrupted: enrollment stopped.\n")));
    EXPECT_TRUE(waitForLogAfter(mark, QStringLiteral("TestDbusService::StopEnroll().\n")));
    // The worker cancels the half-done enrollment on the dongle.
    EXPECT_TRUE(dongle().waitFor(
        [](const std::vector<sim::Frame> &frames) {
            // Any frame with the cancel-enroll instruction satisfies the wait.
            return std::any_of(frames.begin(), frames.end(),
                               [](const sim::Frame &f) { return f.ins() == kCancelEnroll; });
        },
        timeouts::kSignal));
}

TEST_F(CtlTest, CtrlCDuringVerifyStopsTheVerification)
{
    dongle().addTemplate(0, "thumb");
    Ctl ctl(busAddress());
    ctl.start({QStringLiteral("verify"), QStringLiteral("u1")});
    ASSERT_TRUE(ctl.waitForOutput(QStringLiteral("lay a finger")));
    ASSERT_TRUE(waitForTouchPolls(1));
    const int mark = serviceLog().size();
    ctl.interrupt();
    const CtlResult r = ctl.finish();
    EXPECT_EQ(r.exit, 130);
    EXPECT_TRUE(r.out.endsWith(QStringLiteral("Interrupted: verification stopped.\n")));
    EXPECT_TRUE(waitForLogAfter(mark, QStringLiteral("TestDbusService::StopVerify().\n")));
    // Stopped, the worker sends nothing more, so a finger now is not seen.
    dongle().putFinger("thumb");
    // settle() must collect no signal, although a matching finger lies on the sensor.
    EXPECT_TRUE(settle().empty());
}

TEST_F(CtlTest, ChangesAreJudgedByTheListAfterwards)
{
    dongle().addTemplate(0, "thumb");
    dongle().addTemplate(1, "index");
    plantFile(QStringLiteral("u1"), "thumb index");

    // The exit status follows from the file afterwards: "thumb" must be gone and "pinky" listed.
    CtlResult r = run({QStringLiteral("rename"), QStringLiteral("u1"), QStringLiteral("thumb"),
                       QStringLiteral("pinky")});
    EXPECT_EQ(r.exit, 0);
    EXPECT_EQ(r.out, QStringLiteral("Renamed \"thumb\" of u1 to \"pinky\".\n"));
    EXPECT_EQ(fileBytes(QStringLiteral("u1")), QByteArray("pinky index"));

    // The dongle already holds "index": the service changes nothing.
    r = run({QStringLiteral("rename"), QStringLiteral("u1"), QStringLiteral("pinky"),
             QStringLiteral("index")});
    // The refused rename leaves the file unchanged, and the tool exits 1.
    EXPECT_EQ(r.exit, 1);
    EXPECT_EQ(fileBytes(QStringLiteral("u1")), QByteArray("pinky index"));

    r = run({QStringLiteral("delete"), QStringLiteral("u1"), QStringLiteral("nothere")});
    EXPECT_EQ(r.exit, 1);
    EXPECT_EQ(r.out, QStringLiteral("No finger named \"nothere\" is listed for u1.\n"));

    r = run({QStringLiteral("delete"), QStringLiteral("u1"), QStringLiteral("index")});
    EXPECT_EQ(r.exit, 0);
    EXPECT_EQ(fileBytes(QStringLiteral("u1")), QByteArray("pinky"));
    // The dongle keeps only the renamed template, in slot 0.
    EXPECT_EQ(dongle().templates(), (std::vector<sim::Template>{{0, "pinky"}}));

    r = run({QStringLiteral("delete-all"), QStringLiteral("u1")});
    EXPECT_EQ(r.exit, 0);
    EXPECT_FALSE(fileExists(QStringLiteral("u1")));
}

TEST_F(CtlTest, DeleteWithoutDongleSaysTheFingerIsStillListed)
{
    plantFile(QStringLiteral("u1"), "thumb");
    dongle().unplug();
    const CtlResult r =
        run({QStringLiteral("delete"), QStringLiteral("u1"), QStringLiteral("thumb")});
    // Without the dongle the delete cannot happen; the tool exits 1 and names the finger as still
    // listed.
    EXPECT_EQ(r.exit, 1);
    EXPECT_EQ(r.out,
              QStringLiteral("\"thumb\" is still listed for u1 (is the dongle plugged in?).\n"));
}

TEST_F(CtlTest, NamesTheServiceCannotStoreAreRefusedBeforeAnyCall)
{
    const struct {
        QStringList args;
        const char *err;
    } cases[] = {
        {{"enroll", "u1", "left thumb"}, "the finger name \"left thumb\" contains a blank"},
        {{"enroll", "u1", QString(33, 'x')},
         "the finger name \"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\" is longer than 32 bytes"},
        {{"enroll", "a/b", "thumb"},
         "the user id \"a/b\" cannot name a finger list (empty, \".\", \"..\" or containing "
         "\"/\")"},
        {{"rename", "u1", "thumb", "left thumb"},
         "the finger name \"left thumb\" contains a blank"},
    };
    // Each bad argument ends with status 2 and a message on stderr.
    for (const auto &c : cases) {
        const CtlResult r = run(c.args);
        EXPECT_EQ(r.exit, 2) << c.args.join(' ').toStdString();
        EXPECT_EQ(r.err, QStringLiteral("vfingerprint-ctl: ") + QString::fromUtf8(c.err) + "\n");
    }
    // No Enroll or RenameFinger is logged, so the service was never called.
    EXPECT_FALSE(serviceLog().contains(QStringLiteral("Enroll() start")));
    EXPECT_FALSE(serviceLog().contains(QStringLiteral("RenameFinger()")));
}

TEST_F(CtlTest, MissingServiceIsOneLineAndStatusThree)
{
    // With the service gone, each command ends with status 3, a single line on stderr and nothing
    // on stdout.
    killService();
    for (const QStringList &args :
         {QStringList{QStringLiteral("status")},
          QStringList{QStringLiteral("verify"), QStringLiteral("u1")},
          QStringList{QStringLiteral("enroll"), QStringLiteral("u1"), QStringLiteral("x")}}) {
        const CtlResult r = run(args);
        EXPECT_EQ(r.exit, 3) << args.join(' ').toStdString();
        EXPECT_EQ(r.err, QStringLiteral("vfingerprint-ctl: the fingerprint service "
                                        "com.nimbra.test.VFingerprint is not running on the "
                                        "system bus\n"));
        EXPECT_EQ(r.out, QString());
    }
}

TEST_F(CtlTest, ServiceLeavingDuringVerifyEndsTheWait)
{
    Ctl ctl(busAddress());
    ctl.start({QStringLiteral("verify"), QStringLiteral("u1")});
    ASSERT_TRUE(ctl.waitForOutput(QStringLiteral("lay a finger")));
    // Killing the service after the prompt makes the tool end with status 3 instead of waiting out
    // its timeout.
    killService();
    const CtlResult r = ctl.finish();
    EXPECT_EQ(r.exit, 3);
    EXPECT_EQ(r.err, QStringLiteral("vfingerprint-ctl: the fingerprint service left the bus "
                                    "during verification\n"));
}

TEST_F(CtlTest, NoOutcomeInTimeStopsTheVerification)
{
    // Nothing enrolled: the service never reports, so the tool's timeout ends it.
    Ctl ctl(busAddress());
    // A one-second timeout replaces the default, so the tool gives up quickly.
    ctl.start({QStringLiteral("verify"), QStringLiteral("u1")}, QStringLiteral("1"));
    ASSERT_TRUE(ctl.waitForOutput(QStringLiteral("lay a finger")));
    const int mark = serviceLog().size();
    const CtlResult r = ctl.finish();
    // On timeout the tool exits 5 and stops the verification itself, which the service logs as
    // StopVerify.
    EXPECT_EQ(r.exit, 5);
    EXPECT_TRUE(r.out.endsWith(QStringLiteral("No news within 1 s: verification stopped.\n")));
    EXPECT_TRUE(waitForLogAfter(mark, QStringLiteral("TestDbusService::StopVerify().\n")));
}

} // namespace
