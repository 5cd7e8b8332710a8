// The module on a bus with the installed policy and its verify-only role
// taken out of its comment: a lock screen running as a member of the group
// verifies its own user, a program outside the group is refused by the bus
// and falls through at once, and root (sudo, login) is served as before.

#include "pam_fixture.h"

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

} // namespace
} // namespace pamtest
