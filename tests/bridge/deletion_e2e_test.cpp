// Deleting through the bridge: the service's delete methods answer nothing
// about their outcome, so the bridge lists again; whatever is still listed
// ends the call with PrintsNotDeleted. And the deprecated form that claims
// by itself.

#include "bridge_fixture.h"

#include <sys/mount.h>

#include <ostream>

namespace bridgetest
{
namespace
{

using pamtest::kAlice;
using pamtest::kBob;

// True only for a method reply; an error reply, including one for a call that got no answer,
// counts as a failure.
bool ok(const QDBusMessage &reply)
{
    return reply.type() == QDBusMessage::ReplyMessage;
}

// The two ways a deletion fails to take hold: the dongle refuses to be claimed, or the service
// cannot write its mode directory.
enum class Fault { DongleDoesNotAnswer, ReadOnlyStore };

struct DeleteCase {
    const char *name;
    Fault fault;
    const char *method;
    QList<QVariant> args;
};

void PrintTo(const DeleteCase &c, std::ostream *os)
{
    *os << c.name;
}

// Each fault crossed with the single-finger and the all-fingers method; `name` becomes the test's
// name through the instantiation's lambda.
const DeleteCase kCases[] = {
    {"one_finger_without_an_answering_dongle",
     Fault::DongleDoesNotAnswer,
     "DeleteEnrolledFinger",
     {QStringLiteral("right-index-finger")}},
    {"all_fingers_without_an_answering_dongle",
     Fault::DongleDoesNotAnswer,
     "DeleteEnrolledFingers2",
     {}},
    {"one_finger_on_a_read_only_store",
     Fault::ReadOnlyStore,
     "DeleteEnrolledFinger",
     {QStringLiteral("right-index-finger")}},
    {"all_fingers_on_a_read_only_store", Fault::ReadOnlyStore, "DeleteEnrolledFingers2", {}},
};

class Deletion : public BridgeFixture, public ::testing::WithParamInterface<DeleteCase>
{
protected:
    // Lazily detaches the read-only bind before the base teardown, so later tests see the writable
    // directory again.
    void TearDown() override
    {
        if (m_mounted) {
            ::umount2(modeDir().toUtf8().constData(), MNT_DETACH);
        }
        BridgeFixture::TearDown();
    }

    // The service starts again on a read-only mode directory (its namespace
    // copies the test's mounts when it starts).
    void makeStoreReadOnly()
    {
        // The service must be down first: it copies the test's mounts only when it starts.
        killService();
        const QByteArray dir = modeDir().toUtf8();
        ASSERT_EQ(::mount(dir.constData(), dir.constData(), nullptr, MS_BIND, nullptr), 0);
        // Set between the two mounts so TearDown undoes the bind even if the read-only remount
        // fails.
        m_mounted = true;
        // A bind mount cannot be made read-only in the same call that creates it, hence the
        // separate remount.
        ASSERT_EQ(
            ::mount(nullptr, dir.constData(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr),
            0);
        startService();
    }

    bool m_mounted = false;
};

TEST_P(Deletion, WhatIsStillListedIsNotDeleted)
{
    const DeleteCase &c = GetParam();
    const QString alice = QString::fromLatin1(kAlice.name);
    if (c.fault == Fault::ReadOnlyStore) {
        makeStoreReadOnly();
    }
    ASSERT_TRUE(ok(root().device(QStringLiteral("Claim"), {alice})));
    // Set after Claim, so the claim itself still reaches the dongle.
    if (c.fault == Fault::DongleDoesNotAnswer) {
        dongle().setClaimBusy(true);
    }
    const QDBusMessage reply = root().device(QLatin1String(c.method), c.args);
    EXPECT_EQ(reply.errorName(), fprintError("PrintsNotDeleted"));
    // Both alice's stored file and every template on the dongle remain: the bridge's second
    // listing still finds them.
    EXPECT_EQ(fileBytes(alice), "AliceThumb");
    EXPECT_EQ(templateNames(),
              (std::vector<std::string>{"AliceThumb", "BobThumb", "LockerThumb", "OutsiderThumb"}));
    EXPECT_TRUE(ok(root().device(QStringLiteral("Release"))));
}

INSTANTIATE_TEST_SUITE_P(Bridge, Deletion, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

class DeprecatedDeletion : public BridgeFixture
{
};

// DeleteEnrolledFingers(username) claims by itself: it works unclaimed, and
// takes that user's fingers only.
TEST_F(DeprecatedDeletion, DeletesOneUsersFingersWithoutAClaim)
{
    const QString bob = QString::fromLatin1(kBob.name);
    ASSERT_TRUE(ok(root().device(QStringLiteral("DeleteEnrolledFingers"), {bob})));
    EXPECT_FALSE(fileExists(bob));
    EXPECT_EQ(fileBytes(QString::fromLatin1(kAlice.name)), "AliceThumb");
    EXPECT_EQ(templateNames(),
              (std::vector<std::string>{"AliceThumb", "LockerThumb", "OutsiderThumb"}));
    // Bob's fingers are gone, so a second call finds nothing to delete.
    EXPECT_EQ(root().device(QStringLiteral("DeleteEnrolledFingers"), {bob}).errorName(),
              fprintError("NoEnrolledPrints"));
    // Succeeds only if the deprecated call released its own claim.
    EXPECT_TRUE(ok(root().device(QStringLiteral("Claim"), {bob}))) << "no claim left behind";
}

} // namespace
} // namespace bridgetest
