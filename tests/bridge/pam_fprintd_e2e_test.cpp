// Debian's pam_fprintd (libpam-fprintd), unmodified, with its profile's
// arguments, through pamtester and real sudo in the private machine: it
// finds the device through the bridge, claims it and verifies. And the two
// PAM modules side by side: a finger enrolled through the bridge logs in
// through pam_vfingerprint, one enrolled with vfingerprint-ctl through
// pam_fprintd.

#include "bridge_fixture.h"
#include "instructions.h"

#include <csignal>
#include <ostream>

namespace bridgetest
{
namespace
{

using namespace pamtest;
using namespace sim::ins;

// Debian's pam-auth-update profile for pam_fprintd.
constexpr const char *kProfileArgs = "max-tries=1 timeout=10";

std::string fprintdModule()
{
    return "pam_fprintd.so " + std::string(kProfileArgs);
}

// The profile's place in common-auth: a finger ends the stack, anything else
// goes on to the password.
std::string authStack(const std::string &module)
{
    return "auth [success=2 default=ignore] " + module + "\n" +
           "auth [success=1 default=ignore] pam_unix.so\n"
           "auth requisite pam_deny.so\n"
           "auth required pam_permit.so\n"
           "account required pam_unix.so\n"
           "session required pam_permit.so\n";
}

bool contains(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

class PamFprintd : public BridgeFixture
{
protected:
    void SetUp() override
    {
        if (emulated()) {
            GTEST_SKIP() << "pam_fprintd is the host's module, loaded by the host's programs";
        }
        BridgeFixture::SetUp();
    }

    // Calls to the bridge's device or manager made by anyone but the test bed.
    size_t bridgeCalls(const char *member)
    {
        size_t count = 0;
        for (const SeenCall &c : moduleCalls()) {
            count += c.destination == kFprintName.toStdString() && c.member == member ? 1 : 0;
        }
        return count;
    }

    // The device is free again: root can claim and release it.
    void expectUnclaimed()
    {
        const QDBusMessage claim = root().device(QStringLiteral("Claim"), {QString()});
        EXPECT_EQ(claim.type(), QDBusMessage::ReplyMessage) << claim.errorName().toStdString();
        root().device(QStringLiteral("Release"));
    }
};

enum class Finger { Alice, Stranger, None };
enum class Situation { Plugged, Unplugged };

struct PamCase {
    const char *name;
    const char *user;
    Finger finger;
    Situation situation;
    const char *result; // pamtester's last line
    bool claimed;       // pam_fprintd got as far as Claim
    bool prompted;      // the user was asked for the finger
};

void PrintTo(const PamCase &c, std::ostream *os)
{
    *os << c.name;
}

const PamCase kPamCases[] = {
    {"the_enrolled_finger_passes", kAlice.name, Finger::Alice, Situation::Plugged, kPassed, true,
     true},
    {"a_strangers_finger_fails", kAlice.name, Finger::Stranger, Situation::Plugged,
     "pamtester: Have exhausted maximum number of retries for service", true, true},
    {"another_users_finger_fails", kBob.name, Finger::Alice, Situation::Plugged,
     "pamtester: Have exhausted maximum number of retries for service", true, true},
    {"a_user_without_fingers_is_skipped", kCarol.name, Finger::Alice, Situation::Plugged,
     kUnavailable, false, false},
    {"the_unplugged_dongle_is_skipped", kAlice.name, Finger::Alice, Situation::Unplugged,
     kUnavailable, false, false},
};

class PamFprintdTable : public PamFprintd, public ::testing::WithParamInterface<PamCase>
{
};

TEST_P(PamFprintdTable, Pamtester)
{
    const PamCase &c = GetParam();
    ASSERT_TRUE(machine().writePamService("vfp-test", "auth required " + fprintdModule() + "\n"));
    if (c.situation == Situation::Unplugged) {
        dongle().unplug();
        ASSERT_TRUE(waitForDevices(false));
    }
    if (c.finger == Finger::Alice) {
        dongle().tap(1, kAliceFinger);
    } else if (c.finger == Finger::Stranger) {
        dongle().tap(1);
    }
    dongle().clearCommands();
    PamtesterRun how;
    how.user = c.user;
    auto run = startPamtester(how);
    ASSERT_TRUE(run->waitExit(timeouts::kCall)) << run->all();

    const std::string all = run->all();
    EXPECT_TRUE(contains(all, c.result)) << all;
    EXPECT_EQ(contains(all, "Place your right index finger on"), c.prompted) << all;
    EXPECT_EQ(bridgeCalls("GetDevices"), 1u);
    EXPECT_EQ(bridgeCalls("Claim"), c.claimed ? 1u : 0u);
    EXPECT_EQ(bridgeCalls("VerifyStart"), c.claimed ? 1u : 0u);
    if (!c.claimed) {
        EXPECT_TRUE(dongle().instructions().empty()) << "a skip touches no dongle";
    }
    if (c.situation == Situation::Plugged) {
        expectUnclaimed();
    }
}

INSTANTIATE_TEST_SUITE_P(Bridge, PamFprintdTable, ::testing::ValuesIn(kPamCases),
                         [](const auto &info) { return std::string(info.param.name); });

// Real sudo (setuid; it reaches the bus at /run/dbus/system_bus_socket) with
// the profile's stack: the finger passes, a stranger's falls through to the
// password.
TEST_F(PamFprintd, SudoTakesTheFingerOrThePassword)
{
    ASSERT_TRUE(machine().writePamService("sudo", authStack(fprintdModule())));
    PamtesterRun how;
    how.runAs = &kAlice;
    how.tag = "sudo-finger";
    dongle().tap(1, kAliceFinger);
    auto byFinger = startInMachine({"sudo", "-S", "-p", "Password: ", "id", "-un"}, how);
    ASSERT_TRUE(byFinger->waitExit(timeouts::kCall)) << byFinger->all();
    EXPECT_EQ(byFinger->exitCode(), 0) << byFinger->all();
    EXPECT_TRUE(contains("\n" + byFinger->out(), "\nroot\n")) << byFinger->all();
    EXPECT_FALSE(contains(byFinger->all(), "Password: ")) << byFinger->all();

    how.tag = "sudo-password";
    dongle().tap(1);
    auto byPassword = startInMachine({"sudo", "-S", "-p", "Password: ", "id", "-un"}, how,
                                     std::string(kPassword) + "\n");
    ASSERT_TRUE(byPassword->waitExit(timeouts::kCall)) << byPassword->all();
    EXPECT_EQ(byPassword->exitCode(), 0) << byPassword->all();
    EXPECT_TRUE(contains("\n" + byPassword->out(), "\nroot\n")) << byPassword->all();
    EXPECT_TRUE(contains(byPassword->all(), "Password: ")) << byPassword->all();
    expectUnclaimed();
}

// A program killed while pam_fprintd waits for the finger sends nothing; the
// bridge sees its connection go, stops the verification on the service and
// frees the device at once.
TEST_F(PamFprintd, AKilledProgramLeavesNoClaimAndNoVerification)
{
    ASSERT_TRUE(machine().writePamService("vfp-test", "auth required " + fprintdModule() + "\n"));
    PamtesterRun how;
    how.user = kAlice.name;
    auto run = startPamtester(how);
    ASSERT_TRUE(dongle().waitForCount(kTouchPoll, 1, timeouts::kSignal)) << "no verification";
    run->signal(SIGKILL);
    ASSERT_TRUE(run->waitExit(timeouts::kCall));

    ASSERT_TRUE(waitForLog("TestDbusService::StopVerify().\n")) << "the bridge did not stop it";
    EXPECT_EQ(serviceCallCount("StopVerify"), 1u);
    ASSERT_TRUE(waitForLog("Need to exist. g_bMatching=2.\n")) << "the verification still runs";
    expectUnclaimed();
}

// Another client lists fingers while pam_fprintd waits: the service's
// listing ends its verification, and the bridge starts it again, so the
// finger still passes.
TEST_F(PamFprintd, AListingMeanwhileDoesNotEndTheWait)
{
    ASSERT_TRUE(machine().writePamService("vfp-test", "auth required " + fprintdModule() + "\n"));
    PamtesterRun how;
    how.user = kAlice.name;
    auto run = startPamtester(how);
    ASSERT_TRUE(dongle().waitForCount(kTouchPoll, 1, timeouts::kSignal)) << "no verification";
    const QDBusMessage listed =
        root().device(QStringLiteral("ListEnrolledFingers"), {QString::fromLatin1(kBob.name)});
    EXPECT_EQ(listed.type(), QDBusMessage::ReplyMessage) << listed.errorName().toStdString();
    EXPECT_TRUE(waitForServiceCalls("Verify", 2)) << "the verification was not started again";

    dongle().tap(1, kAliceFinger);
    ASSERT_TRUE(run->waitExit(timeouts::kCall)) << run->all();
    EXPECT_TRUE(contains(run->all(), kPassed)) << run->all();
}

// Both modules read the same records: ids are login names.
TEST_F(PamFprintd, EachModuleAcceptsTheOthersEnrollment)
{
    // vfingerprint-ctl enrolls a free name for bob; pam_fprintd sees it as
    // one of bob's fingers and lets his finger pass.
    dongle().tap(8);
    ProgramRun ctl(machine().etcDir(), "ctl-enroll");
    std::vector<std::string> env = programEnvironment();
    env.push_back("DBUS_SYSTEM_BUS_ADDRESS=" + busAddress().toStdString());
    ASSERT_TRUE(ctl.start({VFP_CTL_BINARY, "enroll", kBob.name, "Ring"}, env));
    ASSERT_TRUE(ctl.waitExit(timeouts::kCall)) << ctl.all();
    ASSERT_EQ(ctl.exitCode(), 0) << ctl.all();
    ASSERT_EQ(fileBytes(kBob.name), "BobThumb Ring");

    ASSERT_TRUE(machine().writePamService("vfp-test", "auth required " + fprintdModule() + "\n"));
    dongle().tap(1, "Ring");
    PamtesterRun bob;
    bob.user = kBob.name;
    auto byFprintd = startPamtester(bob);
    ASSERT_TRUE(byFprintd->waitExit(timeouts::kCall)) << byFprintd->all();
    EXPECT_TRUE(contains(byFprintd->all(), kPassed)) << byFprintd->all();

    // fprintd-enroll through the bridge for carol; pam_vfingerprint lets it pass.
    dongle().tap(8);
    auto enroll = runTool({"fprintd-enroll", "-f", "left-thumb", kCarol.name});
    ASSERT_EQ(enroll->exitCode(), 0) << enroll->all();
    useModuleArgs("max-tries=1 timeout={slow}");
    dongle().tap(1, "left-thumb.4103");
    PamtesterRun carol;
    carol.user = kCarol.name;
    auto byModule = startPamtester(carol);
    ASSERT_TRUE(byModule->waitExit(timeouts::kCall)) << byModule->all();
    EXPECT_TRUE(contains(byModule->all(), kPassed)) << byModule->all();
}

} // namespace
} // namespace bridgetest
