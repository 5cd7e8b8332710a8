// Whole flows against a dongle whose every reply is garbled at random
// (header, length, status and payload bytes, short replies): the service
// neither crashes nor hangs, and works again once the replies are sound. Run
// in the sanitizer build, the service's log must hold no sanitizer report.

#include "reliability_support.h"

#include <QDBusMessage>
#include <QDeadlineTimer>
#include <QElapsedTimer>

#include <algorithm>
#include <random>

namespace
{

using namespace rel;

// Ends each round of garbled traffic with a final status or a timeout before the next round
// starts.
class MalformedReplies : public e2e::ServiceFixture
{
protected:
    // The failure is non-fatal: it reports the method name and the bus error text, and the loop
    // goes on to its per-round checks.
    void callOk(const QString &method, const QList<QVariant> &args)
    {
        const QDBusMessage reply = call(method, args);
        EXPECT_EQ(reply.type(), QDBusMessage::ReplyMessage)
            << method.toStdString() << ": " << reply.errorMessage().toStdString();
    }

    // Only final codes are counted (0, 1 or 4), so progress signals with code 2 never make a run
    // look finished.
    size_t finals(const char *member)
    {
        const auto seen = only(busSignals(), member);
        return static_cast<size_t>(std::count_if(
            seen.begin(), seen.end(), [](const auto &s) { return isFinalEnrollCode(s.code); }));
    }

    // A worker run gets a while to end on its own; then it is stopped.
    void awaitFinal(const char *member, size_t before, std::chrono::milliseconds span)
    {
        // Each pass waits up to 100 ms for one more bus signal of any kind and then recounts
        // finals. A progress signal therefore only leads to another pass, and a run that never
        // ends costs the whole span before the caller stops it.
        QDeadlineTimer deadline(span.count());
        while (!deadline.hasExpired() && finals(member) == before) {
            waitForSignals(busSignals().size() + 1, std::chrono::milliseconds(100));
        }
    }
};

TEST_F(MalformedReplies, FlowsSurviveGarbledRepliesAndRecover)
{
    dongle().addTemplate(0, "a1");
    dongle().addTemplate(1, "b1");
    dongle().setTouchesPerEnroll(2);
    dongle().tap(-1);
    // The seed is VFP_RELIABILITY_SEED plus 7, and 7 alone when the variable is unset or not a
    // number. It drives both the choice of operation in each round and the dongle's random
    // garbling.
    const uint32_t seed =
        static_cast<uint32_t>(qEnvironmentVariableIntValue("VFP_RELIABILITY_SEED")) + 7;
    std::mt19937 random(seed);
    dongle().setReplyFault(sim::ReplyFault::Random, seed);

    const auto length = runLength(90);
    QElapsedTimer clock;
    clock.start();
    int enrolls = 0;
    int verifies = 0;
    int rounds = 0;
    // Rounds go on until the run length is spent (90 s unless VFP_RELIABILITY_SECONDS sets it) or
    // any assertion has failed.
    while (clock.elapsed() < std::chrono::milliseconds(length).count() && !HasFailure()) {
        // User "u" gets its file rewritten every round, so deletes and renames act on names the
        // file lists, whatever earlier rounds did to it.
        plantFile(QStringLiteral("u"), "a1 b1");
        // Names n0, n1, … keep enrolled and renamed names distinct across rounds.
        const QString fresh = QStringLiteral("n%1").arg(rounds++);
        switch (random() % 5) {
        case 0: {
            const size_t before = finals("EnrollStatus");
            callOk(QStringLiteral("Enroll"), {QStringLiteral("u"), fresh});
            ++enrolls;
            // The stop runs even after a final arrived, and it must still be answered with a plain
            // reply.
            awaitFinal("EnrollStatus", before, timeouts::scaled(4000));
            callOk(QStringLiteral("StopEnroll"), {});
            break;
        }
        case 1: {
            const size_t before = finals("VerifyStatus");
            callOk(QStringLiteral("Verify"), {QString()});
            ++verifies;
            awaitFinal("VerifyStatus", before, timeouts::scaled(3000));
            callOk(QStringLiteral("StopVerify"), {});
            break;
        }
        case 2:
            callOk(QStringLiteral("DeleteFinger"), {QStringLiteral("u"), QStringLiteral("a1")});
            break;
        case 3:
            callOk(QStringLiteral("RenameFinger"),
                   {QStringLiteral("u"), QStringLiteral("b1"), fresh});
            break;
        case 4:
            callOk(QStringLiteral("DeleteAllFingers"), {QStringLiteral("u")});
            break;
        }
        // After every round the service must still run and answer the Name property with a string;
        // either failure ends the test at once.
        ASSERT_TRUE(serviceRunning()) << "the service ended in round " << rounds;
        ASSERT_EQ(property(QStringLiteral("Name")).userType(), QMetaType::QString)
            << "round " << rounds;
    }
    std::fprintf(stderr, "garbled rounds=%d enrolls=%d verifies=%d seconds=%lld\n", rounds, enrolls,
                 verifies, static_cast<long long>(clock.elapsed() / 1000));

    // No run reported twice.
    EXPECT_LE(finals("EnrollStatus"), static_cast<size_t>(enrolls));
    EXPECT_LE(finals("VerifyStatus"), static_cast<size_t>(verifies));

    // Sound replies again: a verification of an enrolled finger passes.
    dongle().setReplyFault(sim::ReplyFault::None);
    callOk(QStringLiteral("StopEnroll"), {});
    callOk(QStringLiteral("Claim"), {QString(), true});
    // DeleteAllFingers rounds may have emptied the dongle; re-adding a1 in slot 0 makes sure a
    // template exists for the finger to match.
    if (dongle().templates().empty()) {
        dongle().addTemplate(0, "a1");
    }
    dongle().putFinger(dongle().templates().front().name);
    // Signals left over from the garbled phase are drained and dropped, so the single VerifyStatus
    // counted below belongs to this verification, and code 0 means it passed.
    settle();
    clearSignals();
    callOk(QStringLiteral("Verify"), {QString()});
    ASSERT_TRUE(waitForSignals(1));
    const auto seen = only(settle(), "VerifyStatus");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].code, 0);

    EXPECT_TRUE(serviceRunning());
    // In a build without sanitizers the log carries none of the markers, so this check passes
    // trivially.
    const QString report = sanitizerReport(serviceLog());
    EXPECT_TRUE(report.isEmpty()) << report.toStdString();
}

} // namespace
