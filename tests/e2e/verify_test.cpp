// Verification as a client sees it: VerifyStatus signals, what the dongle
// received, and the stop handshake.

#include "instructions.h"
#include "service_fixture.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace
{

using namespace sim::ins;

size_t countOf(const std::vector<uint8_t> &instructions, uint8_t ins)
{
    return static_cast<size_t>(std::count(instructions.begin(), instructions.end(), ins));
}

std::vector<e2e::BusSignal> verifySignals(const std::vector<e2e::BusSignal> &all)
{
    std::vector<e2e::BusSignal> out;
    std::copy_if(all.begin(), all.end(), std::back_inserter(out),
                 [](const e2e::BusSignal &s) { return s.member == QLatin1String("VerifyStatus"); });
    return out;
}

// Instructions from the last reset on: the last run of a worker.
std::vector<uint8_t> lastRun(const std::vector<uint8_t> &instructions)
{
    const auto reset = std::find(instructions.rbegin(), instructions.rend(), kReset);
    if (reset == instructions.rend()) {
        return instructions;
    }
    return std::vector<uint8_t>(std::prev(reset.base()), instructions.end());
}

class VerifyTest : public e2e::ServiceFixture
{
protected:
    // Waits until the dongle has seen `count` touch polls since the last clear.
    bool waitForPolls(size_t count)
    {
        return dongle().waitForCount(kTouchPoll, count, timeouts::kSignal);
    }

    // Everything the service logged before this point has reached the log:
    // a release by Claim changes nothing and writes one line of its own.
    void syncLog()
    {
        call("Claim", {QStringLiteral("log-mark"), false});
        ASSERT_TRUE(waitForLog("TestDbusService::Claim(). id=log-mark claimed=0\n"));
    }

    size_t polls() { return countOf(dongle().instructions(), kTouchPoll); }

    void expectOneVerifyStatus(const QString &id, int code)
    {
        ASSERT_TRUE(waitForSignals(1));
        const auto seen = verifySignals(settle());
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].id, id);
        EXPECT_EQ(seen[0].code, code);
        EXPECT_EQ(seen[0].msg, QString());
    }
};

TEST_F(VerifyTest, RoadOfOneVerification)
{
    dongle().addTemplate(0, "a1");
    plantFile("u1", "a1");
    call("Claim", {QStringLiteral("u1"), true});

    call("Verify", {QStringLiteral("any")});
    ASSERT_TRUE(waitForPolls(2));
    EXPECT_TRUE(busSignals().empty());
    dongle().putFinger("a1");

    expectOneVerifyStatus("u1", 0);
    const auto ins = dongle().instructions();
    ASSERT_GE(ins.size(), 5u);
    EXPECT_EQ(std::vector<uint8_t>(ins.begin(), ins.begin() + 3),
              (std::vector<uint8_t>{kReset, 0x73, 0x74}));
    EXPECT_EQ(countOf(ins, kMatch), 1u);
    EXPECT_EQ(ins.back(), kMatch);
    EXPECT_TRUE(
        std::all_of(ins.begin() + 3, ins.end() - 1, [](uint8_t i) { return i == kTouchPoll; }));
}

struct AttemptCase {
    const char *name;
    int failingMatches;
    const char *finger; // empty: a finger the dongle does not know
    size_t matchCommands;
    int code;
};

void PrintTo(const AttemptCase &c, std::ostream *os)
{
    *os << c.name;
}

class VerifyAttempts : public VerifyTest, public ::testing::WithParamInterface<AttemptCase>
{
};

// One touch serves every attempt: the match commands follow each other with no
// poll between them, and the worker never waits for another touch.
TEST_P(VerifyAttempts, MatchCommandsAndResult)
{
    const AttemptCase &c = GetParam();
    dongle().addTemplate(3, "a1");
    dongle().failMatches(c.failingMatches);
    dongle().putFinger(c.finger);

    call("Verify", {QStringLiteral("a1")});
    expectOneVerifyStatus(QString(), c.code);

    const auto ins = dongle().instructions();
    EXPECT_EQ(countOf(ins, kMatch), c.matchCommands);
    const auto firstMatch = std::find(ins.begin(), ins.end(), kMatch);
    EXPECT_TRUE(std::all_of(firstMatch, ins.end(), [](uint8_t i) { return i == kMatch; }));
}

INSTANTIATE_TEST_SUITE_P(Attempts, VerifyAttempts,
                         ::testing::Values(AttemptCase{"FirstAttempt", 0, "a1", 1, 0},
                                           AttemptCase{"SecondAttempt", 1, "a1", 2, 0},
                                           AttemptCase{"ThirdAttempt", 2, "a1", 3, 0},
                                           AttemptCase{"NeverMatches", 0, "", 3, 1},
                                           AttemptCase{"EnrolledButFailing", 3, "a1", 3, 1}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(VerifyTest, NoDongleReportsOnceAndLeavesTheFlag)
{
    dongle().unplug();
    call("Claim", {QStringLiteral("u1"), true});

    call("Verify", {QStringLiteral("a1")});
    expectOneVerifyStatus("u1", 4);
    EXPECT_TRUE(waitForLog("TestDbusService::Verify() end for no device.\n"));

    // The flag was left at 0, so a stop has nothing to wait for.
    call("StopVerify");
    syncLog();
    EXPECT_FALSE(serviceLog().contains("StopVerify() not acknowledged"));
    EXPECT_FALSE(serviceLog().contains("MatchThread::run()"));
}

TEST_F(VerifyTest, NoTemplateEndsSilentlyAndTheNextStopWaitsInFull)
{
    call("Verify", {QStringLiteral("a1")});
    ASSERT_TRUE(waitForLog("MatchThread::run() g_enrolled_cnt=0.\n"));
    EXPECT_TRUE(settle().empty());
    EXPECT_EQ(countOf(dongle().instructions(), kTouchPoll), 0u);

    // The run ended by itself and left the flag at 1: nobody acknowledges.
    call("StopVerify");
    ASSERT_TRUE(waitForLog("StopVerify() not acknowledged. g_bMatching=2.\n"));
    EXPECT_FALSE(serviceLog().contains("Need to exist"));
}

TEST_F(VerifyTest, StopDuringTouchWaitEndsTheWorkerWithoutSignal)
{
    dongle().addTemplate(0, "a1");
    call("Verify", {QStringLiteral("a1")});
    ASSERT_TRUE(waitForPolls(1));

    call("StopVerify");
    const size_t pollsAtReturn = polls();
    ASSERT_TRUE(waitForLog("Need to exist. g_bMatching=2.\n"));
    EXPECT_TRUE(settle().empty());
    EXPECT_EQ(polls(), pollsAtReturn);

    // A finger laid on afterwards is never matched.
    dongle().putFinger("a1");
    EXPECT_TRUE(settle().empty());
    EXPECT_EQ(countOf(dongle().instructions(), kMatch), 0u);
}

TEST_F(VerifyTest, UnplugDuringTouchWaitReportsNoDevice)
{
    dongle().addTemplate(0, "a1");
    call("Claim", {QStringLiteral("u1"), true});
    call("Verify", {QStringLiteral("a1")});
    ASSERT_TRUE(waitForPolls(1));

    dongle().unplug();
    expectOneVerifyStatus("u1", 4);
    EXPECT_TRUE(waitForLog("MatchThread::run() end for device disconnection.\n"));
}

TEST_F(VerifyTest, IdIsTheLatestClaimAndEmptyAfterStopEnroll)
{
    dongle().addTemplate(0, "a1");
    plantFile("b", "a1");
    call("Claim", {QStringLiteral("a"), true});
    call("Claim", {QStringLiteral("b"), true});
    dongle().putFinger("a1");
    call("Verify", {QStringLiteral("a1")});
    expectOneVerifyStatus("b", 0);

    clearSignals();
    call("StopEnroll");
    call("Verify", {QStringLiteral("a1")});
    expectOneVerifyStatus(QString(), 0);
}

// The dongle matches every template it holds; a claimed user passes only with
// a finger listed in that user's file.
TEST_F(VerifyTest, FingerOfAnotherUserNeverPasses)
{
    dongle().addTemplate(0, "a1");
    dongle().addTemplate(1, "b1");
    plantFile("A", "a1");
    plantFile("B", "b1 a");
    call("Claim", {QStringLiteral("B"), true});

    dongle().putFinger("a1");
    call("Verify", {QStringLiteral("b1")});
    expectOneVerifyStatus("B", 1);
    EXPECT_EQ(countOf(dongle().instructions(), kMatch), 3u);

    // The user's own finger passes under the same claim.
    dongle().liftFinger();
    dongle().clearCommands();
    clearSignals();
    call("Verify", {QStringLiteral("b1")});
    ASSERT_TRUE(waitForPolls(1));
    dongle().putFinger("b1");
    expectOneVerifyStatus("B", 0);
    EXPECT_EQ(countOf(dongle().instructions(), kMatch), 1u);
}

TEST_F(VerifyTest, ClaimedUserWithoutFileNeverPasses)
{
    dongle().addTemplate(0, "a1");
    plantFile("A", "a1");
    call("Claim", {QStringLiteral("C"), true});
    dongle().putFinger("a1");
    call("Verify", {QStringLiteral("a1")});
    expectOneVerifyStatus("C", 1);
    EXPECT_EQ(countOf(dongle().instructions(), kMatch), 3u);
}

TEST_F(VerifyTest, ListFingersEndsARunningVerificationFirst)
{
    dongle().addTemplate(0, "a1");
    plantFile("u1", "a1 b2");
    call("Verify", {QStringLiteral("a1")});
    ASSERT_TRUE(waitForPolls(1));

    EXPECT_EQ(listFingers("u1"), (QStringList{"a1", "b2"}));
    const size_t pollsAtReturn = polls();
    ASSERT_TRUE(waitForLog("Need to exist. g_bMatching=2.\n"));
    dongle().putFinger("a1");
    EXPECT_TRUE(settle().empty());
    EXPECT_EQ(polls(), pollsAtReturn);
    EXPECT_EQ(countOf(dongle().instructions(), kMatch), 0u);
}

// With no run to acknowledge it, the methods that end a verification first
// do not spend the handshake's half second: a listing right after a result
// (as a PAM module does before every authentication) answers at once.
TEST_F(VerifyTest, RequestsAfterAFinishedVerificationWaitForNoHandshake)
{
    dongle().addTemplate(0, "a1");
    plantFile("u1", "a1");
    dongle().tap(1, "a1");
    call("Verify", {QStringLiteral("a1")});
    expectOneVerifyStatus(QString(), 0);

    EXPECT_EQ(listFingers("u1"), QStringList{"a1"});
    call("StopEnroll");
    syncLog();
    EXPECT_FALSE(serviceLog().contains("StopVerify()"));
}

TEST_F(VerifyTest, SecondVerifyJoinsTheRunningWorker)
{
    dongle().addTemplate(0, "a1");
    call("Verify", {QStringLiteral("a1")});
    ASSERT_TRUE(waitForPolls(1));
    call("Verify", {QStringLiteral("a1")});
    ASSERT_TRUE(waitForPolls(polls() + 1));
    syncLog();
    EXPECT_TRUE(serviceLog().contains("TestDbusService::Verify() worker keeps running."));

    dongle().putFinger("a1");
    expectOneVerifyStatus(QString(), 0);
    const auto ins = dongle().instructions();
    EXPECT_EQ(countOf(ins, kReset), 1u);
    EXPECT_EQ(countOf(ins, kMatch), 1u);
}

// A stop request that is still pending is taken back by a new Verify.
TEST_F(VerifyTest, VerifyAfterUnacknowledgedStopKeepsTheWorkerGoing)
{
    dongle().addTemplate(0, "a1");
    call("Verify", {QStringLiteral("a1")});
    ASSERT_TRUE(waitForPolls(1));
    // The next poll's reply never comes, so that poll outlasts the handshake.
    dongle().dropAllReplies(true);
    ASSERT_TRUE(waitForPolls(polls() + 1));
    call("StopVerify");
    ASSERT_TRUE(waitForLog("StopVerify() not acknowledged. g_bMatching=2.\n"));
    call("Verify", {QStringLiteral("a1")});
    dongle().dropAllReplies(false);

    dongle().putFinger("a1");
    expectOneVerifyStatus(QString(), 0);
    EXPECT_EQ(countOf(dongle().instructions(), kReset), 1u);
    syncLog();
    EXPECT_FALSE(serviceLog().contains("Need to exist"));
}

// The enrollment worker clears its slot once when it starts; the cancel is a
// second clear of that slot, and it must come before the verification's reset.
TEST_F(VerifyTest, VerifyDuringEnrollmentCancelsItAndVerifies)
{
    dongle().addTemplate(0, "a1");
    plantFile("u1", "a1");
    call("Enroll", {QStringLiteral("u1"), QStringLiteral("e1")});
    ASSERT_TRUE(waitForPolls(1));
    const auto begun = dongle().commands();
    const auto clear = std::find_if(begun.begin(), begun.end(),
                                    [](const sim::Frame &f) { return f.ins() == kCancelEnroll; });
    ASSERT_NE(clear, begun.end()) << "the enrollment did not clear its slot";
    const uint8_t slot = clear->p1();
    const size_t framesBefore = begun.size();

    const auto clearsSlot = [slot](const sim::Frame &f) {
        return f.ins() == kCancelEnroll && f.p1() == slot;
    };
    call("Verify", {QStringLiteral("a1")});
    ASSERT_TRUE(dongle().waitFor(
        [&](const std::vector<sim::Frame> &frames) {
            return std::any_of(frames.begin() + static_cast<std::ptrdiff_t>(framesBefore),
                               frames.end(), clearsSlot);
        },
        timeouts::kSignal))
        << "the enrollment's slot " << int(slot) << " was not cleared again after Verify";
    ASSERT_TRUE(waitForPolls(polls() + 1));
    dongle().putFinger("a1");
    ASSERT_TRUE(waitForSignals(1));
    const auto all = settle();

    const auto frames = dongle().commands();
    const auto after = frames.begin() + static_cast<std::ptrdiff_t>(framesBefore);
    const auto cancel = std::find_if(after, frames.end(), clearsSlot);
    const auto reset =
        std::find_if(after, frames.end(), [](const sim::Frame &f) { return f.ins() == kReset; });
    ASSERT_NE(reset, frames.end()) << "the verification did not start";
    EXPECT_LT(cancel - frames.begin(), reset - frames.begin())
        << "the cancel came after the verification's reset";
    EXPECT_TRUE(std::none_of(frames.begin(), frames.end(),
                             [](const sim::Frame &f) { return f.ins() == kEnrollStep; }));

    // No enrollment report; the result carries the id Enroll made current.
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].member, QLatin1String("VerifyStatus"));
    EXPECT_EQ(all[0].id, QLatin1String("u1"));
    EXPECT_EQ(all[0].code, 0);
    const auto run = lastRun(dongle().instructions());
    EXPECT_EQ(countOf(run, kMatch), 1u);
    EXPECT_EQ(countOf(run, kCancelEnroll), 0u);

    // Nothing was stored under the enrollment's name.
    EXPECT_EQ(fileBytes("u1"), QByteArray("a1"));
    EXPECT_EQ(dongle().templates(), (std::vector<sim::Template>{{0, "a1"}}));
}

} // namespace
