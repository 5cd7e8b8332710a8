// The module on a bus with the installed policy and its verify-only role
// taken out of its comment: a lock screen running as a member of the group
// verifies its own user, a program outside the group is refused by the bus
// and falls through at once, and root (sudo, login) is served as before,
// also while a member holds the turn.

#include "instructions.h"
#include "pam_fixture.h"

#include <ostream>

namespace pamtest
{
namespace
{

class VerifyOnlyRole : public PamFixture
{
protected:
    QString busConfigFile() const override { return QStringLiteral(VFP_PAM_ROLE_BUS_CONFIG); }

    bool logged(const std::string &text)
    {
        const std::vector<std::string> log = machine().logLines();
        return std::any_of(log.begin(), log.end(),
                           [&](const std::string &l) { return l.find(text) != l.npos; });
    }
};

TEST_F(VerifyOnlyRole, MemberVerifiesItsOwnFinger)
{
    useModuleArgs("debug");
    dongle().putFinger(kLockerFinger);
    PamtesterRun run;
    run.user = kLocker.name;
    run.runAs = &kLocker;
    auto locker = startPamtester(run);
    ASSERT_TRUE(locker->waitExit(timeouts::kCall));
    EXPECT_NE(locker->all().find(kPassed), std::string::npos) << locker->all();
    EXPECT_FALSE(logged("no turn taken")) << "the role may take the turn";
}

TEST_F(VerifyOnlyRole, OutsiderIsRefusedByTheBusAndSkips)
{
    useModuleArgs("debug");
    dongle().putFinger(kOutsiderFinger);
    PamtesterRun run;
    run.user = kOutsider.name;
    run.runAs = &kOutsider;
    auto outsider = startPamtester(run);
    ASSERT_TRUE(outsider->waitExit(timeouts::kCall));
    EXPECT_NE(outsider->all().find(kUnavailable), std::string::npos) << outsider->all();
    EXPECT_EQ(outsider->out().find(kPlaceFinger), std::string::npos);
    EXPECT_TRUE(logged("skipped: ListFingers failed: org.freedesktop.DBus.Error.AccessDenied"));
    EXPECT_TRUE(serviceCalls("Claim").empty());
    EXPECT_TRUE(dongle().commands().empty());
}

TEST_F(VerifyOnlyRole, RootIsServed)
{
    useModuleArgs("debug");
    dongle().putFinger(kAliceFinger);
    PamtesterRun run;
    run.user = kAlice.name;
    auto root = startPamtester(run);
    ASSERT_TRUE(root->waitExit(timeouts::kCall));
    EXPECT_NE(root->all().find(kPassed), std::string::npos) << root->all();
    EXPECT_FALSE(logged("no turn taken"));
}

// A second authentication while a first one waits for a finger and holds the
// turn, by who holds it and who comes second. Members of the role may own
// the turn; one that held it for ever (a waiting lock screen does, for its
// try) must not make root's sudo and su skip: root goes on, and the service
// serves the newest request. Anyone else still yields, and root yields to
// root.
struct TurnCase {
    const char *name;
    const TestUser *holderRunAs; // nullptr: root
    const TestUser &holderUser;
    const char *holderFinger;
    const TestUser *secondRunAs; // nullptr: root
    const TestUser &secondUser;
    const char *secondFinger;
    bool secondGoesOn;
};

void PrintTo(const TurnCase &c, std::ostream *os)
{
    *os << c.name;
}

const TurnCase kTurnCases[] = {
    {"root_goes_on_past_a_member", &kLocker, kLocker, kLockerFinger, nullptr, kAlice, kAliceFinger,
     true},
    {"member_yields_to_a_member", &kLocker, kLocker, kLockerFinger, &kLocker, kLocker,
     kLockerFinger, false},
    {"root_yields_to_root", nullptr, kBob, kBobFinger, nullptr, kAlice, kAliceFinger, false},
};

class TurnHolder : public VerifyOnlyRole, public ::testing::WithParamInterface<TurnCase>
{
};

TEST_P(TurnHolder, SecondAuthentication)
{
    const TurnCase &c = GetParam();
    useModuleArgs("debug timeout={slow}");
    PamtesterRun first;
    first.user = c.holderUser.name;
    first.runAs = c.holderRunAs;
    first.tag = "holder";
    auto holder = startPamtester(first);
    ASSERT_TRUE(dongle().waitForCount(sim::ins::kTouchPoll, 1, timeouts::kSignal))
        << "the holder does not verify";
    ASSERT_EQ(serviceCalls("Verify").size(), 1u);

    PamtesterRun next;
    next.user = c.secondUser.name;
    next.runAs = c.secondRunAs;
    next.tag = "second";
    auto second = startPamtester(next);
    if (c.secondGoesOn) {
        ASSERT_TRUE(waitForServiceCalls("Verify", 2)) << second->all();
        dongle().putFinger(c.secondFinger);
        ASSERT_TRUE(second->waitExit(timeouts::kCall));
        EXPECT_NE(second->all().find(kPassed), std::string::npos) << second->all();
        EXPECT_NE(second->out().find(kPlaceFinger), std::string::npos) << second->out();
        const std::vector<SeenCall> claims = serviceCalls("Claim");
        ASSERT_EQ(claims.size(), 2u);
        EXPECT_EQ(claims[1].firstString, c.secondUser.name);
        // The holder's verification was the older request: it ended, and
        // the holder goes on waiting until its own try ends.
        EXPECT_TRUE(holder->running()) << holder->all();
        return;
    }
    ASSERT_TRUE(second->waitExit(timeouts::kCall));
    EXPECT_NE(second->all().find(kUnavailable), std::string::npos) << second->all();
    EXPECT_NE(second->out().find(kSensorBusy), std::string::npos) << second->out();
    EXPECT_EQ(second->out().find(kPlaceFinger), std::string::npos) << second->out();
    EXPECT_EQ(serviceCalls("ListFingers").size(), 1u) << "the second asked the service";
    EXPECT_EQ(serviceCalls("Claim").size(), 1u);
    // The holder is undisturbed: its own finger passes.
    dongle().putFinger(c.holderFinger);
    ASSERT_TRUE(holder->waitExit(timeouts::kCall));
    EXPECT_NE(holder->all().find(kPassed), std::string::npos) << holder->all();
}

INSTANTIATE_TEST_SUITE_P(Pam, TurnHolder, ::testing::ValuesIn(kTurnCases),
                         [](const ::testing::TestParamInfo<TurnCase> &info) {
                             return std::string(info.param.name);
                         });

} // namespace
} // namespace pamtest
