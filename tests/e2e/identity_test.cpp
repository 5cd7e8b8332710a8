// A finger passes only for its own user: requests that cross users, as a
// client sees them. Every case ends with the service still answering.

#include "instructions.h"
#include "service_fixture.h"

#include <algorithm>
#include <ostream>

namespace
{

using namespace sim::ins;

class IdentityTest : public e2e::ServiceFixture
{
protected:
    void SetUp() override
    {
        e2e::ServiceFixture::SetUp();
        if (IsSkipped() || HasFailure())
            return;
        dongle().addTemplate(0, "a1");
        dongle().addTemplate(1, "b1");
        plantFile("alice", "a1");
        plantFile("bob", "b1");
    }

    void TearDown() override
    {
        if (!IsSkipped() && !HasFailure()) {
            EXPECT_EQ(property("Name").toString(), QStringLiteral("tavik_k47_dongle"))
                << "the service must still answer";
        }
        e2e::ServiceFixture::TearDown();
    }

    size_t countOf(uint8_t ins)
    {
        const auto all = dongle().instructions();
        return static_cast<size_t>(std::count(all.begin(), all.end(), ins));
    }
};

struct ReclaimCase {
    const char *name;
    const char *firstClaim; // nullptr: the first Verify runs without a claim
    const char *finger;     // the template the finger on the sensor matches
    int code;
};

void PrintTo(const ReclaimCase &c, std::ostream *os)
{
    *os << c.name;
}

class Reclaim : public IdentityTest, public ::testing::WithParamInterface<ReclaimCase>
{
};

// A verification started for one user is not handed a request for another:
// the newest Verify wins, id included, and reads that user's names.
TEST_P(Reclaim, VerifyForANewlyClaimedUserStartsARunOfItsOwn)
{
    const ReclaimCase &c = GetParam();
    if (c.firstClaim)
        call("Claim", {QString::fromUtf8(c.firstClaim), true});
    call("Verify", {QString()});
    ASSERT_TRUE(dongle().waitForCount(kTouchPoll, 1, timeouts::kSignal));

    call("Claim", {QStringLiteral("bob"), true});
    call("Verify", {QString()});
    ASSERT_TRUE(dongle().waitForCount(kReset, 2, timeouts::kSignal)) << "no run of its own";
    dongle().putFinger(c.finger);

    ASSERT_TRUE(waitForSignals(1));
    const auto seen = settle();
    ASSERT_EQ(seen.size(), 1u) << "the stopped run reports nothing";
    EXPECT_EQ(seen[0].member, QStringLiteral("VerifyStatus"));
    EXPECT_EQ(seen[0].id, QStringLiteral("bob"));
    EXPECT_EQ(seen[0].code, c.code);
    EXPECT_EQ(seen[0].msg, QString());
}

INSTANTIATE_TEST_SUITE_P(
    Claims, Reclaim,
    ::testing::Values(ReclaimCase{"BobsOwnFingerAfterAlicesRun", "alice", "b1", 0},
                      ReclaimCase{"AlicesFingerWhileBobIsClaimed", "alice", "a1", 1},
                      ReclaimCase{"AnyFingerAfterAnUnclaimedRun", nullptr, "a1", 1}),
    [](const ::testing::TestParamInfo<ReclaimCase> &info) { return info.param.name; });

// A Verify for the id a run already serves joins it, with that user's names
// as they stand now.
TEST_F(IdentityTest, VerifyForTheSameUserJoinsTheRunWithTheNamesReadAgain)
{
    dongle().addTemplate(2, "c1");
    call("Claim", {QStringLiteral("bob"), true});
    call("Verify", {QString()});
    ASSERT_TRUE(dongle().waitForCount(kTouchPoll, 1, timeouts::kSignal));
    call("addFingerSlot", {QStringLiteral("bob"), QStringLiteral("c1")});
    call("Verify", {QString()});
    dongle().putFinger("c1");
    ASSERT_TRUE(waitForSignals(1));
    const auto seen = settle();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].id, QStringLiteral("bob"));
    EXPECT_EQ(seen[0].code, 0);
    EXPECT_EQ(countOf(kReset), 1u) << "the second Verify joined the first run";
}

} // namespace
