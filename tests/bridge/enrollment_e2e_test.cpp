// Enrolling through the bridge: the stages add up to the announced count,
// a full dongle gives up the finger being replaced and nothing else, and a
// replacement cut short is finished from the user's file alone.

#include "bridge_fixture.h"

#include <algorithm>

namespace bridgetest
{
namespace
{

using pamtest::kAlice;
using pamtest::kBob;

bool ok(const QDBusMessage &reply)
{
    return reply.type() == QDBusMessage::ReplyMessage;
}

class Enrollment : public BridgeFixture
{
protected:
    void claim(const char *user)
    {
        ASSERT_TRUE(ok(root().device(QStringLiteral("Claim"), {QString::fromLatin1(user)})));
    }

    // Enrolls `finger` with `touches` touches; returns the final status. The
    // finger comes once the enrollment started: the dongle takes a rename
    // of a name before it (settling a replacement cut short) as a touch used.
    QString enroll(const QString &finger, int touches)
    {
        root().clearEvents();
        const QDBusMessage started = root().device(QStringLiteral("EnrollStart"), {finger});
        EXPECT_TRUE(ok(started)) << started.errorName().toStdString();
        dongle().tap(touches);
        const QString result = root().waitForDone(QStringLiteral("EnrollStatus")).text;
        EXPECT_TRUE(ok(root().device(QStringLiteral("EnrollStop"))));
        return result;
    }
};

// Before the first stage status of each enrollment the device announces how
// many touches it takes, and the stages passed plus the completion add up to
// it, whatever the dongle's count, also when it changes between enrollments.
// Up to 12 touches the first percentage tells the count; above, the count the
// last enrollment counted is kept when the percentage allows it, else the
// smallest it allows (13 and 14 touches both begin with 7 %): a count one too
// high or too low still adds up.
TEST_F(Enrollment, StagesAddUpToTheCountAnnouncedBeforeTheFirstOne)
{
    claim(kBob.name);
    const struct {
        int touches;
        int announced;
    } runs[] = {{3, 3}, {1, 1}, {13, 13}, {14, 13}, {13, 14}};
    for (const auto &run : runs) {
        SCOPED_TRACE(std::to_string(run.touches) + " touches");
        dongle().setTouchesPerEnroll(run.touches);
        EXPECT_EQ(enroll(QStringLiteral("left-thumb"), run.touches),
                  QLatin1String("enroll-completed"));
        int announced = root().property(QStringLiteral("num-enroll-stages")).toInt();
        int statuses = 0;
        int stages = 0;
        for (const DeviceEvent &e : root().events()) {
            if (e.member == QLatin1String("PropertiesChanged") &&
                e.changed.contains(QStringLiteral("num-enroll-stages"))) {
                EXPECT_EQ(statuses, 0) << "the count changed after a stage";
                announced = e.changed.value(QStringLiteral("num-enroll-stages")).toInt();
            }
            if (e.member == QLatin1String("EnrollStatus")) {
                ++statuses;
                stages += e.text == QLatin1String("enroll-stage-passed") ? 1 : 0;
            }
        }
        EXPECT_EQ(announced, run.announced);
        EXPECT_EQ(stages + 1, run.announced) << "stages passed and the completion";
        EXPECT_EQ(root().property(QStringLiteral("num-enroll-stages")).toInt(), run.announced);
    }
    EXPECT_EQ(fileBytes(kBob.name), "BobThumb left-thumb.4102");
    EXPECT_TRUE(ok(root().device(QStringLiteral("Release"))));
    EXPECT_EQ(root().property(QStringLiteral("num-enroll-stages")).toInt(), -1) << "unclaimed";
}

// Ten templates, the dongle's most. Enrolling alice's finger again makes room
// by deleting the one it replaces, as the field does; a new finger for bob
// finds no room and nothing is deleted for it. Storage is never cleared.
TEST_F(Enrollment, AFullDongleGivesUpOnlyTheFingerBeingReplaced)
{
    for (int fid = 4; fid < 10; ++fid) {
        dongle().addTemplate(fid, "Other" + std::to_string(fid));
    }
    claim(kAlice.name);
    EXPECT_EQ(enroll(QStringLiteral("right-index-finger"), 8), QLatin1String("enroll-completed"));
    EXPECT_EQ(fileBytes(kAlice.name), "right-index-finger.4101");
    std::vector<std::string> expected = {
        "BobThumb", "LockerThumb", "Other4", "Other5",        "Other6",
        "Other7",   "Other8",      "Other9", "OutsiderThumb", "right-index-finger.4101"};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(templateNames(), expected);
    EXPECT_TRUE(ok(root().device(QStringLiteral("Release"))));

    claim(kBob.name);
    EXPECT_EQ(enroll(QStringLiteral("left-thumb"), 8), QLatin1String("enroll-data-full"));
    EXPECT_EQ(fileBytes(kBob.name), "BobThumb");
    EXPECT_EQ(templateNames(), expected);
    EXPECT_EQ(serviceCallCount("DeleteAllFingers"), 0u);
}

// The bridge went between the completion of a new template and the swap of
// names: the user's file lists both. The finger shows once; enrolling it
// again first lets the newer template take the name, and leaves one.
TEST_F(Enrollment, AReplacementCutShortIsFinishedFromTheFileAlone)
{
    dongle().addTemplate(4, "left-thumb.4101");
    dongle().addTemplate(5, "left-thumb.4101~");
    plantFile(QString::fromLatin1(kAlice.name), "AliceThumb left-thumb.4101 left-thumb.4101~");
    EXPECT_EQ(root()
                  .device(QStringLiteral("ListEnrolledFingers"), {QString::fromLatin1(kAlice.name)})
                  .arguments()
                  .value(0)
                  .toStringList(),
              (QStringList{QStringLiteral("left-thumb"), QStringLiteral("right-index-finger")}));

    claim(kAlice.name);
    EXPECT_EQ(enroll(QStringLiteral("left-thumb"), 8), QLatin1String("enroll-completed"));
    EXPECT_EQ(fileBytes(kAlice.name), "AliceThumb left-thumb.4101");
    const std::vector<std::string> templates = templateNames();
    EXPECT_EQ(std::count(templates.begin(), templates.end(), "left-thumb.4101"), 1);
    EXPECT_EQ(std::count(templates.begin(), templates.end(), "left-thumb.4101~"), 0);
    EXPECT_EQ(templates.size(), 5u);
}

} // namespace
} // namespace bridgetest
