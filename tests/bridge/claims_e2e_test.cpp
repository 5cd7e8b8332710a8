// Who holds the device and what counts for them: claims per connection, the
// refusals in the field's order, a claimer that leaves the bus, the dongle
// that goes, statuses that are not the claimer's, and a bridge or service
// that stops.

#include "bridge_fixture.h"
#include "instructions.h"

#include <algorithm>
#include <ostream>

namespace bridgetest
{
namespace
{

using namespace pamtest;
using namespace sim::ins;

bool ok(const QDBusMessage &reply)
{
    return reply.type() == QDBusMessage::ReplyMessage;
}

class Claims : public BridgeFixture
{
};

// One sequence of calls by three clients (two of root's, one of the
// locker's, whom polkit lets use only its own fingers), each with the answer
// the field's clients expect.
TEST_F(Claims, EveryCallGetsTheFieldsAnswerInTheFieldsOrder)
{
    auto other = connect();
    auto locker = connect(&kLocker);
    const QString alice = QString::fromLatin1(kAlice.name);
    struct Step {
        FprintClient *client;
        const char *method;
        QList<QVariant> args;
        const char *error; // nullptr: a reply
    };
    const Step steps[] = {
        {&root(), "Release", {}, "ClaimDevice"},
        {&root(), "VerifyStart", {QStringLiteral("any")}, "ClaimDevice"},
        {&root(), "EnrollStop", {}, "ClaimDevice"},
        {&root(), "Claim", {QStringLiteral("nosuchuser")}, "Internal"},
        {locker.get(), "Claim", {alice}, "PermissionDenied"},
        {locker.get(), "ListEnrolledFingers", {alice}, "PermissionDenied"},
        {locker.get(), "DeleteEnrolledFingers", {alice}, "PermissionDenied"},
        {&root(), "Claim", {alice}, nullptr},
        {&root(), "Claim", {alice}, "AlreadyInUse"},
        {other.get(), "Claim", {QStringLiteral("vfpbob")}, "AlreadyInUse"},
        {other.get(), "Release", {}, "AlreadyInUse"},
        {other.get(), "VerifyStop", {}, "AlreadyInUse"},
        {other.get(), "DeleteEnrolledFingers", {QStringLiteral("vfpbob")}, "AlreadyInUse"},
        {locker.get(), "Claim", {QString()}, "AlreadyInUse"},
        {&root(), "VerifyStop", {}, "NoActionInProgress"},
        {&root(), "EnrollStop", {}, "NoActionInProgress"},
        {&root(), "EnrollStart", {QStringLiteral("any")}, "InvalidFingername"},
        {&root(), "EnrollStart", {QStringLiteral("left-pinky")}, "InvalidFingername"},
        {&root(), "DeleteEnrolledFinger", {QString()}, "InvalidFingername"},
        {&root(),
         "DeleteEnrolledFinger",
         {QStringLiteral("left-little-finger")},
         "NoEnrolledPrints"},
        {&root(), "VerifyStart", {QStringLiteral("any")}, nullptr},
        {&root(), "VerifyStart", {QStringLiteral("any")}, "AlreadyInUse"},
        {&root(), "EnrollStart", {QStringLiteral("left-thumb")}, "AlreadyInUse"},
        {&root(), "DeleteEnrolledFingers2", {}, "AlreadyInUse"},
        {&root(), "EnrollStop", {}, "AlreadyInUse"},
        {other.get(), "ListEnrolledFingers", {QStringLiteral("vfpcarol")}, "NoEnrolledPrints"},
        {&root(), "VerifyStop", {}, nullptr},
        {&root(), "Release", {}, nullptr},
        {locker.get(), "Claim", {QString()}, nullptr},
        {locker.get(), "VerifyStart", {QStringLiteral("right-thumb")}, nullptr},
        {locker.get(), "VerifyStop", {}, nullptr},
        {locker.get(), "Release", {}, nullptr},
        {other.get(), "Claim", {QStringLiteral("vfpcarol")}, nullptr},
        {other.get(), "VerifyStart", {QStringLiteral("any")}, "NoEnrolledPrints"},
        {other.get(), "Release", {}, nullptr},
    };
    for (const Step &step : steps) {
        const QDBusMessage reply = step.client->device(QLatin1String(step.method), step.args);
        const std::string who = step.client == locker.get()  ? "locker"
                                : step.client == other.get() ? "other"
                                                             : "root";
        SCOPED_TRACE(who + " " + step.method);
        if (step.error) {
            EXPECT_EQ(reply.errorName(), fprintError(step.error))
                << reply.errorMessage().toStdString();
        } else {
            EXPECT_TRUE(ok(reply))
                << reply.errorName().toStdString() << " " << reply.errorMessage().toStdString();
        }
    }
    EXPECT_EQ(serviceCallCount("DeleteFinger") + serviceCallCount("DeleteAllFingers") +
                  serviceCallCount("Enroll"),
              0u);
    const QDBusMessage noArgument = root().device(QStringLiteral("Claim"));
    EXPECT_EQ(noArgument.errorName(), QLatin1String("org.freedesktop.DBus.Error.InvalidArgs"));
}

enum class Running { Verification, Enrollment };

void PrintTo(Running r, std::ostream *os)
{
    *os << (r == Running::Verification ? "verification" : "enrollment");
}

class ClaimEnd : public Claims, public ::testing::WithParamInterface<Running>
{
protected:
    // A client claims for alice and starts the parameter's operation; the
    // dongle waits for a finger.
    std::unique_ptr<FprintClient> startRunning()
    {
        auto client = connect();
        EXPECT_TRUE(
            ok(client->device(QStringLiteral("Claim"), {QString::fromLatin1(kAlice.name)})));
        if (GetParam() == Running::Verification) {
            EXPECT_TRUE(ok(client->device(QStringLiteral("VerifyStart"), {QStringLiteral("any")})));
        } else {
            EXPECT_TRUE(
                ok(client->device(QStringLiteral("EnrollStart"), {QStringLiteral("left-thumb")})));
        }
        EXPECT_TRUE(dongle().waitForCount(kTouchPoll, 1, timeouts::kSignal)) << "nothing runs";
        EXPECT_TRUE(client->property(QStringLiteral("finger-needed")).toBool());
        return client;
    }

    const char *stopMember() const
    {
        return GetParam() == Running::Verification ? "StopVerify" : "StopEnroll";
    }

    // The dongle is not polled any more.
    bool pollingStopped()
    {
        const size_t before = dongle().instructions().size();
        settle(timeouts::kQuiet);
        const std::vector<uint8_t> now = dongle().instructions();
        return std::count(now.begin() + static_cast<long>(before), now.end(), kTouchPoll) <= 1;
    }
};

// A settings page that crashed, or pam_fprintd's host after a match: the
// connection goes without Release. What ran for it stops on the service, and
// anyone may claim at once.
TEST_P(ClaimEnd, AClaimerLeavingTheBusFreesTheDeviceAndStopsItsWork)
{
    auto client = startRunning();
    client->close();
    ASSERT_TRUE(waitForServiceCalls(stopMember(), 1)) << "the bridge did not stop it";
    EXPECT_TRUE(pollingStopped());
    EXPECT_TRUE(ok(root().device(QStringLiteral("Claim"), {QString::fromLatin1(kBob.name)})));
    EXPECT_FALSE(root().property(QStringLiteral("finger-needed")).toBool());
}

// The reader goes while the claimer waits: it hears so at once, the device
// leaves the bus, and comes back with the dongle.
TEST_P(ClaimEnd, UnpluggingEndsTheWaitAndTheDeviceComesBackWithTheDongle)
{
    auto client = startRunning();
    dongle().unplug();
    const DeviceEvent end =
        client->waitForDone(GetParam() == Running::Verification ? QStringLiteral("VerifyStatus")
                                                                : QStringLiteral("EnrollStatus"));
    EXPECT_EQ(end.text, GetParam() == Running::Verification ? QLatin1String("verify-disconnected")
                                                            : QLatin1String("enroll-disconnected"));
    ASSERT_TRUE(waitForDevices(false));
    EXPECT_EQ(root().device(QStringLiteral("Claim"), {QString()}).errorName(),
              QLatin1String("org.freedesktop.DBus.Error.UnknownObject"));

    dongle().replug();
    ASSERT_TRUE(waitForDevices(true));
    EXPECT_TRUE(ok(root().device(QStringLiteral("Claim"), {QString::fromLatin1(kBob.name)})))
        << "the unplug ended the old claim";
    const std::vector<QString> statuses =
        client->results(GetParam() == Running::Verification ? QStringLiteral("VerifyStatus")
                                                            : QStringLiteral("EnrollStatus"));
    EXPECT_EQ(statuses.size(), 1u) << "one final status, nothing after it";
}

// The service goes (a crash, an upgrade): the claimer hears that the
// operation failed instead of waiting for a finger nobody polls.
TEST_P(ClaimEnd, TheServiceLeavingEndsTheWait)
{
    auto client = startRunning();
    killService();
    const DeviceEvent end =
        client->waitForDone(GetParam() == Running::Verification ? QStringLiteral("VerifyStatus")
                                                                : QStringLiteral("EnrollStatus"));
    EXPECT_EQ(end.text, GetParam() == Running::Verification
                            ? QLatin1String("verify-unknown-error")
                            : QLatin1String("enroll-unknown-error"));
}

// SIGTERM (systemctl stop): what runs for a client is stopped on the
// service before the bridge exits with status 0.
TEST_P(ClaimEnd, TerminationStopsTheClientsWorkFirst)
{
    auto client = startRunning();
    EXPECT_EQ(terminateBridge(), 0);
    EXPECT_EQ(serviceCallCount(stopMember()), 1u);
    EXPECT_TRUE(pollingStopped());
}

INSTANTIATE_TEST_SUITE_P(Bridge, ClaimEnd,
                         ::testing::Values(Running::Verification, Running::Enrollment),
                         [](const auto &info) {
                             return info.param == Running::Verification ? "verification"
                                                                        : "enrollment";
                         });

// Without a polkit authority on the bus, root is still served and everyone
// else refused.
TEST_F(Claims, WithoutAnAuthorityRootIsServedAndUsersAreRefused)
{
    stopPolkit();
    auto locker = connect(&kLocker);
    EXPECT_EQ(locker->device(QStringLiteral("Claim"), {QString()}).errorName(),
              fprintError("PermissionDenied"));
    EXPECT_EQ(locker->device(QStringLiteral("ListEnrolledFingers"), {QString()}).errorName(),
              fprintError("PermissionDenied"));
    EXPECT_TRUE(ok(
        root().device(QStringLiteral("ListEnrolledFingers"), {QString::fromLatin1(kAlice.name)})));
    EXPECT_TRUE(ok(root().device(QStringLiteral("Claim"), {QString::fromLatin1(kAlice.name)})));
    EXPECT_TRUE(ok(root().device(QStringLiteral("Release"))));
}

// The dongle went and udev has not told yet: the device is still listed,
// and the service refuses the verification with a status that comes before
// its answer to Verify. That status still ends the client's verification.
TEST_F(Claims, ARefusalBeforeTheServiceAnswersEndsTheVerification)
{
    ASSERT_TRUE(ok(root().device(QStringLiteral("Claim"), {QString::fromLatin1(kAlice.name)})));
    dongle().unplugUnannounced();
    ASSERT_TRUE(ok(root().device(QStringLiteral("VerifyStart"), {QStringLiteral("any")})));
    EXPECT_EQ(root().waitForDone(QStringLiteral("VerifyStatus")).text,
              QLatin1String("verify-disconnected"));
    const std::vector<DeviceEvent> events = root().events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front().member, QLatin1String("VerifyFingerSelected"))
        << "the finger is named first, the result after it";
    EXPECT_TRUE(ok(root().device(QStringLiteral("VerifyStop"))));
}

// A verification passes only on the service's own VerifyStatus for the
// claimed user: a status sent by another connection, and one the service
// sends for another id, are not the claimer's.
TEST_F(Claims, OnlyTheServicesStatusForTheClaimedUserCounts)
{
    ASSERT_TRUE(ok(root().device(QStringLiteral("Claim"), {QString::fromLatin1(kAlice.name)})));
    ASSERT_TRUE(ok(root().device(QStringLiteral("VerifyStart"), {QStringLiteral("any")})));
    ASSERT_TRUE(dongle().waitForCount(kTouchPoll, 1, timeouts::kSignal));

    forgeVerifyStatus(QString(), QString::fromLatin1(kAlice.name), 0);
    call(QStringLiteral("Claim"), {QString::fromLatin1(kBob.name), true});
    call(QStringLiteral("SendMessage"), {1, 0, QString()}); // VerifyStatus(bob, 0) of the service
    settle(timeouts::kQuiet);
    EXPECT_TRUE(root().results(QStringLiteral("VerifyStatus")).empty());
    EXPECT_TRUE(root().property(QStringLiteral("finger-needed")).toBool());

    dongle().tap(1, kAliceFinger);
    EXPECT_EQ(root().waitForDone(QStringLiteral("VerifyStatus")).text,
              QLatin1String("verify-match"));
    EXPECT_EQ(root().results(QStringLiteral("VerifyStatus")),
              std::vector<QString>{QStringLiteral("verify-match")});
    EXPECT_EQ(root().results(QStringLiteral("VerifyFingerSelected")),
              std::vector<QString>{QStringLiteral("right-index-finger")})
        << "alice's only finger";
}

} // namespace
} // namespace bridgetest
