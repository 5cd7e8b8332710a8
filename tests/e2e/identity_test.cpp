// A finger passes only for its own user: requests that cross users, as a
// client sees them. Every case ends with the service still answering.

#include "instructions.h"
#include "service_fixture.h"

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>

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

    // vfingerprint-ctl as uid 65534: unlike dbus-send it stays on the bus
    // while it waits for the result of its Verify, so its run goes on.
    void startCtlAsUser(QProcess &p, const QStringList &args)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), busAddress());
        p.setProcessEnvironment(env);
        const auto wait = std::chrono::duration_cast<std::chrono::seconds>(timeouts::kCall);
        p.start(QStringLiteral("setpriv"),
                QStringList{"--reuid=65534", "--regid=65534", "--clear-groups", VFP_CTL_BINARY,
                            "--timeout", QString::number(wait.count())} +
                    args);
        ASSERT_TRUE(p.waitForStarted(static_cast<int>(timeouts::kStart.count())));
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

// --- A caller that is not root ends only its own uid's runs ------------------

// Root at work for alice, waiting for her finger, and what a member of the
// verify-only group (uid 65534) sends meanwhile: nothing of it ends root's
// wait or reaches the dongle, nothing is reported, and each refusal is
// logged.
struct RootRunCase {
    const char *name;
    bool enrolling;                 // root's run: an enrollment, else a verification
    std::vector<QStringList> calls; // the member's, in order
    const char *logged;             // the service's note of what it left alone
};

void PrintTo(const RootRunCase &c, std::ostream *os)
{
    *os << c.name;
}

class RootRun : public NonRootCaller, public ::testing::WithParamInterface<RootRunCase>
{
};

TEST_P(RootRun, GoesOnAndEndsForItsUser)
{
    const RootRunCase &c = GetParam();
    if (c.enrolling) {
        dongle().setTouchesPerEnroll(1);
        call("Enroll", {QStringLiteral("alice"), QStringLiteral("Index")});
    } else {
        call("Claim", {QStringLiteral("alice"), true});
        call("Verify", {QString()});
    }
    ASSERT_TRUE(dongle().waitForCount(kTouchPoll, 1, timeouts::kSignal));
    const int logMark = serviceLog().size();
    dongle().clearCommands();

    for (const QStringList &member : c.calls)
        callAsUser(member);

    EXPECT_TRUE(settle().empty()) << "a refusal reports nothing";
    EXPECT_TRUE(serviceLog().mid(logMark).contains(QString::fromUtf8(c.logged)))
        << serviceLog().mid(logMark).toStdString();
    const auto sent = dongle().instructions();
    EXPECT_TRUE(std::all_of(sent.begin(), sent.end(), [](uint8_t i) { return i == kTouchPoll; }))
        << "the dongle got more than root's run polling";
    if (c.enrolling) {
        dongle().tap(1);
    } else {
        dongle().putFinger("a1");
    }
    ASSERT_TRUE(waitForSignals(c.enrolling ? 2 : 1)) << "root's run no longer waits";
    const auto seen = settle();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().member, QString::fromUtf8(c.enrolling ? "EnrollStatus" : "VerifyStatus"));
    EXPECT_EQ(seen.back().id, QStringLiteral("alice"));
    EXPECT_EQ(seen.back().code, 0);
    EXPECT_EQ(fileBytes("alice"), QByteArray(c.enrolling ? "a1 Index" : "a1"));
}

const char kLeftAlone[] = "leaves the verification of uid=0: sender=";

INSTANTIATE_TEST_SUITE_P(
    Member, RootRun,
    ::testing::Values(
        RootRunCase{"VerificationAndStopVerify", false, {{"StopVerify"}}, kLeftAlone},
        RootRunCase{"VerificationAndVerifyForItself",
                    false,
                    {{"Claim", "string:vfpself", "boolean:true"}, {"Verify", "string:"}},
                    kLeftAlone},
        RootRunCase{
            "VerificationAndListFingers", false, {{"ListFingers", "string:vfpself"}}, kLeftAlone},
        RootRunCase{"EnrollmentAndVerifyForItself",
                    true,
                    {{"Claim", "string:vfpself", "boolean:true"}, {"Verify", "string:"}},
                    "Verify() refused: sender="}),
    [](const ::testing::TestParamInfo<RootRunCase> &info) { return std::string(info.param.name); });

// A member's own verification, waiting in vfingerprint-ctl, and a
// StopVerify from another connection of the same uid or from root: the run
// ends without a report, and the member's finger laid afterwards reaches
// nothing. Once root's Verify for the same id joined the run, it serves
// root's wait too, and the member's StopVerify leaves it.
struct MemberRunCase {
    const char *name;
    bool rootJoins;
    bool stopByMember; // else by root
    bool stops;
};

void PrintTo(const MemberRunCase &c, std::ostream *os)
{
    *os << c.name;
}

class MemberRun : public NonRootCaller, public ::testing::WithParamInterface<MemberRunCase>
{
};

TEST_P(MemberRun, StopVerify)
{
    const MemberRunCase &c = GetParam();
    dongle().addTemplate(2, "s1");
    plantFile("vfpself", "s1");
    QProcess ctl;
    startCtlAsUser(ctl, {"verify", "vfpself"});
    ASSERT_TRUE(dongle().waitForCount(kTouchPoll, 1, timeouts::kSignal))
        << ctl.readAllStandardError().toStdString();
    if (c.rootJoins) {
        call("Claim", {QStringLiteral("vfpself"), true});
        call("Verify", {QString()});
    }

    if (c.stopByMember)
        callAsUser({"StopVerify"});
    else
        call("StopVerify");

    EXPECT_TRUE(settle().empty());
    dongle().clearCommands();
    dongle().putFinger("s1");
    if (c.stops) {
        EXPECT_TRUE(settle().empty()) << "the member's run went on";
        EXPECT_TRUE(dongle().instructions().empty()) << "the dongle still polls";
        EXPECT_EQ(ctl.state(), QProcess::Running) << ctl.readAllStandardOutput().toStdString();
        ctl.kill();
        ctl.waitForFinished();
        return;
    }
    ASSERT_TRUE(waitForSignals(1)) << "the joined run was stopped";
    const auto seen = settle();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].member, QStringLiteral("VerifyStatus"));
    EXPECT_EQ(seen[0].id, QStringLiteral("vfpself"));
    EXPECT_EQ(seen[0].code, 0);
    EXPECT_EQ(countOf(kReset), 0u) << "root's Verify joined the run";
    // The member's client heard the result too (it may have ended already).
    ctl.waitForFinished(static_cast<int>(timeouts::kSignal.count()));
    ASSERT_EQ(ctl.state(), QProcess::NotRunning);
    EXPECT_EQ(ctl.exitCode(), 0) << ctl.readAllStandardOutput().toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Member, MemberRun,
    ::testing::Values(MemberRunCase{"FromAnotherConnectionOfTheMember", false, true, true},
                      MemberRunCase{"FromRoot", false, false, true},
                      MemberRunCase{"FromTheMemberOnceRootJoined", true, true, false}),
    [](const ::testing::TestParamInfo<MemberRunCase> &info) {
        return std::string(info.param.name);
    });

} // namespace
