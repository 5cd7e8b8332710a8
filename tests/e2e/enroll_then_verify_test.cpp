// One finger's whole life as a user sees it: enrolled through the bus, stored
// by the service, then verified against what the service itself stored. The
// package test runs this against the installed program.

#include "service_fixture.h"

#include <QStringList>

#include <algorithm>
#include <vector>

namespace
{

class EnrollThenVerify : public e2e::ServiceFixture
{
protected:
    // Waits for the first status signal named `member` whose code is not a
    // progress report, and returns it with every signal seen so far.
    e2e::BusSignal outcome(const QString &member)
    {
        const auto isOutcome = [&member](const e2e::BusSignal &s) {
            return s.member == member && !(member == QLatin1String("EnrollStatus") && s.code == 2);
        };
        for (size_t n = busSignals().size() + 1; waitForSignals(n); ++n) {
            const auto seen = busSignals();
            const auto it = std::find_if(seen.begin(), seen.end(), isOutcome);
            if (it != seen.end()) {
                return *it;
            }
        }
        ADD_FAILURE() << "no " << member.toStdString() << " outcome";
        return {};
    }
};

TEST_F(EnrollThenVerify, EnrolledFingerPassesForItsUserAndAStrangerDoesNot)
{
    dongle().tap(8);
    call(QStringLiteral("Enroll"), {QStringLiteral("alice"), QStringLiteral("Thumb")});
    const e2e::BusSignal enrolled = outcome(QStringLiteral("EnrollStatus"));
    EXPECT_EQ(enrolled.id, QLatin1String("alice"));
    ASSERT_EQ(enrolled.code, 0) << enrolled.msg.toStdString();
    EXPECT_EQ(listFingers(QStringLiteral("alice")), QStringList{QStringLiteral("Thumb")});
    ASSERT_EQ(dongle().templates().size(), 1u);
    EXPECT_EQ(dongle().templates()[0].name, "Thumb");

    clearSignals();
    call(QStringLiteral("Claim"), {QStringLiteral("alice"), true});
    dongle().tap(1, "Thumb");
    call(QStringLiteral("Verify"), {QString()});
    const e2e::BusSignal passed = outcome(QStringLiteral("VerifyStatus"));
    EXPECT_EQ(passed.id, QLatin1String("alice"));
    EXPECT_EQ(passed.code, 0);

    clearSignals();
    dongle().tap(1);
    call(QStringLiteral("Verify"), {QString()});
    const e2e::BusSignal refused = outcome(QStringLiteral("VerifyStatus"));
    EXPECT_EQ(refused.id, QLatin1String("alice"));
    EXPECT_EQ(refused.code, 1);
}

} // namespace
