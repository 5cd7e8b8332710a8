// The desktops' calls, replayed as their code makes them: GNOME Settings'
// "Fingerprint Login" dialog, KDE Plasma's user page and GNOME Shell's check
// for a reader. Each checks what that client relies on.

#include "bridge_fixture.h"

#include "instructions.h"

#include <QDBusArgument>
#include <QDBusMetaType>
#include <QDBusObjectPath>

#include <algorithm>

namespace bridgetest
{
namespace
{

using pamtest::kAlice;
using pamtest::kCarol;

// Holds only for an error reply whose name is the full name fprintError builds from `name`; a
// success reply, or any other error, gives false.
bool isError(const QDBusMessage &reply, const char *name)
{
    return reply.type() == QDBusMessage::ErrorMessage && reply.errorName() == fprintError(name);
}

// Only a method return counts as success; an error reply gives false.
bool ok(const QDBusMessage &reply)
{
    return reply.type() == QDBusMessage::ReplyMessage;
}

// The first argument as a string list; an error reply carries no such argument, so value(0) is an
// invalid QVariant and the list comes back empty.
QStringList fingersOf(const QDBusMessage &reply)
{
    return reply.arguments().value(0).toStringList();
}

class DesktopClients : public BridgeFixture
{
protected:
    // The names a user's file lists (an empty file lists none).
    QList<QByteArray> namesInFile(const QString &user)
    {
        // Splitting an empty file gives one empty entry, and doubled blanks give empty entries
        // between them; removeAll drops them all, so only real names remain.
        QList<QByteArray> names = fileBytes(user).split(' ');
        names.removeAll(QByteArray());
        return names;
    }

    // GNOME Settings' progress: every stage passed (and the completion) adds
    // one over the num-enroll-stages its property cache holds at that
    // moment, kept up to date by PropertiesChanged.
    static std::vector<double> gnomeProgress(const QVariantMap &initial,
                                             const std::vector<DeviceEvent> &events)
    {
        // A local copy, so PropertiesChanged events can overwrite it the way the client's own
        // cache is updated.
        QVariantMap cache = initial;
        std::vector<double> progress;
        // Counts stage-passed and completed statuses alike, so the completion is the last step of
        // the progress.
        int passed = 0;
        for (const DeviceEvent &e : events) {
            if (e.member == QLatin1String("PropertiesChanged")) {
                // Only the keys a signal carries are replaced; every other key keeps its value
                // from the initial GetAll.
                for (auto it = e.changed.begin(); it != e.changed.end(); ++it) {
                    cache.insert(it.key(), it.value());
                }
            } else if (e.member == QLatin1String("EnrollStatus") &&
                       (e.text == QLatin1String("enroll-stage-passed") ||
                        e.text == QLatin1String("enroll-completed"))) {
                // Read at the moment of each status, so a count announced earlier in the stream
                // applies; a missing key reads as 0.
                const int stages = cache.value(QStringLiteral("num-enroll-stages")).toInt();
                // With 8 stages the first status gives 1/8 = 0.125 and the eighth gives 8/8 = 1.0;
                // extra statuses are capped at 1.0, and a count of 0 or -1 (unclaimed) is recorded
                // as -1.0 so the test can tell the count was unknown.
                progress.push_back(stages > 0 ? std::min(1.0, ++passed / double(stages)) : -1.0);
            }
        }
        return progress;
    }

    // Enrolls `finger` with `touches` touches, returning what GNOME's
    // progress showed; the client's cache starts from a GetAll.
    std::vector<double> enrollAsGnome(FprintClient &settings, const QString &finger, int touches)
    {
        // The snapshot is taken before clearEvents, so the cache starts from the state before
        // enrolling and the recorded events cover only this enrollment.
        const QVariantMap initial = settings.allProperties();
        settings.clearEvents();
        // The touches are queued before EnrollStart, so the dongle already has them when the
        // enrollment asks.
        dongle().tap(touches);
        EXPECT_TRUE(ok(settings.device(QStringLiteral("EnrollStart"), {finger})));
        // The returned event's text is the enrollment's final result.
        const DeviceEvent end = settings.waitForDone(QStringLiteral("EnrollStatus"));
        EXPECT_EQ(end.text, QLatin1String("enroll-completed"));
        EXPECT_TRUE(ok(settings.device(QStringLiteral("EnrollStop"))));
        // Read after EnrollStop, so every signal of this enrollment is included.
        return gnomeProgress(initial, settings.events());
    }
};

TEST_F(DesktopClients, GnomeSettingsDialogEnrollsReEnrollsDeletesAndClaimsAgain)
{
    FprintClient &settings = root();
    const QString user = QString::fromLatin1(kCarol.name);
    const QDBusMessage devices = settings.manager(QStringLiteral("GetDevices"));
    ASSERT_TRUE(ok(devices));
    // GetDevices returns an array of object paths, which qdbus_cast turns into a list.
    const auto paths = qdbus_cast<QList<QDBusObjectPath>>(devices.arguments().value(0));
    ASSERT_EQ(paths.size(), 1);
    EXPECT_EQ(paths.front().path(), kDevicePath);
    const QVariantMap properties = settings.allProperties();
    EXPECT_EQ(properties.value(QStringLiteral("scan-type")).toString(), QLatin1String("press"));
    EXPECT_FALSE(properties.value(QStringLiteral("name")).toString().isEmpty());
    // An unclaimed device reports -1 stages.
    EXPECT_EQ(properties.value(QStringLiteral("num-enroll-stages")).toInt(), -1) << "unclaimed";
    EXPECT_FALSE(properties.value(QStringLiteral("finger-needed")).toBool());
    // With nothing enrolled, listing gives an error rather than an empty list.
    EXPECT_TRUE(isError(settings.device(QStringLiteral("ListEnrolledFingers"), {user}),
                        "NoEnrolledPrints"));

    ASSERT_TRUE(ok(settings.device(QStringLiteral("Claim"), {user})));
    const std::vector<double> first =
        enrollAsGnome(settings, QStringLiteral("right-index-finger"), 8);
    // Eight touches give 7 stage-passed statuses plus the completion, so 8 progress values.
    ASSERT_EQ(first.size(), 8u);
    // 1/8 here means the count was 8 before the first status; had the cache still held -1, this
    // would be -1.0.
    EXPECT_DOUBLE_EQ(first.front(), 1.0 / 8);
    EXPECT_DOUBLE_EQ(first.back(), 1.0) << "GNOME's progress must end at exactly 100 %";
    EXPECT_EQ(fingersOf(settings.device(QStringLiteral("ListEnrolledFingers"), {user})),
              QStringList{QStringLiteral("right-index-finger")});
    EXPECT_EQ(namesInFile(user), QList<QByteArray>{"right-index-finger.4103"});

    // Re-enroll: the old template stays on the dongle, and listed, until the
    // new one is complete; then the new one alone, under the same name.
    settings.clearEvents();
    // Only 3 of the 8 touches are queued, so the enrollment stalls partway and the dongle can be
    // inspected while old and new templates coexist.
    dongle().tap(3);
    ASSERT_TRUE(
        ok(settings.device(QStringLiteral("EnrollStart"), {QStringLiteral("right-index-finger")})));
    // The third touch taken and lifted, the next one awaited.
    ASSERT_TRUE(dongle().waitFor(
        [](const std::vector<sim::Frame> &frames) {
            // The frame log still holds the first enrollment's steps; pollsSince restarts at each
            // step, so it counts only the touch polls after the latest one.
            size_t steps = 0;
            size_t pollsSince = 0;
            for (const sim::Frame &f : frames) {
                if (f.ins() == sim::ins::kEnrollStep) {
                    ++steps;
                    pollsSince = 0;
                } else if (f.ins() == sim::ins::kTouchPoll) {
                    ++pollsSince;
                }
            }
            // 8 steps from the first enrollment plus 3 from this one, followed by at least two
            // polls, meaning the bridge is waiting for the next touch.
            return steps == 8 + 3 && pollsSince >= 2;
        },
        timeouts::kSignal));
    // A snapshot taken partway through the re-enrollment.
    const std::vector<std::string> during = templateNames();
    EXPECT_NE(std::find(during.begin(), during.end(), "right-index-finger.4103"), during.end());
    EXPECT_EQ(namesInFile(user), QList<QByteArray>{"right-index-finger.4103"});
    // The remaining 5 touches complete the 8.
    dongle().tap(5);
    EXPECT_EQ(settings.waitForDone(QStringLiteral("EnrollStatus")).text,
              QLatin1String("enroll-completed"));
    EXPECT_TRUE(ok(settings.device(QStringLiteral("EnrollStop"))));
    const std::vector<QString> statuses = settings.results(QStringLiteral("EnrollStatus"));
    // Events were cleared before this enrollment, so its 3 + 5 touches give 7 stage-passed
    // statuses plus the completion.
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), QStringLiteral("enroll-stage-passed")),
              7);
    EXPECT_EQ(namesInFile(user), QList<QByteArray>{"right-index-finger.4103"});
    const std::vector<std::string> after = templateNames();
    EXPECT_EQ(std::count(after.begin(), after.end(), "right-index-finger.4103"), 1);
    // The same count as during the enrollment: the new template took the old one's place rather
    // than adding one.
    EXPECT_EQ(after.size(), during.size()) << "the old template is gone, the new one there";

    // Takes no username; it deletes the claimed user's fingers.
    ASSERT_TRUE(ok(settings.device(QStringLiteral("DeleteEnrolledFingers2"))));
    EXPECT_TRUE(isError(settings.device(QStringLiteral("ListEnrolledFingers"), {user}),
                        "NoEnrolledPrints"));
    // The file is removed, not emptied.
    EXPECT_FALSE(fileExists(user));
    EXPECT_EQ(templateNames(),
              (std::vector<std::string>{"AliceThumb", "BobThumb", "LockerThumb", "OutsiderThumb"}));
    ASSERT_TRUE(ok(settings.device(QStringLiteral("Release"))));

    // The dialog claims again once the name has a new owner.
    ASSERT_TRUE(ok(settings.device(QStringLiteral("Claim"), {user})));
    // The bridge is restarted while the claim is held; the new process must grant a claim again
    // instead of answering AlreadyInUse.
    killBridge();
    startBridge();
    // Waits for the device to reappear before calling it.
    ASSERT_TRUE(waitForDevices(true));
    EXPECT_TRUE(ok(settings.device(QStringLiteral("Claim"), {user})));
    EXPECT_TRUE(ok(settings.device(QStringLiteral("Release"))));
}

TEST_F(DesktopClients, KdeUserPageReadsPropertiesOneByOneAndDeletesOneFinger)
{
    FprintClient &page = root();
    const QString user = QString::fromLatin1(kAlice.name);
    // GetDefaultDevice returns a single object path, not an array.
    const QDBusMessage device = page.manager(QStringLiteral("GetDefaultDevice"));
    ASSERT_TRUE(ok(device));
    EXPECT_EQ(qvariant_cast<QDBusObjectPath>(device.arguments().value(0)).path(), kDevicePath);
    ASSERT_TRUE(ok(page.device(QStringLiteral("Claim"), {user})));
    // The page claims again without looking and ignores AlreadyInUse.
    EXPECT_TRUE(isError(page.device(QStringLiteral("Claim"), {user}), "AlreadyInUse"));

    // Each property is fetched with its own Get rather than one GetAll.
    EXPECT_EQ(page.property(QStringLiteral("scan-type")).toString(), QLatin1String("press"));
    EXPECT_FALSE(page.property(QStringLiteral("finger-present")).toBool());
    EXPECT_FALSE(page.property(QStringLiteral("finger-needed")).toBool());
    dongle().tap(8);
    ASSERT_TRUE(
        ok(page.device(QStringLiteral("EnrollStart"), {QStringLiteral("left-ring-finger")})));
    EXPECT_EQ(page.waitForDone(QStringLiteral("EnrollStatus")).text,
              QLatin1String("enroll-completed"));
    // Read by Get after the enrollment: the stage count matches the 8 touches.
    EXPECT_EQ(page.property(QStringLiteral("num-enroll-stages")).toInt(), 8);
    EXPECT_TRUE(ok(page.device(QStringLiteral("EnrollStop"))));
    // alice's existing entry is not a finger name, so it shows as right-index-finger beside the
    // new finger.
    EXPECT_EQ(
        fingersOf(page.device(QStringLiteral("ListEnrolledFingers"), {user})),
        (QStringList{QStringLiteral("left-ring-finger"), QStringLiteral("right-index-finger")}));

    ASSERT_TRUE(ok(
        page.device(QStringLiteral("DeleteEnrolledFinger"), {QStringLiteral("left-ring-finger")})));
    EXPECT_EQ(fingersOf(page.device(QStringLiteral("ListEnrolledFingers"), {user})),
              QStringList{QStringLiteral("right-index-finger")});
    // Only the left-ring-finger name leaves the file; the other entry stays untouched.
    EXPECT_EQ(fileBytes(user), "AliceThumb");
    // Deleting the same finger again is an error, not a silent success.
    EXPECT_TRUE(isError(
        page.device(QStringLiteral("DeleteEnrolledFinger"), {QStringLiteral("left-ring-finger")}),
        "NoEnrolledPrints"));
    EXPECT_TRUE(ok(page.device(QStringLiteral("Release"))));
}

// GNOME Shell offers the finger only for a default device whose scan-type is
// exactly "press" or "swipe".
TEST_F(DesktopClients, GnomeShellSeesAPressReaderOnlyWhileItIsPluggedIn)
{
    FprintClient &shell = root();
    const QDBusMessage device = shell.manager(QStringLiteral("GetDefaultDevice"));
    ASSERT_TRUE(ok(device));
    // Needs exactly "press".
    EXPECT_EQ(shell.property(QStringLiteral("scan-type")).toString(), QLatin1String("press"));

    dongle().unplug();
    // Waits until the device is gone before asking for it.
    ASSERT_TRUE(waitForDevices(false));
    // With no reader plugged in, there is no default device and the error is NoSuchDevice.
    EXPECT_TRUE(isError(shell.manager(QStringLiteral("GetDefaultDevice")), "NoSuchDevice"));
    dongle().replug();
    ASSERT_TRUE(waitForDevices(true));
    // After the replug and the wait, the default device is found again.
    EXPECT_TRUE(ok(shell.manager(QStringLiteral("GetDefaultDevice"))));
}

} // namespace
} // namespace bridgetest
