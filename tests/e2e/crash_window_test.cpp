// A kill (SIGKILL, a power cut) between the two halves of a change: the
// user's file and the dongle agree again once the restarted service uses the
// dongle, before anything is matched. The simulated dongle holds a command or
// a touch so that each window is open when the kill comes.

#include "bus_names.h"
#include "store_edit_fixture.h"

#include <QDir>

#include <algorithm>
#include <ostream>
#include <set>
#include <thread>

namespace
{

using namespace storeedit;

enum class Window {
    EnrollFinalLiftWait,   // template complete, name not listed
    DeleteBeforeTheDongle, // file edited, delete command not carried out
    DeleteAfterTheDongle,  // both done, the record not yet removed
    RenameBeforeTheDongle, // file edited, rename command not carried out
    DeleteAllBeforeTheDongle,
};

struct WindowCase {
    const char *name;
    Window window;
    FileState fileAfter; // u's file once settled
    Held heldAfter;      // the dongle once settled
};

void PrintTo(const WindowCase &c, std::ostream *os)
{
    *os << c.name;
}

class CrashWindowTest : public StoreEditTest
{
protected:
    void SetUp() override
    {
        StoreEditTest::SetUp();
        if (IsSkipped() || HasFailure())
            return;
        plant("u", "a b c");
        plant("v", "x");
        hold({{0, "a"}, {1, "b"}, {2, "c"}, {3, "x"}});
    }

    // Sends a call without waiting: its reply would come only after the held
    // command's transfer timed out.
    void send(const QString &method, const QList<QVariant> &args)
    {
        QDBusMessage m =
            QDBusMessage::createMethodCall(e2e::kService, e2e::kPath, e2e::kInterface, method);
        m.setArguments(args);
        ASSERT_TRUE(bus().send(m));
    }

    void waitForHeld(uint8_t ins)
    {
        ASSERT_TRUE(dongle().waitForCount(ins, 1, timeouts::kSignal)) << "never sent";
        ASSERT_TRUE(dongle().holding());
    }

    void openWindow(Window w)
    {
        switch (w) {
        case Window::EnrollFinalLiftWait:
            dongle().setTouchesPerEnroll(1);
            dongle().putFinger();
            callOk("Enroll", {QString("u"), QString("n")});
            ASSERT_TRUE(waitForSignals(1));
            ASSERT_TRUE(dongle().waitForCount(kTouchPoll, 3, timeouts::kSignal));
            ASSERT_EQ(dongle().templates().size(), 5u);
            return;
        case Window::DeleteBeforeTheDongle:
        case Window::DeleteAfterTheDongle:
            dongle().holdNext(kDelete, w == Window::DeleteAfterTheDongle);
            send("DeleteFinger", {QString("u"), QString("b")});
            waitForHeld(kDelete);
            return;
        case Window::RenameBeforeTheDongle:
            dongle().holdNext(kEnrollStep);
            send("RenameFinger", {QString("u"), QString("a"), QString("z")});
            waitForHeld(kEnrollStep);
            return;
        case Window::DeleteAllBeforeTheDongle:
            dongle().holdNext(kDelete);
            send("DeleteAllFingers", {QString("u")});
            waitForHeld(kDelete);
            return;
        }
    }

    // The next use of the dongle: a verification, stopped once it polls.
    void useTheDongle()
    {
        dongle().liftFinger();
        dongle().clearCommands();
        callOk("Verify", {QString()});
        ASSERT_TRUE(dongle().waitForCount(kTouchPoll, 1, timeouts::kSignal));
        callOk("StopVerify", {});
    }

    // Every name a file lists is a template, and every template is listed.
    void expectAgreement()
    {
        std::multiset<std::string> listed;
        for (const QString &id : QDir(modeDir()).entryList(QDir::Files)) {
            for (const QByteArray &name : fileBytes(id).split(' '))
                listed.insert(name.toStdString());
        }
        std::multiset<std::string> onDongle;
        for (const auto &t : held())
            onDongle.insert(t.second);
        EXPECT_EQ(listed, onDongle);
        EXPECT_TRUE(QDir(stateDir()).entryList(QDir::Files).isEmpty()) << "record left";
    }
};

class CrashWindows : public CrashWindowTest, public ::testing::WithParamInterface<WindowCase>
{
};

TEST_P(CrashWindows, FileAndDongleAgreeAfterTheRestart)
{
    const WindowCase &c = GetParam();
    openWindow(c.window);
    if (HasFailure())
        return;
    killService();
    startService();

    useTheDongle();
    EXPECT_EQ(file("u"), c.fileAfter);
    EXPECT_EQ(held(), c.heldAfter);
    expectAgreement();
    // The settling came before the verification touched the templates.
    const Instructions seen = dongle().instructions();
    const auto firstPoll = std::find(seen.begin(), seen.end(), kTouchPoll);
    const bool changed = std::find(seen.begin(), firstPoll, kDelete) != firstPoll ||
                         std::find(seen.begin(), firstPoll, kEnrollStep) != firstPoll;
    EXPECT_EQ(changed, c.window != Window::DeleteAfterTheDongle);
}

INSTANTIATE_TEST_SUITE_P(Kills, CrashWindows,
                         ::testing::Values(
                             // The client never saw the enrollment complete: it is undone.
                             WindowCase{"EnrollFinalLiftWait",
                                        Window::EnrollFinalLiftWait,
                                        "a b c",
                                        {{0, "a"}, {1, "b"}, {2, "c"}, {3, "x"}}},
                             // Deletes and renames are completed.
                             WindowCase{"DeleteBeforeTheDongle",
                                        Window::DeleteBeforeTheDongle,
                                        "a c",
                                        {{0, "a"}, {2, "c"}, {3, "x"}}},
                             WindowCase{"DeleteAfterTheDongle",
                                        Window::DeleteAfterTheDongle,
                                        "a c",
                                        {{0, "a"}, {2, "c"}, {3, "x"}}},
                             WindowCase{"RenameBeforeTheDongle",
                                        Window::RenameBeforeTheDongle,
                                        "z b c",
                                        {{0, "z"}, {1, "b"}, {2, "c"}, {3, "x"}}},
                             WindowCase{"DeleteAllBeforeTheDongle",
                                        Window::DeleteAllBeforeTheDongle,
                                        std::nullopt,
                                        {{3, "x"}}}),
                         [](const ::testing::TestParamInfo<WindowCase> &info) {
                             return std::string(info.param.name);
                         });

// An unplug while the restarted service settles leaves the record: the
// verification is refused, and the next use with the dongle back settles it.
TEST_F(CrashWindowTest, UnplugDuringTheSettlingLeavesItForTheNextUse)
{
    openWindow(Window::DeleteBeforeTheDongle);
    killService();
    startService();

    // Reset, information and table read of the preparation, then the
    // settling's own table read: its delete meets a dongle that has gone.
    dongle().unplugAfterCommands(4);
    callOk("Verify", {QString()});
    ASSERT_TRUE(waitForSignals(1));
    EXPECT_EQ(busSignals().front().member, QStringLiteral("VerifyStatus"));
    EXPECT_EQ(busSignals().front().code, 4);
    EXPECT_FALSE(QDir(stateDir()).entryList(QDir::Files).isEmpty()) << "the record must stay";
    EXPECT_EQ(held(), (Held{{0, "a"}, {1, "b"}, {2, "c"}, {3, "x"}}));

    dongle().replug();
    clearSignals();
    useTheDongle();
    EXPECT_EQ(held(), (Held{{0, "a"}, {2, "c"}, {3, "x"}}));
    expectAgreement();
}

} // namespace

namespace
{

// A delete that arrives while the main thread is busy and is served after the
// enrollment worker finished, but before its report was delivered: the name
// is stored (and completion sent) first, then the delete takes it from the
// file and the dongle. No ghost is left.
TEST_F(CrashWindowTest, EnrollmentFinishedBeforeADeleteIsStoredFirst)
{
    // A verification that reported leaves the stop flag set: from then on
    // every StopVerify call holds the main thread for its 0.5 s handshake.
    dongle().tap(1, "a");
    callOk("Verify", {QString()});
    ASSERT_TRUE(waitForSignals(1));
    dongle().setTouchesPerEnroll(1);
    dongle().holdNext(kEnrollStep, true);
    dongle().tap(1);
    callOk("Enroll", {QString("u"), QString("n")});
    waitForHeld(kEnrollStep);
    clearSignals();

    send("StopVerify", {});
    send("StopVerify", {});
    ASSERT_TRUE(waitForLog("TestDbusService::StopVerify().\n"));
    send("DeleteFinger", {QString("u"), QString("n")});
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    dongle().releaseHeld();

    // Calls are served in order: once this one is answered, the delete is done.
    callOk("Claim", {QString("barrier"), false});
    const auto seen = settle();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].code, 2);
    EXPECT_EQ(seen[1].code, 0) << "the enrollment completed before the delete";
    EXPECT_EQ(file("u"), FileState("a b c"));
    EXPECT_EQ(held(), (Held{{0, "a"}, {1, "b"}, {2, "c"}, {3, "x"}}));
    expectAgreement();
}

} // namespace
