#include "enroll_flag.h"
#include "enroll_name.h"
#include "enroll_thread.h"
#include "finger_file.h"
#include "intent_record.h"
#include "prepared_dongle.h"
#include "request_limits.h"
#include "sensor_commands.h"
#include "status_messages.h"
#include "tavik_log.h"
#include "test_dbus_service.h"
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
    // verification must have let go of the sensor link before it is used
    // here. The name is chosen within that use of the link, which ends
    // before the worker takes it over.
    QString name;
    {
        PreparedDongle dongle(kEnrollTexts);
        switch (openDongle(dongle, Settling::Always, "Enroll")) {
        case PreparedDongle::State::Ready:
            name = chooseEnrollName(finger, everyListedName());
            break;
        case PreparedDongle::State::NoDevice:
            TAVIK_WRN("TestDbusService::Enroll() end for no device.\n");
            Q_EMIT EnrollStatus(id, STATUS_NO_DEVICE, QString());
            return;
        case PreparedDongle::State::Closed:
        case PreparedDongle::State::Busy:
        case PreparedDongle::State::Failed:
            refuse();
            return;
        }
    }

    TAVIK_INF("TestDbusService::Enroll() strExpName=%s\n", name.toUtf8().constData());
    // Written before the dongle holds any part of the template: a crash
    // before the name is listed is undone at the next use of the dongle.
    m_enrollIntent = writeIntent(EnrollIntent{id.toUtf8(), name.toUtf8()});
    if (m_enrollIntent.isEmpty()) {
        refuse();
        return;
    }
    strCurId = id;
    m_claimedBy.reset();
    g_bEnrolling = true;
    pEnrollThread->setId(id, name);
    pEnrollThread->start();
    TAVIK_INF("TestDbusService::Enroll() end.\n");
}

void TestDbusService::StopEnroll()
{
    TAVIK_INF("TestDbusService::StopEnroll().\n");
    strCurId.clear();
    m_claimedBy.reset();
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
