// How the service ends: a stop request (SIGTERM from systemctl stop, SIGINT
// from Ctrl-C) ends the work on the dongle cleanly and exits with status 0;
// the loss of the bus connection ends the process with a failure status so
// that it is started again. And how a verification ends when the clients that
// asked for it leave.

#include "bus_names.h"
#include "instructions.h"
#include "service_fixture.h"

#include <QDBusConnectionInterface>
#include <QDBusPendingCall>
#include <QDeadlineTimer>
#include <QDir>

#include <algorithm>
#include <csignal>
#include <ostream>

namespace
{

using namespace sim::ins;

enum class Activity { Idle, Verifying, FinalLiftWait };

struct StopCase {
    const char *name;
    int signo;
    Activity activity;
};

void PrintTo(const StopCase &c, std::ostream *os)
{
    *os << c.name;
}

class StopSignals : public e2e::ServiceFixture, public ::testing::WithParamInterface<StopCase>
{
protected:
    void start(Activity activity)
    {
        switch (activity) {
        case Activity::Idle:
            break;
        case Activity::Verifying:
            dongle().addTemplate(0, "a1");
            call("Verify", {QString()});
            ASSERT_TRUE(dongle().waitForCount(kTouchPoll, 1, timeouts::kSignal));
            break;
        case Activity::FinalLiftWait:
            // One touch makes the template; the finger then stays down.
            dongle().setTouchesPerEnroll(1);
            dongle().putFinger();
            call("Enroll", {QStringLiteral("u"), QStringLiteral("n")});
            ASSERT_TRUE(waitForSignals(1));
            ASSERT_TRUE(dongle().waitForCount(kTouchPoll, 3, timeouts::kSignal));
            ASSERT_EQ(dongle().templates().size(), 1u) << "the template is complete";
            break;
        }
    }
};

TEST_P(StopSignals, EndTheWorkOnTheDongleAndExitZero)
{
    const StopCase &c = GetParam();
    start(c.activity);
    if (HasFailure())
        return;
    const size_t signalsBefore = busSignals().size();

    ASSERT_EQ(::kill(static_cast<pid_t>(servicePid()), c.signo), 0);
    const std::optional<int> status = waitForServiceExit(timeouts::scaled(3000));
    ASSERT_TRUE(status.has_value()) << "still running 3 s after the signal";
    EXPECT_EQ(*status, 0);
    EXPECT_TRUE(serviceLog().contains("TestDbusService::shutDown().\n"));

    EXPECT_EQ(settle().size(), signalsBefore) << "a stopped run reports nothing";
    EXPECT_TRUE(dongle().templates().size() <= 1u);
    if (c.activity == Activity::FinalLiftWait) {
        // The finished template is cleared from its slot, nothing is listed.
        EXPECT_TRUE(dongle().templates().empty());
        EXPECT_FALSE(fileExists("u"));
        const auto ins = dongle().instructions();
        const auto step = std::find(ins.begin(), ins.end(), kEnrollStep);
        const auto cancel = std::find(step, ins.end(), kCancelEnroll);
        EXPECT_NE(cancel, ins.end());
        EXPECT_NE(std::find(cancel, ins.end(), kDelete), ins.end());
    }
    EXPECT_TRUE(QDir(stateDir()).entryList(QDir::Files).isEmpty()) << "record left";
}

INSTANTIATE_TEST_SUITE_P(
    Stops, StopSignals,
    ::testing::Values(StopCase{"TermWhileIdle", SIGTERM, Activity::Idle},
                      StopCase{"IntWhileIdle", SIGINT, Activity::Idle},
                      StopCase{"TermWhileVerifying", SIGTERM, Activity::Verifying},
                      StopCase{"TermInTheFinalLiftWait", SIGTERM, Activity::FinalLiftWait},
                      StopCase{"IntInTheFinalLiftWait", SIGINT, Activity::FinalLiftWait}),
    [](const ::testing::TestParamInfo<StopCase> &info) { return std::string(info.param.name); });

class Lifecycle : public e2e::ServiceFixture
{
};

TEST_F(Lifecycle, LosingTheBusEndsTheProcessWithAFailureStatus)
{
    stopBus();
    const std::optional<int> status = waitForServiceExit(timeouts::kStop);
    ASSERT_TRUE(status.has_value()) << "the service lives on without its name";
    EXPECT_NE(*status, 0);
    EXPECT_TRUE(serviceLog().contains("ProcessExit::onBusDisconnected().\n"));
}

} // namespace

namespace
{

// A client's own connection to the test bus, with a way to call the service.
class Requester
{
public:
    Requester(const QString &address, const QString &name) : m_name(name)
    {
        QDBusConnection::connectToBus(address, name);
    }
    ~Requester() { leave(); }

    bool call(const QString &method, const QList<QVariant> &args)
    {
        QDBusMessage m =
            QDBusMessage::createMethodCall(e2e::kService, e2e::kPath, e2e::kInterface, method);
        m.setArguments(args);
        return QDBusConnection(m_name).call(m, QDBus::Block, timeouts::kCall.count()).type() ==
               QDBusMessage::ReplyMessage;
    }

    // Sends without waiting for the reply, then makes sure the call reached
    // the bus before the next step (the bus keeps a connection's order).
    void send(const QString &method, const QList<QVariant> &args, bool expectReply)
    {
        QDBusMessage m =
            QDBusMessage::createMethodCall(e2e::kService, e2e::kPath, e2e::kInterface, method);
        m.setArguments(args);
        QDBusConnection bus(m_name);
        if (expectReply) {
            bus.asyncCall(m); // the reply, when it comes, finds nobody
        } else {
            bus.send(m); // marks a method call as expecting no reply
        }
        bus.interface()->isServiceRegistered(e2e::kService);
    }

    // Holds no reference to the connection, so this closes it at once.
    void leave() { QDBusConnection::disconnectFromBus(m_name); }

private:
    QString m_name;
};

// A verification nobody waits for any more (the clients that asked for it
// left the bus without a StopVerify) is stopped instead of polling on.
TEST_F(Lifecycle, AVerificationEndsOnceEveryClientThatAskedForItLeft)
{
    dongle().addTemplate(0, "a1");
    Requester first(busAddress(), QStringLiteral("requester-1"));
    Requester second(busAddress(), QStringLiteral("requester-2"));
    ASSERT_TRUE(first.call(QStringLiteral("Verify"), {QString()}));
    ASSERT_TRUE(dongle().waitForCount(kTouchPoll, 1, timeouts::kSignal));
    ASSERT_TRUE(second.call(QStringLiteral("Verify"), {QString()}));

    first.leave();
    ASSERT_TRUE(waitForLog("stop=0.\n")) << "the run serves the second client still";
    const auto seen = dongle().instructions();
    const size_t polls = static_cast<size_t>(std::count(seen.begin(), seen.end(), kTouchPoll));
    ASSERT_TRUE(dongle().waitForCount(kTouchPoll, polls + 2, timeouts::kSignal));

    second.leave();
    ASSERT_TRUE(waitForLog("stop=1.\n"));
    ASSERT_TRUE(waitForLog("Need to exist. g_bMatching=2.\n"));
    dongle().putFinger("a1");
    EXPECT_TRUE(settle().empty()) << "a stopped run reports nothing";
}

// Clients that leave after sending Verify: one that expected a reply gave up
// at once (even before the run started, when the service could not watch it
// yet, or not even ask the bus who it was); one that expected none may wait
// for the result on another connection, so its run goes on as runs always
// did, once the service learned who sent it: a sender already gone cannot be
// told from a member of the verify-only role, and is refused.
struct LeavingCase {
    const char *name;
    bool expectReply;
    bool leavesAtOnce; // else once the call was served
    bool stopped;
};

void PrintTo(const LeavingCase &c, std::ostream *os)
{
    *os << c.name;
}

class LeavingAtOnce : public e2e::ServiceFixture, public ::testing::WithParamInterface<LeavingCase>
{
};

TEST_P(LeavingAtOnce, StopsTheRunOnlyForAClientThatWaitedForTheReply)
{
    const LeavingCase &c = GetParam();
    dongle().addTemplate(0, "a1");
    Requester client(busAddress(), QStringLiteral("leaving"));
    client.send(QStringLiteral("Verify"), {QString()}, c.expectReply);
    if (!c.leavesAtOnce) {
        ASSERT_TRUE(waitForLog("TestDbusService::Verify() end. \n"));
    }
    client.leave();

    if (c.stopped) {
        // Refused, or started and stopped once the service saw the client
        // gone: either way the finger laid now reaches nobody.
        QDeadlineTimer deadline(timeouts::kSignal.count());
        const auto ended = [this] {
            const QString log = serviceLog();
            return log.contains("TestDbusService::Verify() refused") ||
                   log.contains("Need to exist. g_bMatching=2.\n");
        };
        while (!ended() && !deadline.hasExpired()) {
            settle(std::chrono::milliseconds(50));
        }
        ASSERT_TRUE(ended());
        dongle().putFinger("a1");
        EXPECT_TRUE(settle().empty()) << "a stopped run reports nothing";
        const size_t commands = dongle().instructions().size();
        settle();
        EXPECT_EQ(dongle().instructions().size(), commands) << "the dongle is still polled";
        return;
    }
    ASSERT_TRUE(dongle().waitForCount(kTouchPoll, 3, timeouts::kSignal));
    property(QStringLiteral("Name"));
    EXPECT_FALSE(serviceLog().contains("requesterGone")) << serviceLog().toStdString();
    dongle().putFinger("a1");
    const auto seen = settle();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].code, 0);
}

const LeavingCase kLeaving[] = {
    {"ExpectedAReply", true, true, true},
    {"ExpectedNoReply", false, false, false},
};

INSTANTIATE_TEST_SUITE_P(Lifecycle, LeavingAtOnce, ::testing::ValuesIn(kLeaving),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
