#include "dongle_preparation.h"
#include "enroll_thread.h"
#include "intent_record.h"
#include "intent_recovery.h"
#include "sensor_lock.h"
#include "status_messages.h"
#include "tavik_log.h"
#include "test_dbus_service.h"
#include "usb_device.h"
#include "worker_timeouts.h"

namespace
{

const PreparationTexts kRollBackTexts{
    "TestDbusService::finishEnrollment() fp_init() ret=%d.\n",
    "TestDbusService::finishEnrollment() tvfp_reset() ret=%d.\n",
    "TestDbusService::finishEnrollment() tvfp_get_sensor_info() ret=%d.\n",
    "TestDbusService::finishEnrollment() tvfp_get_enroll_ids() ret=%d.\n",
    true,
};

// Undoes the enrollment its record names: the template goes again. An unplug
// leaves the record for the next use of the dongle.
void rollBack()
{
    const SensorUse use(kWorkerReleaseWait);
    const bool done = use.acquired() && fp_only_check_exist() == 0 &&
                      prepareDongle(kRollBackTexts) && settlePendingIntents();
    TAVIK_INF("TestDbusService::finishEnrollment() rolled back=%d.\n", done ? 1 : 0);
}

} // namespace

void TestDbusService::finishEnrollment(QString id, QString finger)
{
    const QByteArray handle = m_enrollIntent;
    m_enrollIntent.clear();
    // Code 0 only once the name is durably listed and the record of the run
    // is gone: from then on nothing undoes the finger.
    if (appendFinger(id, finger) && (handle.isEmpty() || removeIntent(handle))) {
        Q_EMIT EnrollStatus(id, STATUS_OK, QString());
        return;
    }
    TAVIK_ERR("TestDbusService::finishEnrollment() the name could not be stored. id=%s.\n",
              id.toUtf8().constData());
    // The worker still reads the table once after its report.
    if (pEnrollThread->wait(static_cast<unsigned long>(kWorkerReleaseWait.count()))) {
        rollBack();
    }
    const QString msg = bodyOpenFailed();
    TAVIK_INF("TestDbusService::finishEnrollment() jsonMsg=%s.\n", msg.toUtf8().constData());
    Q_EMIT EnrollStatus(id, STATUS_FAILED, msg);
}

void TestDbusService::settleEnrollment()
{
    deliverWorkerReports();
    if (m_enrollIntent.isEmpty() || pEnrollThread->isRunning()) {
        return;
    }
    // A run that ended without completing and left no template has nothing
    // to undo; one that may have (the dongle went away after the last step)
    // keeps its record for the next use of the dongle.
    if (!pEnrollThread->leftTemplate()) {
        removeIntent(m_enrollIntent);
    }
    m_enrollIntent.clear();
}
