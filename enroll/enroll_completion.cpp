#include "enroll_thread.h"
#include "intent_record.h"
#include "prepared_dongle.h"
#include "status_messages.h"
#include "tavik_log.h"
#include "test_dbus_service.h"

namespace
{

const PreparationTexts kRollBackTexts{
    "TestDbusService::finishEnrollment() fp_init() ret=%d.\n",
    "TestDbusService::finishEnrollment() tvfp_reset() ret=%d.\n",
    "TestDbusService::finishEnrollment() tvfp_get_sensor_info() ret=%d.\n",
    "TestDbusService::finishEnrollment() tvfp_get_enroll_ids() ret=%d.\n",
};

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
    // The run's record is pending: opening the dongle settles it, which
    // undoes the enrollment (an unplug leaves it for the next use).
    PreparedDongle dongle(kRollBackTexts);
    const bool done =
        openDongle(dongle, Settling::Always, "finishEnrollment") == PreparedDongle::State::Ready;
    TAVIK_INF("TestDbusService::finishEnrollment() rolled back=%d.\n", done ? 1 : 0);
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
    // to undo; one that may have (the dongle went away after the last step
    // was sent) keeps its record for the next use of the dongle.
    if (!pEnrollThread->leftTemplate()) {
        removeIntent(m_enrollIntent);
    }
    m_enrollIntent.clear();
}
