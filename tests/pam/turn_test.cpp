// Two authentications through the module at once (two terminals): the second
// must not take the sensor from the first. It skips at once, with a word to
// the user, and the first goes on undisturbed.

#include "instructions.h"
#include "pam_fixture.h"

namespace pamtest
{
namespace
{

using namespace sim::ins;

class Turn : public PamFixture
{
};

TEST_F(Turn, SecondAuthenticationSkipsAtOnceAndTheFirstGoesOn)
{
    useModuleArgs("timeout={slow}");
    PamtesterRun alice;
    alice.user = kAlice.name;
    alice.tag = "first";
    auto first = startPamtester(alice);
    ASSERT_TRUE(dongle().waitForCount(kTouchPoll, 1, timeouts::kSignal)) << "no verification";

    PamtesterRun bob;
    bob.user = kBob.name;
    bob.tag = "second";
    auto second = startPamtester(bob);
    ASSERT_TRUE(second->waitExit(timeouts::kCall));
    EXPECT_NE(second->all().find(kUnavailable), std::string::npos) << second->all();
    EXPECT_NE(second->out().find(kSensorBusy), std::string::npos) << second->out();
    EXPECT_EQ(second->out().find(kPlaceFinger), std::string::npos) << second->out();

    // The second asked the service nothing: not even ListFingers, which
    // would have ended the first one's verification.
    EXPECT_EQ(serviceCalls("ListFingers").size(), 1u);
    ASSERT_EQ(serviceCalls("Claim").size(), 1u);
    EXPECT_EQ(serviceCalls("Claim")[0].firstString, kAlice.name);
    EXPECT_TRUE(first->running()) << first->out() << first->err();
    const size_t polls = touchPolls();
    ASSERT_TRUE(dongle().waitForCount(kTouchPoll, polls + 2, timeouts::kSignal))
        << "the first verification no longer polls";

    dongle().putFinger(kAliceFinger);
    ASSERT_TRUE(first->waitExit(timeouts::kCall));
    EXPECT_NE(first->all().find(kPassed), std::string::npos) << first->all();
    const auto seen = settle();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].id, QString::fromLatin1(kAlice.name));
    EXPECT_EQ(seen[0].code, 0);
    EXPECT_TRUE(serviceCalls("StopVerify").empty()) << "nobody stopped anything";
}

// The turn goes with the first authentication's connection: the next one
// afterwards proceeds normally.
TEST_F(Turn, IsFreeAgainOnceTheFirstHasEnded)
{
    useModuleArgs("timeout=2");
    PamtesterRun alice;
    alice.user = kAlice.name;
    auto first = startPamtester(alice);
    ASSERT_TRUE(first->waitExit(timeouts::kCall));
    EXPECT_NE(first->err().find(kTimedOut), std::string::npos) << first->err();

    dongle().putFinger(kBobFinger);
    PamtesterRun bob;
    bob.user = kBob.name;
    auto second = startPamtester(bob);
    ASSERT_TRUE(second->waitExit(timeouts::kCall));
    EXPECT_NE(second->all().find(kPassed), std::string::npos) << second->all();
    EXPECT_EQ(second->out().find(kSensorBusy), std::string::npos);
}

} // namespace
} // namespace pamtest
