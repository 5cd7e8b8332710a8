// A finger passes only for its own user: requests that cross users, as a
// client sees them. Every case ends with the service still answering.

#include "instructions.h"
#include "service_fixture.h"

#include <QFile>
#include <QFileInfo>
#include <QProcess>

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

namespace
{

// --- Names are unique across users -------------------------------------------

// A name still listed in another user's file (a replaced dongle, an
// interrupted delete) is not handed out again.
TEST_F(IdentityTest, EnrollDoesNotReuseANameAnotherUserLists)
{
    plantFile("bob", "b1 Thumb"); // a ghost: no template of that name
    dongle().setTouchesPerEnroll(1);
    dongle().tap(1);
    call("Enroll", {QStringLiteral("alice"), QStringLiteral("Thumb")});
    ASSERT_TRUE(waitForSignals(2));
    EXPECT_EQ(busSignals().back().code, 0);
    EXPECT_EQ(fileBytes("alice"), QByteArray("a1 Th1"));

    // Alice's new finger does not pass for bob, and removing bob keeps it.
    clearSignals();
    call("Claim", {QStringLiteral("bob"), true});
    dongle().tap(1, "Th1");
    call("Verify", {QString()});
    ASSERT_TRUE(waitForSignals(1));
    EXPECT_EQ(busSignals().front().id, QStringLiteral("bob"));
    EXPECT_EQ(busSignals().front().code, 1);
    call("DeleteAllFingers", {QStringLiteral("bob")});
    EXPECT_EQ(dongle().templates(), (std::vector<sim::Template>{{0, "a1"}, {2, "Th1"}}));
}

TEST_F(IdentityTest, RenameRefusesANameAnotherUserLists)
{
    plantFile("bob", "b1 ghost");
    call("RenameFinger", {QStringLiteral("alice"), QStringLiteral("a1"), QStringLiteral("ghost")});
    EXPECT_EQ(fileBytes("alice"), QByteArray("a1"));
    EXPECT_EQ(dongle().templates(), (std::vector<sim::Template>{{0, "a1"}, {1, "b1"}}));
    // A name only the same user lists keeps being allowed.
    plantFile("alice", "a1 mine");
    call("RenameFinger", {QStringLiteral("alice"), QStringLiteral("a1"), QStringLiteral("mine")});
    EXPECT_EQ(fileBytes("alice"), QByteArray("mine mine"));
}

// --- Requests for one user leave another user's templates alone -------------

struct CrossCase {
    const char *name;
    const char *method;
    QList<QVariant> args;
    std::vector<sim::Template> held; // the dongle afterwards
    QByteArray bob;                  // bob's file afterwards ("-": none)
};

void PrintTo(const CrossCase &c, std::ostream *os)
{
    *os << c.name;
}

class CrossUser : public IdentityTest, public ::testing::WithParamInterface<CrossCase>
{
};

TEST_P(CrossUser, AnotherUsersFingerStaysAndStillPassesForItsUser)
{
    const CrossCase &c = GetParam();
    dongle().addTemplate(2, "o1"); // an orphan: no file lists it
    plantFile("bob", "b1 a1x");
    dongle().addTemplate(3, "a1x");
    plantFile("alice", "a1 a1x");

    call(QString::fromUtf8(c.method), c.args);

    EXPECT_EQ(dongle().templates(), c.held);
    EXPECT_EQ(fileBytes("alice"), QByteArray("a1 a1x"));
    EXPECT_EQ(fileExists("bob") ? fileBytes("bob") : QByteArray("-"), c.bob);
    EXPECT_TRUE(busSignals().empty());

    call("Claim", {QStringLiteral("alice"), true});
    dongle().tap(1, "a1");
    call("Verify", {QString()});
    ASSERT_TRUE(waitForSignals(1));
    EXPECT_EQ(busSignals().front().id, QStringLiteral("alice"));
    EXPECT_EQ(busSignals().front().code, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Requests, CrossUser,
    ::testing::Values(CrossCase{"DeleteNamesAnotherUsersFinger",
                                "DeleteFinger",
                                {QString("bob"), QString("a1")},
                                {{0, "a1"}, {1, "b1"}, {2, "o1"}, {3, "a1x"}},
                                "b1 a1x"},
                      CrossCase{"RenameNamesAnotherUsersFinger",
                                "RenameFinger",
                                {QString("bob"), QString("a1"), QString("evil")},
                                {{0, "a1"}, {1, "b1"}, {2, "o1"}, {3, "a1x"}},
                                "b1 a1x"},
                      // Both list a1x: bob's list loses it, alice keeps her template.
                      CrossCase{"DeleteASharedName",
                                "DeleteFinger",
                                {QString("bob"), QString("a1x")},
                                {{0, "a1"}, {1, "b1"}, {2, "o1"}, {3, "a1x"}},
                                "b1"},
                      CrossCase{"DeleteAllKeepsNamesOthersList",
                                "DeleteAllFingers",
                                {QString("bob")},
                                {{0, "a1"}, {2, "o1"}, {3, "a1x"}},
                                "-"},
                      // A template no file lists can still be removed by any user's request.
                      CrossCase{"DeleteAnOrphan",
                                "DeleteFinger",
                                {QString("bob"), QString("o1")},
                                {{0, "a1"}, {1, "b1"}, {3, "a1x"}},
                                "b1 a1x"}),
    [](const ::testing::TestParamInfo<CrossCase> &info) { return std::string(info.param.name); });

// Without an id, DeleteFinger is the operator's way to remove a template by
// name, whoever lists it.
TEST_F(IdentityTest, DeleteWithoutAnIdRemovesTheTemplateByName)
{
    call("DeleteFinger", {QString(), QStringLiteral("a1")});
    EXPECT_EQ(dongle().templates(), (std::vector<sim::Template>{{1, "b1"}}));
    EXPECT_EQ(fileBytes("alice"), QByteArray("a1"));
}

// --- Nothing a client sends can take the service off the bus -----------------

const int kHuge = 20 * 1024 * 1024;

TEST_F(IdentityTest, HugeNamesAreNotStoredAndListingStaysSmall)
{
    const QString huge(kHuge, QLatin1Char('n'));
    call("addFingerSlot", {QStringLiteral("m"), huge}, timeouts::scaled(120000));
    call("addFingerSlot", {QStringLiteral("m"), huge}, timeouts::scaled(120000));
    EXPECT_FALSE(fileExists("m"));
    EXPECT_TRUE(listFingers("m").isEmpty());
    // Appends stop at a small bound.
    for (int i = 0; i < 200; ++i)
        call("addFingerSlot", {QStringLiteral("m"), QString(32, QLatin1Char('a' + i % 26))});
    EXPECT_LE(fileBytes("m").size(), 4096);
    EXPECT_EQ(listFingers("m").size(), fileBytes("m").count(' ') + 1);
}

TEST_F(IdentityTest, HugeIdsAndTextsAreNotEchoed)
{
    call("Claim", {QStringLiteral("alice"), true});
    call("Claim", {QString(kHuge, QLatin1Char('i')), true}, timeouts::scaled(120000));
    call("SendMessage", {1, 0, QString(kHuge, QLatin1Char('t'))}, timeouts::scaled(120000));
    EXPECT_TRUE(settle().empty());
    for (const char *method : {"ListFingers", "DeleteAllFingers"})
        call(QString::fromUtf8(method), {QString(kHuge, QLatin1Char('i'))},
             timeouts::scaled(120000));

    call("SendMessage", {1, 0, QString()});
    ASSERT_TRUE(waitForSignals(1));
    EXPECT_EQ(busSignals().front().id, QStringLiteral("alice")) << "the claim was kept";
}

class IdentityRestart : public IdentityTest
{
protected:
    bool startServiceInSetUp() const override { return false; }
    void SetUp() override
    {
        e2e::ServiceFixture::SetUp();
        if (IsSkipped() || HasFailure())
            return;
        plantFile("m", QByteArray(2 * kHuge, 'n'));
        startService();
    }
};

// A planted file too large to list reads as no names and is never rewritten.
TEST_F(IdentityRestart, APlantedHugeFileListsNothing)
{
    EXPECT_TRUE(listFingers("m").isEmpty());
    call("addFingerSlot", {QStringLiteral("m"), QStringLiteral("x")});
    call("RenameFinger", {QStringLiteral("m"), QStringLiteral("n"), QStringLiteral("x")});
    EXPECT_EQ(QFileInfo(modeDir() + "m").size(), 2 * kHuge);
    EXPECT_TRUE(serviceLog().contains("too large"));
}

} // namespace

namespace
{

// --- A caller that is not root claims only itself ----------------------------

// Uid 65534 connects to the bus as "nobody" does; the service's user
// database names it "vfpself", so only that name and "65534" are its own.
class NonRootCaller : public IdentityTest
{
protected:
    QByteArray serviceUserDatabase() const override
    {
        return "root:x:0:0:root:/root:/bin/sh\nvfpself:x:65534:65534::/:/bin/sh\n";
    }

    void SetUp() override
    {
        IdentityTest::SetUp();
        if (IsSkipped() || HasFailure())
            return;
        // The bus socket lies in the test's private directory.
        const QString root = QFileInfo(modesParent()).path();
        ASSERT_TRUE(QFile::setPermissions(root, QFile::permissions(root) | QFile::ExeOther));
    }

    // dbus-send, a client of its own, as uid 65534; its call is answered.
    void callAsUser(const QStringList &member)
    {
        QProcess p;
        p.start(QStringLiteral("setpriv"),
                QStringList{"--reuid=65534", "--regid=65534", "--clear-groups", "dbus-send",
                            "--bus=" + busAddress(), "--print-reply", "--reply-timeout=20000",
                            "--dest=com.nimbra.test.VFingerprint", "/com/nimbra/test/VFingerprint",
                            "com.nimbra.test.VFingerprint." + member.front()} +
                    member.mid(1));
        ASSERT_TRUE(p.waitForFinished(static_cast<int>(timeouts::kCall.count())));
        ASSERT_EQ(p.exitCode(), 0)
            << member.join(' ').toStdString() << ": " << p.readAllStandardError().toStdString();
    }

    // The current id, as SendMessage (root's) tags its VerifyStatus with it.
    QString currentId()
    {
        clearSignals();
        call("SendMessage", {1, 7, QString("probe")});
        EXPECT_TRUE(waitForSignals(1));
        const auto seen = busSignals();
        clearSignals();
        return seen.empty() ? QString("<none>") : seen.front().id;
    }
};

// Another user's name, root's, the caller's name as the host has it, or its
// uid written otherwise: refused and logged, the current id stays, and the
// caller's Verify starts nothing. Its own login name or uid: the id is
// current and the caller's Verify uses the dongle for it. (dbus-send leaves
// the bus once answered, and a verification nobody waits for is stopped: the
// result of the caller's own verification is the PAM module's lock-screen
// case.)
TEST_F(NonRootCaller, ClaimsOnlyItsOwnNameOrUid)
{
    const struct {
        const char *id;
        bool served;
    } cases[] = {
        {"alice", false},  {"root", false},   {"nobody", false}, {"065534", false},
        {"+65534", false}, {"vfpself", true}, {"65534", true},
    };
    for (const auto &c : cases) {
        call("Claim", {QStringLiteral("bob"), true});
        dongle().clearCommands();
        const int logMark = serviceLog().size();

        callAsUser({"Claim", QStringLiteral("string:%1").arg(c.id), "boolean:true"});
        EXPECT_EQ(currentId(), QString::fromUtf8(c.served ? c.id : "bob")) << c.id;
        callAsUser({"Verify", "string:"});
        call("StopVerify");

        EXPECT_EQ(dongle().instructions().empty(), !c.served) << c.id << ": the dongle";
        EXPECT_EQ(serviceLog().mid(logMark).contains(
                      QStringLiteral("Claim() refused: uid=65534 may claim only itself. id=%1 ")
                          .arg(c.id)),
                  !c.served)
            << c.id;
        EXPECT_TRUE(settle().empty()) << c.id;
    }
}

// An id another connection made current (root's PAM module for another
// user, say) is not the caller's to verify, even after it claimed itself;
// root keeps every id.
TEST_F(NonRootCaller, VerifiesOnlyTheIdItClaimedItself)
{
    callAsUser({"Claim", "string:vfpself", "boolean:true"});
    call("Claim", {QStringLiteral("alice"), true});
    dongle().putFinger("a1");
    dongle().clearCommands();

    callAsUser({"Verify", "string:"});
    EXPECT_TRUE(settle().empty());
    EXPECT_TRUE(dongle().instructions().empty()) << "a run for alice's id";

    call("Verify", {QString()});
    ASSERT_TRUE(waitForSignals(1));
    EXPECT_EQ(busSignals().front().id, QStringLiteral("alice"));
    EXPECT_EQ(busSignals().front().code, 0);
}

} // namespace
