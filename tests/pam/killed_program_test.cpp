// A program killed while the module waits for a finger sends no StopVerify:
// the service sees the module's connection go and stops the verification
// itself, so the dongle does not poll for nobody and the next
// authentication starts afresh.

#include "instructions.h"
#include "pam_fixture.h"

#include <csignal>

namespace pamtest
{
namespace
{

using namespace sim::ins;

class KilledProgram : public PamFixture
{
};

TEST_F(KilledProgram, ItsVerificationIsStoppedAndTheNextAuthenticationProceeds)
{
    useModuleArgs("timeout={slow}");
    PamtesterRun alice;
    alice.user = kAlice.name;
    auto killed = startPamtester(alice);
    ASSERT_TRUE(dongle().waitForCount(kTouchPoll, 1, timeouts::kSignal)) << "no verification";

    killed->signal(SIGKILL);
    ASSERT_TRUE(killed->waitExit(timeouts::kCall));
    EXPECT_EQ(killed->endSignal(), SIGKILL);
    EXPECT_TRUE(serviceCalls("StopVerify").empty()) << "a killed module sends nothing";
    ASSERT_TRUE(waitForLog("TestDbusService::StopVerify().\n"));
    ASSERT_TRUE(waitForLog("Need to exist. g_bMatching=2.\n")) << "the verification still runs";

    dongle().putFinger(kAliceFinger);
    EXPECT_TRUE(settle().empty()) << "a stopped verification reports nothing";

    auto next = startPamtester(alice);
    ASSERT_TRUE(next->waitExit(timeouts::kCall));
    EXPECT_NE(next->all().find(kPassed), std::string::npos) << next->all();
}

} // namespace
} // namespace pamtest
