#include "dongle_preparation.h"
#include "enroll_flag.h"
#include "enroll_name.h"
#include "enroll_thread.h"
#include "finger_file.h"
#include "intent_record.h"
#include "intent_recovery.h"
#include "request_limits.h"
#include "sensor_commands.h"
#include "sensor_lock.h"
#include "status_messages.h"
#include "tavik_log.h"
#include "test_dbus_service.h"
#include "usb_device.h"
#include "worker_timeouts.h"

#include <QByteArray>

std::atomic<bool> g_bEnrolling{false};

namespace
{

const PreparationTexts kEnrollTexts{
    "TestDbusService::Enroll() fp_init() ret=%d.\n",
    "TestDbusService::Enroll() tvfp_reset() ret=%d.\n",
    "TestDbusService::Enroll() tvfp_get_sensor_info() ret=%d.\n",
    "TestDbusService::Enroll() tvfp_get_enroll_ids() ret=%d.\n",
    true,
};

// The finger name file separates names by blanks, and the dongle keeps at
// most one name field of bytes: a name outside these limits could never be
// both stored on the dongle and listed for the user.
bool isStorableFingerName(const QString &finger)
{
    const QByteArray utf8 = finger.toUtf8();
    return !utf8.isEmpty() && !utf8.contains(' ') && utf8.size() <= NAME_FIELD_SIZE;
}

QByteArrayList everyListedName()
{
    QByteArrayList names;
    for (const UserEntries &user : readAllFingerFiles()) {
        names += user.entries;
    }
    return names;
}

enum class Preparation { Ready, NoDevice, Failed };

struct PreparedEnroll {
    Preparation outcome;
    QString name; // the name to enroll under, when Ready
};

// Checks, opens and prepares the dongle, settles what an earlier run left
// and picks the name, all within one use of the sensor link, which ends
// before the worker takes it over.
PreparedEnroll prepareEnroll(const QString &finger)
{
    const SensorUse use(kWorkerReleaseWait);
    if (!use.acquired()) {
        TAVIK_WRN("TestDbusService::Enroll() sensor link busy.\n");
        return {Preparation::Failed, {}};
    }
    if (fp_only_check_exist() != 0) {
        TAVIK_WRN("TestDbusService::Enroll() end for no device.\n");
        return {Preparation::NoDevice, {}};
    }
    if (!prepareDongle(kEnrollTexts) || !settlePendingIntents()) {
        return {Preparation::Failed, {}};
    }
    return {Preparation::Ready, chooseEnrollName(finger, everyListedName())};
}

} // namespace

void TestDbusService::Enroll(QString id, QString finger)
{
    TAVIK_INF("TestDbusService::Enroll() start. id=%s finger=%s\n", id.toUtf8().constData(),
              finger.toUtf8().constData());
    stopRunningVerification();

    const auto refuse = [&]() {
        const QString msg = bodyOpenFailed();
        TAVIK_ERR("TestDbusService::Enroll() jsonMsg=%s.\n", msg.toUtf8().constData());
        // An id far beyond any file name is not echoed: the signal must fit
        // the bus whatever the caller sent.
        if (id.size() <= kMaxEchoedChars) {
            Q_EMIT EnrollStatus(id, STATUS_FAILED, msg);
        }
    };

    if (!isFingerFileId(id) || !isStorableFingerName(finger)) {
        TAVIK_WRN("TestDbusService::Enroll() refused: id or finger cannot be stored.\n");
        refuse();
        return;
    }
    // The newest request wins: an earlier enrollment is cancelled, and a
    // verification must have let go of the sensor link before it is used here.
    if (!stopEnrollWorker() || !waitMatchWorkerEnded()) {
        TAVIK_WRN("TestDbusService::Enroll() refused: a worker still holds the dongle.\n");
        refuse();
        return;
    }

    const PreparedEnroll prepared = prepareEnroll(finger);
    switch (prepared.outcome) {
    case Preparation::NoDevice:
        Q_EMIT EnrollStatus(id, STATUS_NO_DEVICE, QString());
        return;
    case Preparation::Failed:
        refuse();
        return;
    case Preparation::Ready:
        break;
    }

    TAVIK_INF("TestDbusService::Enroll() strExpName=%s\n", prepared.name.toUtf8().constData());
    // Written before the dongle holds any part of the template: a crash
    // before the name is listed is undone at the next use of the dongle.
    Intent intent;
    intent.kind = Intent::Kind::Enroll;
    intent.id = id.toUtf8();
    intent.name = prepared.name.toUtf8();
    m_enrollIntent = writeIntent(intent);
    if (m_enrollIntent.isEmpty()) {
        refuse();
        return;
    }
    strCurId = id;
    g_bEnrolling = true;
    pEnrollThread->setId(id, prepared.name);
    pEnrollThread->start();
    TAVIK_INF("TestDbusService::Enroll() end.\n");
}

void TestDbusService::StopEnroll()
{
    TAVIK_INF("TestDbusService::StopEnroll().\n");
    strCurId.clear();
    g_bEnrolling = false;
    stopRunningVerification();
}

bool TestDbusService::stopEnrollWorker()
{
    g_bEnrolling = false;
    const bool ended = pEnrollThread->wait(static_cast<unsigned long>(kWorkerReleaseWait.count()));
    TAVIK_DBG("TestDbusService::stopEnrollWorker() ended=%d.\n", ended ? 1 : 0);
    if (ended) {
        settleEnrollment();
    }
    return ended;
}
